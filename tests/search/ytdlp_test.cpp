/*
 * Checks the searches that run yt-dlp: SoundCloud pages, the YouTube fallback and the flat listing
 * that turns the tool's output into entries or an error text. A scripted yt-dlp prints what a test
 * gives it and its command lines are recorded, so arguments and results are checked separately.
 * The last test uses the real tool in a network namespace of its own and is skipped where either
 * is not available.
 */
#include <gtest/gtest.h>

#include <limits>

#include "helpers.h"
#include "support/private_network.h"

namespace {

using namespace searchtest;

class Ytdlp : public WithEngine {
 protected:
  // A listing of n SoundCloud-like entries.
  static std::string listing(int n) {
    // Ids count up from t0, so listing(2) gives {"entries":[{"id":"t0"},{"id":"t1"}]}. The entries
    // have no other field, which is enough for them to count as items.
    std::string entries;
    for (int i = 0; i < n; ++i)
      entries += (i ? "," : "") + std::string(R"({"id":"t)") + std::to_string(i) + R"("})";
    return R"({"entries":[)" + entries + "]}";
  }
};

// Page p asks for the first 20 * p results and lists just the last 20 of them: page 3 searches for
// 60 and takes items 41 to 60.
TEST_F(Ytdlp, SoundcloudCommandLines) {
  ytdlp_prints(listing(0));
  struct Case {
    std::uint64_t page;
    const char* target;
    const char* range;
  } cases[] = {
      {1, "scsearch20:lofi", "1-20"},
      {2, "scsearch40:lofi", "21-40"},
      {3, "scsearch60:lofi", "41-60"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(search::soundcloud(*engine_, "lofi", c.page).ok());
    auto want = head();
    want.insert(want.end(), {"--playlist-items", c.range, c.target});
    EXPECT_EQ(runs().back(), want) << c.page;
  }
  // A text that looks like an option stays inside the target.
  ASSERT_TRUE(search::soundcloud(*engine_, "--exec x", 1).ok());
  // The search prefix in front of the text keeps yt-dlp from reading it as an option.
  EXPECT_EQ(runs().back().back(), "scsearch20:--exec x");
}

// Page 0 has no items, and the other page is the first whose product with 20 no longer fits in 64
// bits: 922337203685477581 * 20 would wrap round to 4. Both give an empty page without starting
// the tool, although it is primed with a full listing.
TEST_F(Ytdlp, SoundcloudPagesWithNothingToListRunNothing) {
  ytdlp_prints(listing(20));
  for (std::uint64_t page :
       {std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max() / 20 + 1}) {
    auto r = search::soundcloud(*engine_, "q", page);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->items.empty());
    EXPECT_EQ(r->next, std::nullopt);
  }
  EXPECT_TRUE(runs().empty());
}

TEST_F(Ytdlp, SoundcloudItems) {
  ytdlp_prints(json::write(fixture_json("soundcloud.json")));
  auto page = search::soundcloud(*engine_, "lofi", 1);
  ASSERT_TRUE(page.ok()) << page.error();
  ASSERT_EQ(page->items.size(), 3u);
  EXPECT_EQ(item_json(page->items[0]),
            R"({"channel":"Artist","duration":215,"id":"101","kind":"audio","published":"",)"
            R"("thumbnail":"https://i1.sndcdn.com/a-t300x300.jpg","timestamp":1700000000,)"
            R"("title":"Track one","url":"https://soundcloud.com/artist/track-one","views":1500})");
  // No page link: the entry link; no t300x300: the last picture; a negative
  // duration, a fractional count and a text time all give 0.
  EXPECT_EQ(item_json(page->items[1]),
            R"({"channel":"","duration":0,"id":"102","kind":"audio","published":"",)"
            R"("thumbnail":"https://i1.sndcdn.com/b-original.jpg","timestamp":0,)"
            R"("title":"Track two","url":"https://api.soundcloud.com/tracks/102","views":0})");
  // A duration may reach the largest 64-bit value; it is not treated as out of range and set to 0.
  EXPECT_EQ(page->items[2].duration, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(page->items[2].thumbnail, "");
  EXPECT_EQ(page->next, std::nullopt);
}

// A next page is offered when the listing has at least 20 entries and the page is below 10: 19
// entries end the list, page 9 gives "10" and page 10 gives none. A listing of 21 is not cut back
// to 20.
TEST_F(Ytdlp, SoundcloudNextPage) {
  struct Case {
    int items;
    std::uint64_t page;
    std::optional<std::string> next;
  } cases[] = {
      {19, 1, std::nullopt}, {20, 1, "2"}, {20, 9, "10"}, {20, 10, std::nullopt}, {21, 2, "3"},
  };
  for (const auto& c : cases) {
    ytdlp_prints(listing(c.items));
    auto page = search::soundcloud(*engine_, "q", c.page);
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(page->items.size(), static_cast<std::size_t>(c.items));
    EXPECT_EQ(page->next, c.next) << c.items << " items on page " << c.page;
  }
}

TEST_F(Ytdlp, YoutubeThroughYtdlp) {
  ytdlp_prints(json::write(fixture_json("ytsearch.json")));
  auto page = search::youtube_ytdlp(*engine_, "cats");
  ASSERT_TRUE(page.ok()) << page.error();
  auto want = head();
  // Unlike a SoundCloud page, this command has no item range, since the fallback does not page.
  want.push_back("ytsearch30:cats");
  EXPECT_EQ(runs().back(), want);
  EXPECT_EQ(ids(page->items),
            (std::vector<std::string>{"ytAAAAAAAAA", "ytSHORTBBBB", "ytCCCCCCCCC"}));
  EXPECT_EQ(item_json(page->items[0]),
            R"({"channel":"Chan","duration":61,"id":"ytAAAAAAAAA","kind":"video","published":"",)"
            R"("thumbnail":"https://i.ytimg.com/vi/ytAAAAAAAAA/mqdefault.jpg","title":"First",)"
            R"("url":"https://www.youtube.com/watch?v=ytAAAAAAAAA","views":10})");
  EXPECT_EQ(page->items[1].kind, "short");
  EXPECT_EQ(page->items[1].duration, 31u);
  EXPECT_EQ(page->items[1].channel, "Up only");
  EXPECT_EQ(page->items[2].url, "https://www.youtube.com/watch?v=ytCCCCCCCCC");
  EXPECT_EQ(page->next, std::nullopt);
}

// The limit is applied to the output as well: 35 entries come back and 30 are kept, whatever
// number the target asked for.
TEST_F(Ytdlp, YoutubeThroughYtdlpKeepsThirty) {
  ytdlp_prints(listing(35));
  auto page = search::youtube_ytdlp(*engine_, "q");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->items.size(), 30u);
}

// Entries decide before the exit code does: a listing with real entries succeeds even with exit 1.
// An empty or null-only listing succeeds on exit 0, but on a failing exit it gives the error text.
// On exit 0, output that is empty or not JSON gives the text that asks to try again.
TEST_F(Ytdlp, FlatListingOutcomes) {
  // The error text comes from the last line of the error output that contains ERROR, with repeated
  // "ERROR: " prefixes and the line ending removed, so "ERROR: ERROR: last one" becomes "last
  // one". Other prefixes such as [soundcloud] stay. When no such line has text left, or the
  // process was killed, the plain "Search failed" is used. A literal brace is written twice in
  // these scripts.
  struct Case {
    const char* script;
    std::optional<std::size_t> entries;  // none: a failure
    const char* error;
  } cases[] = {
      {"out {{}}\n", 0, ""},
      {"out {{\"entries\":{{}}}}\n", 0, ""},
      {"out   [1,2]  \n", 0, ""},
      {"out {{\"entries\":[1,{{}}]}}\nexit 1\n", 2, ""},
      {"out not json\n", std::nullopt, "Search failed - please try again."},
      {"exit 0\n", std::nullopt, "Search failed - please try again."},
      {"out \n", std::nullopt, "Search failed - please try again."},
      {"err WARNING: slow\nerr ERROR: [soundcloud] boom\nerr ERROR: ERROR: last one\\r\n"
       "err done\nexit 1\n",
       std::nullopt, "last one"},
      {"err WARNING: slow\nerr ERROR: [soundcloud] boom\nexit 2\n", std::nullopt,
       "[soundcloud] boom"},
      {"err RuntimeERROR in x\nexit 1\n", std::nullopt, "RuntimeERROR in x"},
      {"out   \nerr warning only\nexit 1\n", std::nullopt, "Search failed"},
      {"err WARNING: x\nerr ERROR: \nexit 1\n", std::nullopt, "Search failed"},
      // What yt-dlp prints with the network down: an empty listing, then why.
      {"out {{\"entries\":[null]}}\nerr ERROR: Unable to download API page: <urlopen error "
       "[Errno -3] Temporary failure in name resolution>\nexit 1\n",
       std::nullopt,
       "Unable to download API page: <urlopen error [Errno -3] Temporary failure in name "
       "resolution>"},
      {"kill 9\n", std::nullopt, "Search failed"},
  };
  for (const auto& c : cases) {
    ytdlp_script(c.script);
    // No item range is passed, so the target alone says what to list.
    auto r = search::ytdlp_flat(*engine_, "ytsearch30:q", std::nullopt);
    if (c.entries) {
      ASSERT_TRUE(r.ok()) << c.script << ": " << r.error();
      EXPECT_EQ(r->size(), *c.entries) << c.script;
    } else {
      ASSERT_FALSE(r.ok()) << c.script;
      EXPECT_EQ(r.error(), c.error) << c.script;
    }
  }
}

// No script is set up here, so the engine has no tool to start. That differs from a tool that
// starts and then fails.
TEST_F(Ytdlp, MissingToolFailsWithTheStartText) {
  auto r = search::soundcloud(*engine_, "q", 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Could not start the download engine: ", 0), 0u) << r.error();
}

// Debian's yt-dlp with no network: its empty listing is the failure it
// reports, not "no results".
TEST_F(Ytdlp, WithTheNetworkDownTheSearchesSayWhy) {
  if (!std::filesystem::exists("/usr/bin/yt-dlp")) GTEST_SKIP() << "Debian's yt-dlp is needed";
  // Has to come before the searches: a started process inherits the network namespace of its
  // parent, and that is what cuts yt-dlp off.
  if (!testsupport::enter_private_network()) GTEST_SKIP() << "no network namespace available";
  testsupport::install_ytdlp_wrapper(bin);
  auto sc = search::soundcloud(*engine_, "jazz", 1);
  ASSERT_FALSE(sc.ok());
  // Looks for a part of the message, because the rest depends on the system and on the tool.
  EXPECT_NE(sc.error().find("Unable to download API page"), std::string::npos) << sc.error();
  auto yt = search::youtube_ytdlp(*engine_, "jazz");
  ASSERT_FALSE(yt.ok());
  EXPECT_NE(yt.error().find("Unable to download API page"), std::string::npos) << yt.error();
}

}  // namespace
