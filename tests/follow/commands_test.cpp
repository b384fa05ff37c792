/*
 * Drives the follow commands by name and JSON text through a fully set up app, checking the exact
 * answers a caller gets. The fixture installs the fake yt-dlp before the app is set up and shuts
 * the app down after each test. A command's answer is a success flag with text, which holds either
 * the JSON result or the error message. Results are checked again through `follow_list` and the
 * stored file.
 */
#include <gtest/gtest.h>

#include "../app/harness.h"
#include "app/app.h"
#include "rig.h"
#include "shell/recording_shell.h"

namespace {

namespace json = util::json;
using followtest::answer_for;
using followtest::listing_json;

// The real core with a fake yt-dlp in its tools folder.
class FollowCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::install_fake_ytdlp(
        sandbox.path("data/bin"),
        answer_for("https://www.youtube.com/@chan/videos", listing_json("Chan", {"b", "a"})));
    app = std::make_shared<app::App>(shell, apptest::sandbox_options(sandbox));
    auto r = app::setup_app(*app, {"zorv", "--minimized"});
    ASSERT_TRUE(r.ok()) << r.error();
  }
  void TearDown() override { app->shutdown(); }

  apptest::Answer call(const std::string& name, const std::string& args = "{}") {
    return apptest::call(*app, name, args);
  }

  // Declared before `app`, so the folder is destroyed after the fixture has released its hold on
  // the app.
  testsupport::Sandbox sandbox{true};
  std::shared_ptr<shell::RecordingShell> shell = std::make_shared<shell::RecordingShell>();
  std::shared_ptr<app::App> app;
};

TEST_F(FollowCommands, AddListCheckRemove) {
  auto added = call("follow_add", R"({"url":"https://www.youtube.com/@chan","kind":"audio"})");
  ASSERT_TRUE(added.ok) << added.text;
  auto rec = json::parse(added.text);
  ASSERT_TRUE(rec.ok());
  const std::string id = (*rec)["id"];
  // Seven characters cover the opening up to the quote that starts the id, which shows that `id`
  // is written first without fixing its value.
  EXPECT_EQ(added.text.substr(0, 7), R"({"id":")");
  EXPECT_NE(added.text.find(R"("kind":"audio","seen":["b","a"],"added":)"), std::string::npos)
      << added.text;

  auto listed = call("follow_list");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.text, "[" + added.text + "]");

  auto checked = call("follow_check");
  ASSERT_TRUE(checked.ok) << checked.text;
  EXPECT_EQ(checked.text, "0");
  // A check that queues nothing sends no event.
  EXPECT_TRUE(shell->events_named("follows-changed").empty());

  // Differs from the stored link in letter case, a trailing slash and the kind; none of these
  // makes it another channel.
  auto again = call("follow_add", R"({"url":"https://www.youtube.com/@Chan/","kind":"video"})");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.text, "You already follow this channel.");

  // Taken afresh because the check has stamped `lastCheck`, so the text returned by `follow_add`
  // may no longer match.
  const std::string after_check = call("follow_list").text;
  // Removing an id that is not there succeeds and changes nothing in the list.
  auto unknown = call("follow_remove", R"({"id":"f1"})");
  EXPECT_TRUE(unknown.ok);
  EXPECT_EQ(unknown.text, "null");
  EXPECT_EQ(call("follow_list").text, after_check);

  auto removed = call("follow_remove", R"({"id":")" + id + R"("})");
  EXPECT_EQ(removed.text, "null");
  EXPECT_EQ(call("follow_list").text, "[]");
  EXPECT_EQ(sandbox.read("data/follows.json"), "[]");
}

TEST_F(FollowCommands, RefusedArguments) {
  struct Case {
    const char* name;
    const char* args;
    // The argument at fault, which the refusal has to mention.
    const char* key;
  } cases[] = {
      {"follow_add", R"({"kind":"video"})", "url"},
      {"follow_add", R"({"url":"https://x.example/c","kind":null})", "kind"},
      {"follow_remove", R"({"id":5})", "id"},
  };
  for (const auto& c : cases) {
    auto a = call(c.name, c.args);
    EXPECT_FALSE(a.ok) << c.args;
    EXPECT_NE(a.text.find(c.key), std::string::npos) << a.text;
  }
  // These arguments are well formed; the link is refused because it has no http or https scheme.
  auto bad = call("follow_add", R"({"url":"youtube.com/@chan","kind":"video"})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text, "Paste the link of a channel (e.g. https://www.youtube.com/@name).");
}

}  // namespace
