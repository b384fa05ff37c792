/*
 * Sends search commands by name with JSON arguments through the application's dispatcher and
 * compares the JSON or error text that comes back. A test first gives the loopback server its
 * reply for a path, then calls the command; the request travels through the search code to that
 * server, and the parsed result returns as an Answer. An Answer separates a command that was
 * recognised from one that succeeded, and bad arguments are recognised but fail.
 */
#include <gtest/gtest.h>

#include "app/harness.h"
#include "helpers.h"

namespace {

using namespace searchtest;
using apptest::Answer;

// The real core and dispatcher with every site on a loopback server.
class Commands : public WithCurl {
 protected:
  // The base class comes first because libcurl must be initialised before the app is built. The
  // site addresses go into the options before App is constructed from them.
  void SetUp() override {
    WithCurl::SetUp();
    app::AppOptions opt = apptest::sandbox_options(sandbox);
    opt.search_sites = sites_on(server);
    app = std::make_shared<app::App>(shell, opt);
    auto r = app::setup_app(*app, {"zorv", "--minimized"});
    ASSERT_TRUE(r.ok()) << r.error();
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when app may still be null. The app is shut down
    // before libcurl is cleaned up, so none of its work outlives the library.
    if (app) app->shutdown();
    WithCurl::TearDown();
  }

  Answer call(const std::string& name, const std::string& args) {
    return apptest::call(*app, name, args);
  }

  // Members are destroyed in reverse order: the app reference goes first, then the shell, and the
  // sandbox and server that the app works with go last.
  testsupport::FixtureServer server;
  testsupport::Sandbox sandbox{true};
  std::shared_ptr<shell::RecordingShell> shell = std::make_shared<shell::RecordingShell>();
  std::shared_ptr<app::App> app;
};

TEST_F(Commands, SearchVideos) {
  server.answer("/videos", 200,
                R"({"list":[{"id":"x1","title":"One","url":"https://www.dailymotion.com/video/x1",)"
                R"("duration":5,"owner.screenname":"O","views_total":3,"created_time":9,)"
                R"("thumbnail_360_url":"https://s1.dmcdn.net/x1"}],"has_more":true})");
  auto a = call("search_videos", R"({"site":"dailymotion","query":"cats","next":"4"})");
  ASSERT_TRUE(a.ok) << a.text;
  // Keys come out sorted, and the site's names are mapped: created_time 9 becomes timestamp,
  // views_total 3 becomes views. The request was for page "4" and has_more is true, so next is
  // "5"; it is text in both directions.
  EXPECT_EQ(a.text,
            R"({"items":[{"channel":"O","duration":5,"id":"x1","kind":"video","published":"",)"
            R"("thumbnail":"https://s1.dmcdn.net/x1","timestamp":9,"title":"One",)"
            R"("url":"https://www.dailymotion.com/video/x1","views":3}],"next":"5"})");
  // `next` may be null or absent.
  for (const char* args : {R"({"site":"dailymotion","query":"cats","next":null})",
                           R"({"site":"dailymotion","query":"cats"})"}) {
    auto b = call("search_videos", args);
    ASSERT_TRUE(b.ok) << b.text;
    // Reads the newest request, since earlier calls in this test hit the same path.
    EXPECT_NE(server.requests_for("/videos").back().target.find("&page=1"), std::string::npos);
  }
}

TEST_F(Commands, SearchVideosFailureTextAndArguments) {
  server.answer("/videos", 500, "");
  auto failed = call("search_videos", R"({"site":"dailymotion","query":"cats"})");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "The server answered with HTTP status 500.");

  // In turn: no site, no query, and next as a number where text or null is expected. The error
  // names the command, which shows that the arguments were rejected before any search ran.
  for (const char* args : {R"({"query":"cats"})", R"({"site":"youtube"})",
                           R"({"site":"youtube","query":"cats","next":2})"}) {
    auto a = call("search_videos", args);
    EXPECT_TRUE(a.handled);
    EXPECT_FALSE(a.ok) << args;
    EXPECT_NE(a.text.find("search_videos"), std::string::npos) << a.text;
  }
}

TEST_F(Commands, SuggestRelatedAndPreview) {
  // The list is wrapped in a call, x(...), which has to be stripped before parsing; the first
  // element of each inner list is the suggestion.
  server.answer("/complete/search", 200, R"(x(["q",[["cats"],["cat videos"]]]))");
  auto s = call("search_suggest", R"({"query":"cat"})");
  ASSERT_TRUE(s.ok) << s.text;
  EXPECT_EQ(s.text, R"(["cats","cat videos"])");
  auto blank = call("search_suggest", R"({"query":"  "})");
  EXPECT_EQ(blank.text, "[]");

  server.answer("/youtubei/v1/next", 200, fixture("youtube_related.json"));
  auto r = call("search_related", R"({"id":"selfVIDEO01"})");
  ASSERT_TRUE(r.ok) << r.text;
  auto related = parse(r.text);
  // The reply has a single key, items, with no next: related videos are not paged.
  ASSERT_EQ(related.size(), 1u);
  EXPECT_EQ(related["items"].size(), 3u);
  auto bad = call("search_related", R"({"id":"a.b"})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text, "Not a YouTube video.");

  server.answer("/oembed", 200, R"({"title":"T","author_name":"A"})");
  auto p = call("quick_preview", R"({"url":"https://www.youtube.com/watch?v=abc"})");
  ASSERT_TRUE(p.ok);
  // The server's reply has no thumbnail, and the key is written as null instead of being left out.
  EXPECT_EQ(p.text, R"({"thumbnail":null,"title":"T","uploader":"A"})");
  auto other = call("quick_preview", R"({"url":"https://example.com/"})");
  ASSERT_TRUE(other.ok);
  // A link without a quick preview is a success with null, whereas a url of the wrong type is a
  // failed call.
  EXPECT_EQ(other.text, "null");
  EXPECT_FALSE(call("quick_preview", R"({"url":5})").ok);
}

}  // namespace
