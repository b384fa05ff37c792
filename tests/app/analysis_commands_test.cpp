/*
 * Runs the analyze and prefetch commands against an App whose yt-dlp is a fake that waits and then
 * prints one fixed document. A test sends JSON arguments through call() and judges the answer,
 * then counts the fake's recorded runs to tell a cached answer from a fresh one. The sandbox's
 * data folder holds both the fake and its records.
 */
#include <gtest/gtest.h>

#include <future>

#include "app/app.h"
#include "engine/analyze.h"
#include "harness.h"
#include "shell/recording_shell.h"
#include "support/fake_tool.h"
#include "support/sandbox.h"
#include "support/tools_sandbox.h"

namespace {

namespace fs = std::filesystem;
namespace json = util::json;

using Reply = apptest::Answer;

constexpr const char* kDocLine =
    R"(out {{"title":"Clip","formats":[{{"vcodec":"avc1","height":360,"filesize":9}}]}})";
// Nothing listens there: not a file, so the link goes to (the fake) yt-dlp.
constexpr const char* kPage = "http://127.0.0.1:1/watch";

class AnalysisCommands : public ::testing::Test {
 protected:
  // The fake goes in before the app is set up. Its delay is what leaves the prefetch test a moment
  // when the cache is still empty.
  void SetUp() override {
    testsupport::install_fake_ytdlp(sandbox.path("data/bin"),
                                    std::string("sleep 200\n") + kDocLine);
    app::AppOptions opt = apptest::sandbox_options(sandbox);
    app = std::make_shared<app::App>(shell, opt);
    auto r = app::setup_app(*app, {"zorv", "--minimized"});
    ASSERT_TRUE(r.ok()) << r.error();
  }
  void TearDown() override {
    if (app) app->shutdown();
  }

  Reply call(const std::string& name, const std::string& args) {
    return apptest::call(*app, name, args);
  }

  std::vector<std::vector<std::string>> runs() const {
    return testsupport::fake_tool_runs(sandbox.path("data/bin"), "yt-dlp");
  }

  bool cached(const std::string& key) { return app->state()->engine->analyses().holds(key); }

  testsupport::Sandbox sandbox{true};
  std::shared_ptr<shell::RecordingShell> shell = std::make_shared<shell::RecordingShell>();
  std::shared_ptr<app::App> app;
};

TEST_F(AnalysisCommands, AnalyzeTrimsTheLinkAndAnswersTheSummary) {
  // Inside the raw string \n is a JSON escape, so the command receives two spaces before the link
  // and a line break after it.
  auto r = call("analyze", R"({"url":"  )" + std::string(kPage) + R"(\n","playlist":false})");
  ASSERT_TRUE(r.handled);
  ASSERT_TRUE(r.ok) << r.text;
  auto summary = json::parse(r.text);
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ((*summary)["type"], "single");
  EXPECT_EQ((*summary)["originalUrl"], kPage);
  EXPECT_TRUE(summary->contains("infoRef"));
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0].back(), kPage);

  // A null cookie reference is none: served from the cache.
  r = call("analyze",
           R"({"url":")" + std::string(kPage) + R"(","playlist":false,"cookieRef":null})");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(AnalysisCommands, AnalyzeRejections) {
  auto r = call("analyze", R"({"url":"ftp://e.com/x","playlist":false})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Please paste a full web link (starting with http:// or https://).");
  r = call("analyze", R"({"url":"https://e.com/x"})");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text.find("playlist"), std::string::npos) << r.text;
  r = call("analyze", R"({"url":"https://e.com/x","playlist":false,"cookieRef":5})");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text.find("cookieRef"), std::string::npos) << r.text;
  // None of the three refusals got as far as starting the tool.
  EXPECT_TRUE(runs().empty());
}

TEST_F(AnalysisCommands, PrefetchAnswersAtOnceAndFillsTheCache) {
  // The upper-case scheme, the line break inside the path and the outer spaces all have to vanish
  // for the result to land under the key of kPage.
  auto r = call("prefetch", R"({"url":" HTTP://127.0.0.1:1/wat\nch "})");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.text, "null");
  // The fake reads for 200 ms; the answer came before that.
  EXPECT_FALSE(cached(engine::analysis_key(kPage, false)));
  ASSERT_TRUE(testsupport::wait_for([&] { return cached(engine::analysis_key(kPage, false)); }));

  r = call("analyze", R"({"url":")" + std::string(kPage) + R"(","playlist":false})");
  ASSERT_TRUE(r.ok) << r.text;
  // Still one run: analyze took what prefetch had stored.
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0].back(), kPage);

  // Not a web link: nothing starts.
  r = call("prefetch", R"({"url":"not a link"})");
  // The answer is ok and null even here, so it cannot show that nothing ran; the run count does.
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "null");
  EXPECT_EQ(runs().size(), 1u);
}

}  // namespace
