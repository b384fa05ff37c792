/*
 * Checks the functions that talk to the sites over HTTP: YouTube search and related videos,
 * Dailymotion search, search suggestions and the quick preview of a link. A fixture server returns
 * canned replies and records what it was sent, so the tests can compare both the parsed result and
 * the exact request. The three listing calls report failures as error texts, while suggestions
 * fall back to an empty list and the preview to null. Tests that expect no request at all look at
 * the server's record instead of the result alone.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "helpers.h"

namespace {

using namespace searchtest;
using testsupport::FixtureServer;

constexpr const char* kSearchPath = "/youtubei/v1/search";
constexpr const char* kNextPath = "/youtubei/v1/next";

class Web : public WithCurl {
 protected:
  // An empty content type leaves the route's own default in place, so a case can do without naming
  // a charset.
  void suggestions(int status, std::string body, std::string content_type) {
    testsupport::Route r;
    r.status = status;
    r.body = std::move(body);
    if (!content_type.empty()) r.content_type = std::move(content_type);
    server.route("/complete/search", r);
  }

  FixtureServer server;
  search::Sites sites = sites_on(server);
};

// A search reply listing these renderers in one section.
std::string reply_with(const std::vector<std::string>& renderers) {
  std::string list;
  for (const auto& r : renderers)
    list += (list.empty() ? "" : ",") + r;
  return R"({"contents":{"sectionListRenderer":{"contents":[{"itemSectionRenderer":{"contents":[)" +
         list + "]}}]}}}";
}

std::string video(const std::string& id) {
  return R"({"videoRenderer":{"videoId":")" + id + R"("}})";
}

// A short keeps its id deep inside the tap command, while a plain video has it at the top of its
// renderer.
std::string short_of(const std::string& id) {
  return R"({"shortsLockupViewModel":{"onTap":{"innertubeCommand":{"reelWatchEndpoint":{"videoId":")" +
         id + R"("}}}}})";
}

TEST_F(Web, YoutubeSearchRequestAndAnswer) {
  server.answer(kSearchPath, 200, fixture("youtube_search.json"),
                {{"Content-Type", "application/json"}});
  auto page = search::youtube(sites, "lo-fi beats", std::nullopt);
  ASSERT_TRUE(page.ok()) << page.error();
  // Repeats dropped, shorts after the rest.
  EXPECT_EQ(ids(page->items),
            (std::vector<std::string>{"vidAAAAAAAA", "liveBBBBBBB", "vidGGGGGGGG", "inContIIIII",
                                      "shortDDDDDD", "shortEEEEEE"}));
  EXPECT_EQ(page->items[0].title, "Lo-fi beats");
  EXPECT_EQ(page->next, "tok-last");

  auto reqs = server.requests_for(kSearchPath);
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/youtubei/v1/search?prettyPrint=false");
  // Checks the expected text itself: a character lost from or added to the constant shows here,
  // apart from what was sent.
  EXPECT_EQ(std::strlen(kBrowserAgent), 111u);
  EXPECT_EQ(r.header("User-Agent"), kBrowserAgent);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("X-Youtube-Client-Name"), "1");
  EXPECT_EQ(r.header("X-Youtube-Client-Version"), "2.20251105.01.00");
  EXPECT_EQ(r.header("Origin"), "https://www.youtube.com");
  // Both sides are parsed before comparing, so the order of keys in the body does not matter.
  EXPECT_EQ(parse(r.body), parse(R"({"context":{"client":{"clientName":"WEB",)"
                                 R"("clientVersion":"2.20251105.01.00","hl":"en"}},)"
                                 R"("query":"lo-fi beats"})"));
}

// Whether a token was given decides the form of the body, not whether it has text: an empty one
// still goes out as the continuation, and the query is left out.
TEST_F(Web, YoutubeContinuationSendsTheTokenEvenWhenEmpty) {
  server.answer(kSearchPath, 200, "{}");
  for (std::string token : {"tok-1", ""}) {
    auto page = search::youtube(sites, "q", token);
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_TRUE(page->items.empty());
    EXPECT_EQ(page->next, std::nullopt);
    auto body = parse(server.requests_for(kSearchPath).back().body);
    EXPECT_EQ(body["continuation"], token);
    EXPECT_FALSE(body.contains("query"));
  }
}

// Twelve shorts go in with videos mixed between them. The loop adds a video at i = 0, 3, 6 and 9,
// which gives video0 to video3, and the first eight shorts are the ones expected. The wanted page
// is therefore five videos followed by short0 to short7, 13 items in all, each group in the order
// of the reply.
TEST_F(Web, YoutubeKeepsEightShortsAfterTheVideos) {
  std::vector<std::string> renderers;
  std::vector<std::string> want_videos, want_shorts;
  for (int i = 0; i < 12; ++i) {
    std::string sid = "short" + std::to_string(i);
    renderers.push_back(short_of(sid));
    if (i < 8) want_shorts.push_back(sid);
    if (i % 3 == 0 && i / 3 < 5) {
      std::string vid = "video" + std::to_string(i / 3);
      renderers.push_back(video(vid));
      want_videos.push_back(vid);
    }
  }
  // This video comes after the last short, so reading must go on once the limit of eight shorts is
  // reached.
  renderers.push_back(video("video4"));
  want_videos.push_back("video4");
  server.answer(kSearchPath, 200, reply_with(renderers));
  auto page = search::youtube(sites, "q", std::nullopt);
  ASSERT_TRUE(page.ok()) << page.error();
  auto want = want_videos;
  want.insert(want.end(), want_shorts.begin(), want_shorts.end());
  EXPECT_EQ(ids(page->items), want);
}

// Covers four ways to fail, each with its own text: a bad status, a body that is not JSON, a body
// that is too large and a server that cannot be reached. The status is reported even though the
// 503 reply holds valid JSON.
TEST_F(Web, YoutubeTransportFailures) {
  server.answer("/youtubei/v1/search", 503, R"({"error":"busy"})");
  auto status = search::youtube(sites, "q", std::nullopt);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "The server answered with HTTP status 503.");

  server.answer(kSearchPath, 200, "<html>not json</html>");
  auto html = search::youtube(sites, "q", std::nullopt);
  ASSERT_FALSE(html.ok());
  EXPECT_EQ(html.error().rfind("The reply could not be read: ", 0), 0u) << html.error();

  testsupport::Route huge;
  // 9 * 1048576 = 9437184 bytes, more than the accepted size of a reply.
  huge.stream_size = 9u << 20;
  server.route(kSearchPath, huge);
  auto big = search::youtube(sites, "q", std::nullopt);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "The response is larger than allowed.");

  auto offline = search::youtube(closed_sites(), "q", std::nullopt);
  ASSERT_FALSE(offline.ok());
  EXPECT_EQ(offline.error().rfind("Could not reach YouTube: ", 0), 0u) << offline.error();
}

TEST_F(Web, Dailymotion) {
  server.answer("/videos", 200, fixture("dailymotion.json"));
  auto page = search::dailymotion(sites, "lo fi", 1);
  ASSERT_TRUE(page.ok()) << page.error();
  // The target is compared as text, so the order of the parameters is fixed too. Spaces are sent
  // as plus signs and the commas between the fields as %2C.
  EXPECT_EQ(server.requests_for("/videos").at(0).target,
            "/videos?search=lo+fi&sort=relevance&fields=id%2Ctitle%2Cduration%2Cthumbnail_360_url"
            "%2Cowner.screenname%2Cviews_total%2Ccreated_time%2Curl&limit=20&page=1");
  EXPECT_EQ(server.requests_for("/videos").at(0).header("User-Agent"), kBrowserAgent);
  ASSERT_EQ(page->items.size(), 3u);
  EXPECT_EQ(item_json(page->items[0]),
            R"({"channel":"Dm Chan","duration":95,"id":"x8abc","kind":"video","published":"",)"
            R"("thumbnail":"https://s1.dmcdn.net/v/x8abc/x360","timestamp":1690000000,)"
            R"("title":"Dm one","url":"https://www.dailymotion.com/video/x8abc","views":4200})");
  // Fractions, negatives and texts count as 0; a missing owner is empty.
  EXPECT_EQ(item_json(page->items[1]),
            R"({"channel":"","duration":0,"id":"x8def","kind":"video","published":"",)"
            R"("thumbnail":"","timestamp":0,"title":"Dm two",)"
            R"("url":"https://www.dailymotion.com/video/x8def","views":0})");
  EXPECT_EQ(page->items[2].duration, 0u);
  EXPECT_EQ(page->items[2].timestamp, 0u);
  EXPECT_EQ(page->next, "2");
}

// A next page needs has_more to be the JSON value true, not the text "true", and a page below 50:
// page 49 gives "50" and page 50 gives none. A missing or wrongly typed list gives no items but
// does not stop the paging, so page 3 with an object as its list still gives "4". Entries without
// an id, even an empty object, count as items.
TEST_F(Web, DailymotionNextPage) {
  struct Case {
    std::string body;
    std::uint64_t page;
    std::optional<std::string> next;
    std::size_t items;
  } cases[] = {
      {R"({"list":[],"has_more":true})", 49, "50", 0},
      {R"({"list":[],"has_more":true})", 50, std::nullopt, 0},
      {R"({"list":[],"has_more":"true"})", 1, std::nullopt, 0},
      {R"({"list":[],"has_more":false})", 1, std::nullopt, 0},
      {R"({"has_more":true})", 0, "1", 0},
      {R"({"list":{"id":"x"},"has_more":true})", 3, "4", 0},
      {R"([{"id":"x"}])", 1, std::nullopt, 0},
      {R"({"list":[{},{"id":"y"}]})", 1, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    server.answer("/videos", 200, c.body);
    auto page = search::dailymotion(sites, "q", c.page);
    ASSERT_TRUE(page.ok()) << c.body;
    EXPECT_EQ(page->next, c.next) << c.body << " page " << c.page;
    EXPECT_EQ(page->items.size(), c.items) << c.body;
  }
}

// The same kinds of failure as for YouTube, except that the text for an unreachable server names
// Dailymotion.
TEST_F(Web, DailymotionFailures) {
  server.answer("/videos", 400, R"({"error":{"code":400}})");
  auto status = search::dailymotion(sites, "q", 1);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "The server answered with HTTP status 400.");

  server.answer("/videos", 200, "nope");
  auto text = search::dailymotion(sites, "q", 1);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().rfind("The reply could not be read: ", 0), 0u);

  auto offline = search::dailymotion(closed_sites(), "q", 1);
  ASSERT_FALSE(offline.ok());
  EXPECT_EQ(offline.error().rfind("Could not reach Dailymotion: ", 0), 0u) << offline.error();
}

// Fifteen suggestions are offered and the first ten are kept. The plain text "bare" in front of
// them is not an array, so it is skipped and takes up none of the ten places.
TEST_F(Web, SuggestRequestAndLimit) {
  std::string entries;
  for (int i = 1; i <= 15; ++i)
    entries += (i > 1 ? "," : "") + std::string(R"(["s)") + std::to_string(i) + R"(",0,[512]])";
  // The reply is a script call, so the JSON has to be cut out from between its parentheses before
  // it can be parsed.
  suggestions(200, R"(window.google.ac.h(["lo fi",["bare",)" + entries + R"(],{"k":1}]))",
              "text/javascript; charset=UTF-8");
  auto got = search::suggest(sites, "  lo fi\t");
  std::vector<std::string> want;
  for (int i = 1; i <= 10; ++i)
    want.push_back("s" + std::to_string(i));
  EXPECT_EQ(got, want);
  auto r = server.requests_for("/complete/search").at(0);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/complete/search?client=youtube&ds=yt&hl=en&q=lo+fi");
  EXPECT_EQ(r.header("User-Agent"), kBrowserAgent);
}

// The status is not looked at: a 500 with a readable body still gives its suggestions. Without an
// opening parenthesis followed later by a closing one there is nothing to parse, and the result is
// empty. The same goes for broken JSON, an outer object, or a second element that is missing or
// not an array.
TEST_F(Web, SuggestReplyShapes) {
  // An entry counts when it is an array whose first element is a text, so
  // ["a"],[],[7],"b",[["c"]],["d","e"] leaves a and d. Under ISO-8859-1 byte 80 becomes the euro
  // sign, as in windows-1252, which web standards use for that label. A UTF-8 byte order mark is
  // stripped and outranks the charset in the header. Its literal is split before the f because a
  // hex escape would otherwise take in that letter as another digit.
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::vector<std::string> want;
  } cases[] = {
      {500, R"(f(["q",[["still read"]]]))", "", {"still read"}},
      {200, R"(["q",[["no parens"]]])", "", {}},
      {200, R"(f(["q",[["x"]]])", "", {}},
      {200, R"()["q",[["x"]]]()", "", {}},
      {200, R"(f(["q",[["a"],[],[7],"b",[["c"]],["d","e"]]]))", "", {"a", "d"}},
      {200, R"(f(["q"]))", "", {}},
      {200, R"(f(["q",{"a":1}]))", "", {}},
      {200, R"(f({"q":[["x"]]}))", "", {}},
      {200, R"(f(["q",[["x"]],))", "", {}},
      // Charsets: the header's, else UTF-8; broken bytes become U+FFFD.
      {200,
       "f([\"q\",[[\"caf\xE9 \x80\"]]])",
       "text/javascript; charset=ISO-8859-1",
       {"caf\u00e9 \u20ac"}},
      {200, "f([\"q\",[[\"caf\xE9\"]]])", "text/javascript; charset=\"unknown-x\"", {"caf\uFFFD"}},
      {200,
       "\xEF\xBB\xBF"
       "f([\"q\",[[\"bom\"]]])",
       "text/javascript; charset=latin1",
       {"bom"}},
  };
  for (const auto& c : cases) {
    // Setting the route again replaces the reply of the case before.
    suggestions(c.status, c.body, c.content_type);
    EXPECT_EQ(search::suggest(sites, "q"), c.want) << c.body;
  }
}

// The text encoded as UTF-16 with a byte order mark.
std::string utf16(const std::u16string& text, bool little) {
  // U+FEFF in the chosen byte order. Neither byte is zero, so building it from a C string loses
  // nothing.
  std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
  // Works on UTF-16 units, so a character beyond U+FFFF passes as its two surrogates: U+1F600 is
  // D83D DE00, written as 3D D8 00 DE in little endian.
  for (char16_t u : text) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    // The braces make a string of these two characters, zero bytes included. Parentheses would
    // mean a repeat count and a character.
    out += little ? std::string{lo, hi} : std::string{hi, lo};
  }
  return out;
}

// The header claims UTF-8, but the byte order mark wins in both byte orders. The emoji checks that
// surrogate pairs are joined again on decoding.
TEST_F(Web, SuggestUtf16WithByteOrderMark) {
  const std::u16string body = u"f([\"q\",[[\"\u00e9t\u00e9 \U0001F600\"]]])";
  for (bool little : {true, false}) {
    suggestions(200, utf16(body, little), "text/javascript; charset=UTF-8");
    EXPECT_EQ(search::suggest(sites, "q"), std::vector<std::string>{"\u00e9t\u00e9 \U0001F600"});
  }
}

// U+00A0, the no-break space, counts as blank. The result is a plain list with no place for an
// error, so an unreachable server looks the same as no suggestions.
TEST_F(Web, SuggestAsksNothingForBlankAndSurvivesFailures) {
  EXPECT_TRUE(search::suggest(sites, " \u00a0\n").empty());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(search::suggest(closed_sites(), "q").empty());
}

// The first two ids fail on length: 5 characters are too few and 21 too many, while the six of
// "abcdef" are accepted further down. The others hold a space, a dot or a letter outside ASCII, or
// are empty. The check comes before any request is made.
TEST_F(Web, RelatedRefusesBadIdsWithoutARequest) {
  for (const char* id : {"abcde", "abcdefghijklmnopqrstu", "abc def", "abc.def", "", "abcdé1"}) {
    auto r = search::related(sites, id);
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error(), "Not a YouTube video.");
  }
  EXPECT_TRUE(server.requests().empty());
}

// The spaces around the id are trimmed before it is used, as the request body at the end shows.
TEST_F(Web, RelatedParsesAndDropsTheVideoItself) {
  server.answer(kNextPath, 200, fixture("youtube_related.json"));
  auto items = search::related(sites, "  selfVIDEO01 ");
  ASSERT_TRUE(items.ok()) << items.error();
  EXPECT_EQ(ids(*items), (std::vector<std::string>{"relAAAAAAAA", "relLIVEBBBB", "compactDDDD"}));
  // This JSON has a channelUrl and no timestamp, the reverse of the Dailymotion items, where a
  // timestamp of 0 is still written. So a field the source does not supply is left out, not
  // printed as empty.
  EXPECT_EQ(
      item_json((*items)[0]),
      R"({"channel":"Rel Chan","channelUrl":"https://www.youtube.com/@relchan",)"
      R"("duration":754,"id":"relAAAAAAAA","kind":"video","published":"2 years ago",)"
      R"("thumbnail":"https://i.ytimg.com/vi/relAAAAAAAA/mqdefault.jpg","title":"Related one",)"
      R"("url":"https://www.youtube.com/watch?v=relAAAAAAAA","views":"1.2M views"})");
  EXPECT_EQ((*items)[1].kind, "live");
  // Views hold either a number or the site's own text. Here it is text, so "845" must not compare
  // as the number 845.
  EXPECT_EQ((*items)[1].views, search::Views(std::string("845")));
  // 3723 seconds are 1 hour, 2 minutes and 3 seconds: 3600 + 120 + 3.
  EXPECT_EQ((*items)[2].duration, 3723u);
  EXPECT_EQ((*items)[2].channel, "Comp Chan");

  auto r = server.requests_for(kNextPath).at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/youtubei/v1/next?prettyPrint=false");
  EXPECT_EQ(r.header("X-Youtube-Client-Name"), "1");
  EXPECT_EQ(r.header("Origin"), "https://www.youtube.com");
  EXPECT_EQ(parse(r.body), parse(R"({"context":{"client":{"clientName":"WEB",)"
                                 R"("clientVersion":"2.20251105.01.00","hl":"en"}},)"
                                 R"("videoId":"selfVIDEO01"})"));
}

// Valid JSON without the expected parts is a success with an empty list. Just a bad status or an
// unreachable server gives an error here.
TEST_F(Web, RelatedFailuresAndOddShapes) {
  server.answer(kNextPath, 200, R"({"contents":{}})");
  auto odd = search::related(sites, "abcdef");
  ASSERT_TRUE(odd.ok());
  EXPECT_TRUE(odd->empty());

  server.answer(kNextPath, 404, "");
  auto status = search::related(sites, "abcdef");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "The server answered with HTTP status 404.");

  auto offline = search::related(closed_sites(), "abcdef");
  ASSERT_FALSE(offline.ok());
  EXPECT_EQ(offline.error().rfind("Could not reach YouTube: ", 0), 0u) << offline.error();
}

TEST_F(Web, QuickPreview) {
  // The link has a second parameter, so it must be percent-encoded. A bare ampersand would end the
  // url parameter early and turn t=1 into a parameter of the request.
  const std::string link = "https://www.youtube.com/watch?v=abc&t=1";
  server.answer(
      "/oembed", 200,
      R"({"title":"Clip","author_name":"Chan","thumbnail_url":"https://i.ytimg.com/x.jpg","type":"video"})");
  EXPECT_EQ(json::write(search::quick_preview(sites, link)),
            R"({"thumbnail":"https://i.ytimg.com/x.jpg","title":"Clip","uploader":"Chan"})");
  auto r = server.requests_for("/oembed").at(0);
  EXPECT_EQ(r.target,
            "/oembed?format=json&url=https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3Dabc%26t%3D1");
  // A plain client: no browser identity.
  EXPECT_NE(r.header("User-Agent"), kBrowserAgent);

  // Values are copied with their JSON type, so a title of 42 stays a number, and missing ones
  // become null. An array still gives an object with three nulls, while unreadable text or an
  // error status gives a bare null, even when the error reply holds a title.
  struct Case {
    int status;
    const char* body;
    const char* want;
  } cases[] = {
      {200, R"({"title":42})", R"({"thumbnail":null,"title":42,"uploader":null})"},
      {200, R"([1,2])", R"({"thumbnail":null,"title":null,"uploader":null})"},
      {200, "not json", "null"},
      {404, R"({"title":"x"})", "null"},
      {401, "Unauthorized", "null"},
  };
  for (const auto& c : cases) {
    server.answer("/oembed", c.status, c.body);
    EXPECT_EQ(json::write(search::quick_preview(sites, "https://youtu.be/abc")), c.want) << c.body;
  }
}

// Links to other sites and texts that are not links are refused before a request is made. An
// unreachable server gives the same null, so a caller cannot tell these cases apart.
TEST_F(Web, QuickPreviewNullWithoutAsking) {
  EXPECT_TRUE(search::quick_preview(sites, "https://vimeo.com/1").is_null());
  EXPECT_TRUE(search::quick_preview(sites, "not a link").is_null());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(search::quick_preview(closed_sites(), "https://www.youtube.com/watch?v=a").is_null());
}

}  // namespace
