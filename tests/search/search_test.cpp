/*
 * Sends a site key, a query and an optional page token through the search entry point and checks
 * which source gets asked and whose answer comes back. A local fixture server plays the web sites
 * and a scripted yt-dlp plays the download engine. The fixture tests set both up first, then
 * search, then read the page together with the recorded requests and runs. The canned web and
 * yt-dlp results carry different ids, so the ids in a page show where it came from.
 */
#include <gtest/gtest.h>

#include "helpers.h"

namespace {

using namespace searchtest;
using testsupport::FixtureServer;

constexpr const char* kSearchPath = "/youtubei/v1/search";
// The second entry has no title and is still expected as an item.
constexpr const char* kYtdlpResult =
    R"({"entries":[{"id":"ytAAAAAAAAA","title":"From yt-dlp"},{"id":"ytBBBBBBBBB"}]})";
// One video plus a continuation token, so a page built from it has both an item and the next value
// t2.
constexpr const char* kWebResult =
    R"({"contents":[{"videoRenderer":{"videoId":"webAAAAAAAA"}},)"
    R"({"continuationItemRenderer":{"continuationEndpoint":{"continuationCommand":{"token":"t2"}}}}]})";

class Search : public WithEngine {
 protected:
  util::Result<search::SearchPage> run(std::string_view site, std::string_view query,
                                       std::optional<std::string> next = std::nullopt) {
    return search::search(sites, *engine_, site, query, next);
  }

  FixtureServer server;
  search::Sites sites = sites_on(server);
};

// One leading plus is accepted and the rest must be digits, with no spaces around them. The last
// two rows sit on either side of the 64-bit limit: 18446744073709551616 falls back to 1 instead of
// wrapping to 0. Zero is read as 0, so code that uses the result must cope with page 0.
TEST(SearchPageNumber, ReadsUnsignedDecimalOrFallsBackToOne) {
  struct Case {
    std::optional<std::string> next;
    std::uint64_t want;
  } cases[] = {
      {std::nullopt, 1},
      {"", 1},
      {"+3", 3},
      {"3", 3},
      {"0", 0},
      {"007", 7},
      {"abc", 1},
      {"-1", 1},
      {" 2", 1},
      {"2 ", 1},
      {"+", 1},
      {"++3", 1},
      {"3x", 1},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(search::page_number(c.next), c.want) << c.next.value_or("<none>");
}

// U+3000 is the ideographic space, so blank covers Unicode whitespace as well as ASCII. yt-dlp is
// primed with results, so an unwanted run would show in the page too.
TEST_F(Search, BlankQueryAsksNobody) {
  ytdlp_prints(kYtdlpResult);
  for (const char* site : {"youtube", "dailymotion", "soundcloud", ""}) {
    auto page = run(site, " \t\u3000", "2");
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(search::to_json(*page), R"({"items":[],"next":null})");
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(runs().empty());
}

// A key that differs in case or has a stray space does not reach its site: it gets the YouTube
// search, as the empty key does.
TEST_F(Search, SiteKeysMatchExactly) {
  server.answer(kSearchPath, 200, kWebResult);
  server.answer("/videos", 200, R"({"list":[]})");
  for (const char* site : {"Dailymotion", "", "youtube", "SoundCloud", " dailymotion"}) {
    auto page = run(site, "q");
    ASSERT_TRUE(page.ok()) << site;
    EXPECT_EQ(ids(page->items), std::vector<std::string>{"webAAAAAAAA"}) << site;
  }
  EXPECT_EQ(server.count("/videos"), 0u);
  EXPECT_TRUE(runs().empty());
}

// The page is parsed and printed again, not passed through: "+3" goes out as 3 and "abc" as 1.
TEST_F(Search, DailymotionPageFromNext) {
  server.answer("/videos", 200, R"({"list":[],"has_more":true})");
  struct Case {
    std::optional<std::string> next;
    const char* page;
  } cases[] = {{"+3", "3"}, {"abc", "1"}, {"-1", "1"},        {" 2", "1"},
               {"", "1"},   {"0", "0"},   {std::nullopt, "1"}};
  for (const auto& c : cases) {
    auto page = run("dailymotion", "  lofi ", c.next);
    ASSERT_TRUE(page.ok()) << page.error();
    // The server keeps recording across the loop, so the last request is the one this case made.
    auto target = server.requests_for("/videos").back().target;
    EXPECT_NE(target.find(std::string("&page=") + c.page), std::string::npos) << target;
    // The closing ampersand pins the end of the value, so an untrimmed trailing space would fail
    // here.
    EXPECT_NE(target.find("search=lofi&"), std::string::npos) << target;
  }
}

TEST_F(Search, SoundcloudRunsOnItsPage) {
  ytdlp_prints(R"({"entries":[{"id":"1","title":"t"}]})");
  auto page = run("soundcloud", " lofi ", "2");
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(page->items.at(0).kind, "audio");
  // The number in the target counts from the first result, so page 2 of 20 items asks for 2 * 20 =
  // 40.
  EXPECT_EQ(runs().back().back(), "scsearch40:lofi");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Search, SoundcloudFailureIsTheAnswer) {
  ytdlp_script("err ERROR: Unable to download JSON metadata\nexit 1\n");
  auto page = run("soundcloud", "q");
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error(), "Unable to download JSON metadata");
}

// On the first page an answer without items counts as nothing found, and yt-dlp is run for up to
// 30 results. Its page has no next, because there is no web token to continue from.
TEST_F(Search, YoutubeFirstPageFallsBackWhenTheWebGivesNothing) {
  server.answer(kSearchPath, 200, R"({"contents":[]})");
  ytdlp_prints(kYtdlpResult);
  auto page = run("youtube", "  cats ");
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(ids(page->items), (std::vector<std::string>{"ytAAAAAAAAA", "ytBBBBBBBBB"}));
  EXPECT_EQ(page->next, std::nullopt);
  EXPECT_EQ(runs().back().back(), "ytsearch30:cats");
  EXPECT_EQ(parse(server.requests_for(kSearchPath).at(0).body)["query"], "cats");
}

TEST_F(Search, YoutubeWebResultsNeedNoYtdlp) {
  server.answer(kSearchPath, 200, kWebResult);
  ytdlp_prints(kYtdlpResult);
  auto page = run("youtube", "cats");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(ids(page->items), std::vector<std::string>{"webAAAAAAAA"});
  EXPECT_EQ(page->next, "t2");
  EXPECT_TRUE(runs().empty());
}

// The presence of a token marks a later page, even when the token is empty. There an empty answer
// is kept with its own next token and yt-dlp stays out of it.
TEST_F(Search, YoutubeLaterEmptyPageStands) {
  server.answer(kSearchPath, 200,
                R"({"continuationItemRenderer":{"continuationEndpoint":)"
                R"({"continuationCommand":{"token":"t3"}}}})");
  ytdlp_prints(kYtdlpResult);
  for (std::string token : {"t2", ""}) {
    auto page = run("youtube", "cats", token);
    ASSERT_TRUE(page.ok());
    EXPECT_TRUE(page->items.empty());
    EXPECT_EQ(page->next, "t3");
  }
  EXPECT_TRUE(runs().empty());
}

// On a later page a failed request, unlike an empty answer, does bring in yt-dlp. That page has no
// next token.
TEST_F(Search, YoutubeLaterPageWhoseRequestFailsGivesTheYtdlpPage) {
  server.answer(kSearchPath, 500, "");
  ytdlp_prints(kYtdlpResult);
  auto page = run("youtube", "cats", "t2");
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->next, std::nullopt);
}

TEST_F(Search, YoutubeWhenBothFail) {
  server.answer(kSearchPath, 200, "{}");
  ytdlp_script("err ERROR: no network\nexit 1\n");
  // The web answered (nothing): its empty page stands.
  auto empty = run("youtube", "cats");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->items.empty());

  // The web failed too: yt-dlp's text, the web's dropped.
  server.answer(kSearchPath, 502, "");
  auto failed = run("youtube", "cats");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no network");

  std::filesystem::remove(bin / "yt-dlp");
  auto missing = search::search(closed_sites(), *engine_, "youtube", "cats", std::nullopt);
  ASSERT_FALSE(missing.ok());
  // Searching backwards from position 0 is a prefix test, and the rest of the text is left open.
  EXPECT_EQ(missing.error().rfind("Could not start the download engine: ", 0), 0u)
      << missing.error();
}

}  // namespace
