/*
 * Feeds small JSON texts and saved replies straight to the search parsers, with no network or
 * engine involved. The tests go from the bottom up: text and duration readers and lookups first,
 * then item serialisation and links, then the YouTube parsers built from such pieces. Malformed
 * input is expected to give an empty value, a zero, a null pointer or no item, depending on the
 * function. Tables of cases carry the input in the failure message, so a failing row can be found.
 */
#include <gtest/gtest.h>

#include <limits>

#include "helpers.h"

namespace {

using namespace searchtest;
using search::SearchItem;

// A form counts only if its value has the right type: simpleText wins when it is text, but a
// number there lets content be read. Runs are joined in order, and elements without a text string
// are skipped, so a, 7, b, 3 gives "ab".
TEST(SearchText, ReadsTheThreeTextForms) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"simpleText":"plain","content":"no"})", "plain"},
      {R"({"simpleText":5,"content":"c"})", "c"},
      {R"({"runs":[{"text":"a"},7,{"text":"b"},{"text":3},{"bold":true}]})", "ab"},
      {R"({"runs":"not a list","content":null})", ""},
      {R"({"runs":[]})", ""},
      {R"(["simpleText"])", ""},
      {R"("text")", ""},
  };
  for (const auto& c : cases) {
    auto v = parse(c.json);
    EXPECT_EQ(search::text(&v), c.want) << c.json;
  }
  // A null pointer is valid input, which lets callers pass on the result of a failed lookup
  // unchecked.
  EXPECT_EQ(search::text(nullptr), "");
}

// Pieces are folded from the left as total * 60 + piece: 1:02:03 gives (1 * 60 + 2) * 60 + 3 =
// 3723. A piece that is no number counts as zero but still takes its place, so 1:xx is 60 and 5:
// is 300. Blanks around a piece are trimmed, including the no-break and ideographic space, and one
// plus sign is allowed.
TEST(SearchText, ParseDurationReadsEachPieceOrZero) {
  // Two kinds of overflow differ: a single piece too large for 64 bits reads as 0, while a total
  // that grows too large stops at this maximum instead of wrapping.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* text;
    std::uint64_t want;
  } cases[] = {
      {"4:13", 253},
      {"1:02:03", 3723},
      {"", 0},
      {"LIVE", 0},
      {"1:xx", 60},
      {" 1 : 05 ", 65},
      {"+5", 5},
      {"++5", 0},
      {"-5", 0},
      {"1:-5", 60},
      {"\u00a012\u3000", 12},
      {"99999999999999999999", 0},
      {"5:", 300},
      {":5", 5},
      {"18446744073709551615:1", kMax},
  };
  for (const auto& c : cases)
    EXPECT_EQ(search::parse_duration(c.text), c.want) << c.text;
}

TEST(SearchText, StrOfAndFindStr) {
  auto v = parse(R"({"a":{"k":1,"z":{"k":"deep"}},"b":[{"k":"second"}],"k":["no"],"s":"x"})");
  // str_of looks at one level and gives "" for a missing key, a value that is not text, or a
  // parent that is not an object. find_str below searches the whole tree and returns nullopt, so
  // it can tell "not found" from empty text.
  EXPECT_EQ(search::str_of(v, "s"), "x");
  EXPECT_EQ(search::str_of(v, "a"), "");
  EXPECT_EQ(search::str_of(v, "missing"), "");
  EXPECT_EQ(search::str_of(parse("[1]"), "s"), "");
  // The top-level "k" is no text, so the walk goes on in key order: "a"
  // (whose own "k" is a number) before "b".
  EXPECT_EQ(search::find_str(v, "k"), "deep");
  EXPECT_EQ(search::find_str(parse(R"([{"x":1},[{"k":"in array"}]])"), "k"), "in array");
  EXPECT_EQ(search::find_str(v, "none"), std::nullopt);
}

// Lookups follow JSON Pointer: ~1 stands for a slash within a key and ~0 for a tilde, so /a/1/c~1d
// reaches "c/d".
TEST(SearchText, PointerLookups) {
  auto v = parse(R"({"a":[{"b":"x"},{"c/d":"slash","e~f":"tilde"}],"":"empty"})");
  EXPECT_EQ(*search::at(v, "/a/0/b"), "x");
  EXPECT_EQ(*search::at(v, "/a/1/c~1d"), "slash");
  EXPECT_EQ(*search::at(v, "/a/1/e~0f"), "tilde");
  // A lone slash names the member whose key is empty; the empty pointer on the next line is the
  // document itself, returned by address and not as a copy.
  EXPECT_EQ(*search::at(v, "/"), "empty");
  EXPECT_EQ(search::at(v, ""), &v);
  // In turn: an index with a leading zero, one past the end, a negative one, a word used as an
  // index, a step into a string, a pointer without its leading slash, and an unknown key.
  for (const char* miss : {"/a/01/b", "/a/2", "/a/-1", "/a/x", "/a/0/b/c", "a", "/nope"})
    EXPECT_EQ(search::at(v, miss), nullptr) << miss;
}

TEST(SearchItemJson, KeysSortedAndAbsentKeysLeftOut) {
  SearchItem web;
  web.channel = "Chan";
  // Set but empty, so the key is written as ""; the audio item leaves it unset and the key
  // disappears. The same holds for an unset timestamp, whereas channel, duration and the other
  // plain fields are written even when empty.
  web.channelUrl = "";
  web.duration = 253;
  web.id = "abc";
  web.kind = "video";
  web.published = "3 weeks ago";
  web.thumbnail = "https://i.ytimg.com/vi/abc/mqdefault.jpg";
  web.title = "T \"q\"";
  web.url = "https://www.youtube.com/watch?v=abc";
  web.views = std::string("1.2K views");
  SearchItem audio;
  audio.id = "1";
  audio.kind = "audio";
  audio.timestamp = 1700000000;
  // Views hold either wording or a count: text is written in quotes, as for the first item, and a
  // number without them.
  audio.views = std::uint64_t{15};

  search::SearchPage page{{web, audio}, std::nullopt};
  EXPECT_EQ(
      search::to_json(page),
      R"({"items":[{"channel":"Chan","channelUrl":"","duration":253,"id":"abc","kind":"video",)"
      R"("published":"3 weeks ago","thumbnail":"https://i.ytimg.com/vi/abc/mqdefault.jpg",)"
      R"("title":"T \"q\"","url":"https://www.youtube.com/watch?v=abc","views":"1.2K views"},)"
      R"({"channel":"","duration":0,"id":"1","kind":"audio","published":"","thumbnail":"",)"
      R"("timestamp":1700000000,"title":"","url":"","views":15}],"next":null})");
  // next is null on a last page but a quoted string otherwise, even if it looks like a number.
  // items_json has no next key at all.
  page.items.clear();
  page.next = "2";
  EXPECT_EQ(search::to_json(page), R"({"items":[],"next":"2"})");
  EXPECT_EQ(search::items_json({}), R"({"items":[]})");
}

TEST(SearchLinks, ChannelLinkOnlyForPathsOnTheSite) {
  EXPECT_EQ(search::channel_link("/@chan"), "https://www.youtube.com/@chan");
  EXPECT_EQ(search::channel_link("/channel/UCx"), "https://www.youtube.com/channel/UCx");
  // The path is appended directly to the site's address, so it must start with exactly one slash.
  // "@evil.example" glued to the host would turn the real host into a user name and lead to
  // another site.
  for (const char* bad : {"", "//evil.example/x", "@evil.example", "https://evil.example/"})
    EXPECT_EQ(search::channel_link(bad), std::nullopt) << bad;
  EXPECT_EQ(search::shorts_link("s1"), "https://www.youtube.com/shorts/s1");
  EXPECT_EQ(search::high_picture("s1"), "https://i.ytimg.com/vi/s1/hqdefault.jpg");
}

TEST(YoutubeParsers, SearchReplyWalk) {
  std::vector<SearchItem> items;
  std::optional<std::string> next;
  // Both results come back through the last two arguments: items are appended to the list and next
  // is overwritten during the walk.
  search::collect_youtube(fixture_json("youtube_search.json"), items, next);
  // Reply order as walked (arrays in order, members by key); the renderer
  // with a numeric id is skipped and not looked into; the repeat is still
  // here (repeats go in search::youtube).
  EXPECT_EQ(ids(items),
            (std::vector<std::string>{"vidAAAAAAAA", "liveBBBBBBB", "vidAAAAAAAA", "shortDDDDDD",
                                      "shortEEEEEE", "vidGGGGGGGG", "inContIIIII"}));
  // The last token met in the walk wins.
  EXPECT_EQ(next, "tok-last");

  EXPECT_EQ(
      item_json(items[0]),
      R"({"channel":"Chan A","channelUrl":"https://www.youtube.com/@chana","duration":253,)"
      R"("id":"vidAAAAAAAA","kind":"video","published":"3 weeks ago",)"
      R"("thumbnail":"https://i.ytimg.com/vi/vidAAAAAAAA/mqdefault.jpg","title":"Lo-fi beats",)"
      R"("url":"https://www.youtube.com/watch?v=vidAAAAAAAA","views":"1.2K views"})");
  // Live: no length, a LIVE badge; a "//" channel path is not used.
  EXPECT_EQ(item_json(items[1]),
            R"({"channel":"Chan B","channelUrl":"","duration":0,"id":"liveBBBBBBB","kind":"live",)"
            R"("published":"","thumbnail":"https://i.ytimg.com/vi/liveBBBBBBB/mqdefault.jpg",)"
            R"("title":"Live radio","url":"https://www.youtube.com/watch?v=liveBBBBBBB",)"
            R"("views":"512 watching"})");
  // Shorts carry no channelUrl key at all, unlike the live item above, where the key is present
  // and empty.
  EXPECT_EQ(item_json(items[3]),
            R"({"channel":"","duration":0,"id":"shortDDDDDD","kind":"short","published":"",)"
            R"("thumbnail":"https://i.ytimg.com/vi/shortDDDDDD/frame0.jpg","title":"Short one",)"
            R"("url":"https://www.youtube.com/shorts/shortDDDDDD","views":"2.1M views"})");
  // Only the inline-player id: the high picture stands in.
  EXPECT_EQ(items[4].thumbnail, "https://i.ytimg.com/vi/shortEEEEEE/hqdefault.jpg");
  // Missing views are empty text, not the number 0; the two are different alternatives of Views
  // and would not compare equal.
  EXPECT_EQ(items[4].views, search::Views(std::string()));
  // A length wins over LIVE badges.
  EXPECT_EQ(items[5].kind, "video");
  // 12 minutes and 1 second: 12 * 60 + 1 = 721.
  EXPECT_EQ(items[5].duration, 721u);
}

// The live mark is the upper-case letters LIVE anywhere in the badges, as part of a value or as a
// key; lower case does not count here. It applies only when no length was read. Empty short view
// text falls through to the longer viewCountText.
TEST(YoutubeParsers, RendererLiveAndViews) {
  struct Case {
    const char* json;
    const char* kind;
    std::uint64_t duration;
    const char* views;
  } cases[] = {
      {R"({"videoId":"a","badges":[{"x":"LIVE_NOW"}]})", "live", 0, ""},
      {R"({"videoId":"a","badges":[{"LIVE":1}]})", "live", 0, ""},
      {R"({"videoId":"a","badges":[{"label":"live"}]})", "video", 0, ""},
      {R"({"videoId":"a","lengthText":{"simpleText":"12:01"},"badges":["LIVE"]})", "video", 721,
       ""},
      {R"({"videoId":"a","lengthText":{"simpleText":""},"badges":null})", "video", 0, ""},
      {R"({"videoId":"a","shortViewCountText":{"simpleText":""},"viewCountText":{"simpleText":"9 views"}})",
       "video", 0, "9 views"},
  };
  for (const auto& c : cases) {
    auto item = search::video_renderer(parse(c.json));
    ASSERT_TRUE(item) << c.json;
    EXPECT_EQ(item->kind, c.kind) << c.json;
    EXPECT_EQ(item->duration, c.duration) << c.json;
    EXPECT_EQ(item->views, search::Views(std::string(c.views))) << c.json;
    // An unknown channel link is set to empty text here; comparing with "" would fail if it were
    // unset.
    EXPECT_EQ(item->channelUrl, "") << c.json;
  }
  // Without a text videoId there is no item, whatever else the renderer holds.
  for (const char* none : {R"({"videoId":7})", R"({"title":"x"})", R"(["videoId"])"})
    EXPECT_FALSE(search::video_renderer(parse(none))) << none;
}

// A lockup of a video with the given badge and second metadata row.
std::string lockup(const std::string& badge, const std::string& views) {
  return R"({"contentType":"LOCKUP_CONTENT_TYPE_VIDEO","contentId":"lockVIDEO01",)"
         R"("contentImage":{"thumbnailViewModel":{"overlays":[{"thumbnailBottomOverlayViewModel":)"
         R"({"badges":[{"thumbnailBadgeViewModel":{"text":")" +
         badge +
         R"("}}]}}]}},"metadata":{"lockupMetadataViewModel":{"title":{"content":"T"},)"
         R"("metadata":{"contentMetadataViewModel":{"metadataRows":[{"metadataParts":[)"
         R"({"text":{"content":"Chan"}}]},{"metadataParts":[{"text":{"content":")" +
         views + R"("}},{"text":{"content":"1 day ago"}}]}]}}}}})";
}

// " views" is added when the text has no wording of its own. A magnitude letter after the number
// does not count as wording, in either case, so 1.2M and 3b get it while "No views" does not. Live
// items keep their text as it is, because the number there is people watching.
TEST(YoutubeParsers, LockupViewsWording) {
  struct Case {
    const char* badge;
    const char* views;
    const char* want;
  } cases[] = {
      {"4:13", "1.2M", "1.2M views"},
      {"4:13", "845", "845 views"},
      {"4:13", "3b", "3b views"},
      {"4:13", "1.2M views", "1.2M views"},
      {"4:13", "No views", "No views"},
      // Letters of other scripts are letters too; digits of other scripts are not.
      {"4:13", "1,2\u00a0\u043c\u043b\u043d", "1,2\u00a0\u043c\u043b\u043d"},
      {"4:13", "\u0661\u0662\u0663", "\u0661\u0662\u0663 views"},
      // An empty part is left out, so the next one takes its place.
      {"4:13", "", "1 day ago"},
      {"LIVE", "845", "845"},
      {"Live", "845 watching", "845 watching"},
  };
  for (const auto& c : cases) {
    auto item = search::video_lockup(parse(lockup(c.badge, c.views)));
    ASSERT_TRUE(item) << c.badge << " " << c.views;
    EXPECT_EQ(item->views, search::Views(std::string(c.want))) << c.views;
  }
  auto live = search::video_lockup(parse(lockup("lIvE", "845")));
  ASSERT_TRUE(live);
  // Unlike the renderer's badges, a lockup badge is compared without regard to case.
  EXPECT_EQ(live->kind, "live");
  EXPECT_EQ(live->duration, 0u);
  EXPECT_EQ(
      item_json(*live),
      R"({"channel":"Chan","channelUrl":"","duration":0,"id":"lockVIDEO01","kind":"live",)"
      R"("published":"1 day ago","thumbnail":"https://i.ytimg.com/vi/lockVIDEO01/mqdefault.jpg",)"
      R"("title":"T","url":"https://www.youtube.com/watch?v=lockVIDEO01","views":"845"})");
}

TEST(YoutubeParsers, LockupsThatGiveNothing) {
  // In turn: another content type, no metadata model, an id that is not text, and no content type.
  // One of these is enough to drop the lockup.
  for (
      const char* none : {
          R"({"contentType":"LOCKUP_CONTENT_TYPE_PLAYLIST","contentId":"PL1","metadata":{"lockupMetadataViewModel":{}}})",
          R"({"contentType":"LOCKUP_CONTENT_TYPE_VIDEO","contentId":"v1"})",
          R"({"contentType":"LOCKUP_CONTENT_TYPE_VIDEO","contentId":5,"metadata":{"lockupMetadataViewModel":{}}})",
          R"({"contentId":"v1","metadata":{"lockupMetadataViewModel":{}}})",
      })
    EXPECT_FALSE(search::video_lockup(parse(none))) << none;
  // A bare lockup: no rows, no badge, everything empty but the id.
  auto bare = search::video_lockup(parse(
      R"({"contentType":"LOCKUP_CONTENT_TYPE_VIDEO","contentId":"v1","metadata":{"lockupMetadataViewModel":null}})"));
  // The metadata model is null in this input, yet the item is made: the key has to be present, but
  // its content may be missing.
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->kind, "video");
  EXPECT_EQ(bare->channel, "");
  EXPECT_EQ(bare->views, search::Views(std::string()));
}

TEST(YoutubeParsers, ShortsLockupIdPaths) {
  // No watch endpoint means no id, and a value that is not an object is handled the same way
  // instead of failing.
  EXPECT_FALSE(search::shorts_lockup(parse(R"({"onTap":{"innertubeCommand":{}}})")));
  EXPECT_FALSE(search::shorts_lockup(parse(R"("x")")));
  auto item = search::shorts_lockup(parse(
      R"({"onTap":{"innertubeCommand":{"reelWatchEndpoint":{"videoId":"s1"}}},)"
      R"("thumbnail":{"sources":[{"url":5}]},"overlayMetadata":{"primaryText":{"content":"T"}}})"));
  ASSERT_TRUE(item);
  // The url in sources is a number and so not usable; the picture address is then built from the
  // id.
  EXPECT_EQ(item->thumbnail, "https://i.ytimg.com/vi/s1/hqdefault.jpg");
  EXPECT_FALSE(item->channelUrl);
}

}  // namespace
