/*
 * Drives the whole application in a sandbox folder and watches it through a recording shell, which
 * notes window calls, events, notifications and the exit code. Many tests call start(), send
 * commands by name with JSON arguments, and check the answer, the shell's records or the files on
 * the disk. A few build the App themselves, to leave out setup_app() or to replace the tray.
 * Commands that need the state are refused until setup_app() has registered it.
 */
#include <gtest/gtest.h>

#include <future>

#include "app/app.h"
#include "app/tray_icon.h"
#include "harness.h"
#include "platform/autostart.h"
#include "shell/recording_shell.h"
#include "support/sandbox.h"
#include "update/signals.h"

namespace {

namespace fs = std::filesystem;
namespace json = util::json;

using apptest::Answer;

// The real core, engine and dispatcher over the recording shell.
class AppTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only this helper, so the test body goes on after it with an app that is
  // not set up.
  void start(std::vector<std::string> args = {"zorv"}) {
    app::AppOptions opt = apptest::sandbox_options(sandbox);
    app = std::make_shared<app::App>(shell, opt);
    auto r = app::setup_app(*app, args);
    ASSERT_TRUE(r.ok()) << r.error();
  }

  Answer call(const std::string& name, const std::string& args = "{}") {
    return apptest::call(*app, name, args);
  }

  std::size_t job_count() { return app->state()->engine->jobs().size(); }

  // A job scheduled far ahead, so that nothing runs it; its id.
  std::string add_later() {
    auto added = call("add_downloads",
                      R"({"items":[{"url":"https://example.com/v","kind":"video","quality":"best",)"
                      R"("format":"mp4","startAt":99999999999999}]})");
    EXPECT_TRUE(added.ok) << added.text;
    auto ids = json::parse(added.text);
    // Empty when the answer holds no id, so a test that needs the job has to check it.
    return ids && ids->is_array() && !ids->empty() ? (*ids)[0].get<std::string>() : "";
  }

  void TearDown() override {
    // A test that made no app leaves it null. Others have shut it down already, so App::shutdown()
    // has to bear a second call.
    if (app) app->shutdown();
  }

  // Declared first and so destroyed last, after the app that keeps its files in it.
  testsupport::Sandbox sandbox{true};
  std::shared_ptr<shell::RecordingShell> shell = std::make_shared<shell::RecordingShell>();
  std::shared_ptr<app::App> app;
};

TEST_F(AppTest, FirstStartWritesSettingsAndLoginItemAndShowsWindow) {
  start();
  auto settings = json::parse(sandbox.read("data/settings.json"));
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ((*settings)["autostartInitialized"], true);
  EXPECT_EQ((*settings)["downloadDir"], sandbox.path("Downloads/ZORV Video Downloader").string());
  EXPECT_TRUE(fs::exists(sandbox.path("home/.config/autostart")));
  EXPECT_TRUE(shell->visible());
}

TEST_F(AppTest, UnwritableLoginFolderStillMarksFirstStartDone) {
  // A file where the autostart folder should be makes the entry unwritable.
  sandbox.write("home/.config/autostart", "not a folder");
  start();
  auto settings = json::parse(sandbox.read("data/settings.json"));
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ((*settings)["autostartInitialized"], true);
}

// A damaged settings file reads as a first start; the login item the user
// switched off in the desktop's settings stays off all the same.
TEST_F(AppTest, DamagedSettingsLeaveASwitchedOffLoginItemOff) {
  const auto entry = autostart::entry_path();
  ASSERT_TRUE(entry);
  const std::string off =
      "[Desktop Entry]\nType=Application\nName=ZORV Video Downloader\nExec=/opt/zorv "
      "--minimized\nHidden=true\n";
  sandbox.write(fs::relative(*entry, sandbox.root()).string(), off);
  // The comma before the closing brace is not valid JSON, so neither stored value can be read,
  // autostartInitialized included.
  sandbox.write("data/settings.json", "{\"autostartInitialized\": true, \"maxConcurrent\": 3,}");
  start();
  EXPECT_FALSE(autostart::is_enabled());
  // Byte for byte the same: the first-start step must not rewrite the entry, even with an equal
  // meaning.
  EXPECT_EQ(sandbox.read(fs::relative(*entry, sandbox.root()).string()), off);
  auto settings = json::parse(sandbox.read("data/settings.json"));
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ((*settings)["autostartInitialized"], true);
}

// The tray is built even when its icon cannot be written; the error names
// the place.
TEST_F(AppTest, TrayIconErrorNamesItsPath) {
  sandbox.write("share/icons", "a file where the icon folder goes");
  auto r = app::install_tray_icon(sandbox.path("share"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find(sandbox.path("share/icons").string()), std::string::npos) << r.error();
}

TEST_F(AppTest, MinimizedOnlyByExactArgument) {
  start({"zorv", "x", "--minimized"});
  EXPECT_FALSE(shell->visible());
  app->shutdown();
  app.reset();
  shell = std::make_shared<shell::RecordingShell>();
  // Another case or an added value is not the argument, so the window shows.
  start({"zorv", "--Minimized", "--minimized=1"});
  EXPECT_TRUE(shell->visible());
}

TEST_F(AppTest, ShowMainPokesTheUpdateLoop) {
  start({"zorv", "--minimized"});
  // The flag is global and may still be set from the start or an earlier test; it is cleared so
  // that what is read below comes from show_main().
  update::UPDATE_POKE = false;
  app::show_main(*app);
  EXPECT_TRUE(update::UPDATE_POKE.exchange(false));
  // A wait of zero succeeds only if the notification is already pending.
  EXPECT_TRUE(update::UPDATE_NOTIFY().wait_for(std::chrono::milliseconds(0)));
  auto calls = shell->calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"show", "unminimize", "focus"}));
}

TEST_F(AppTest, NamesMatchExactly) {
  start();
  EXPECT_FALSE(call("Pause", R"({"id":"x"})").handled);
  EXPECT_FALSE(call("pause ", R"({"id":"x"})").handled);
  EXPECT_FALSE(call("analyze_later").handled);
  auto a = call("pause", R"({"id":"nope"})");
  EXPECT_TRUE(a.handled && a.ok);
  EXPECT_EQ(a.text, "null");
}

TEST_F(AppTest, ArgumentErrorsNameCommandAndKey) {
  start();
  std::string id = add_later();
  ASSERT_EQ(job_count(), 1u);

  // key is the top-level argument the message must name. A fault deeper down is reported under it:
  // the item without a url under items, the text "3" for maxConcurrent under settings.
  struct Case {
    const char* name;
    std::string args;
    const char* key;
  } cases[] = {
      {"remove", R"({"id":")" + id + R"("})", "deleteFile"},
      {"remove", R"({"id":")" + id + R"(","deleteFile":"yes"})", "deleteFile"},
      {"pause", R"({"id":5})", "id"},
      {"add_downloads", R"({"items":[{"kind":"video","quality":"best","format":"mp4"}]})", "items"},
      {"save_settings", R"({"settings":{"maxConcurrent":"3"}})", "settings"},
  };
  for (const auto& c : cases) {
    auto a = call(c.name, c.args);
    EXPECT_TRUE(a.handled);
    EXPECT_FALSE(a.ok) << c.name << " " << c.args;
    EXPECT_NE(a.text.find(c.name), std::string::npos) << a.text;
    EXPECT_NE(a.text.find(c.key), std::string::npos) << a.text;
  }
  // Neither a refused remove took the job away nor a refused add brought one in.
  EXPECT_EQ(job_count(), 1u);
}

TEST_F(AppTest, CommandsBeforeStateIsRegisteredAreRefusedExceptQuit) {
  app::AppOptions opt;
  opt.version = "1.0.18";
  // setup_app() is left out, so there is no state for commands to work on.
  app = std::make_shared<app::App>(shell, opt);
  auto a = call("get_state");
  EXPECT_TRUE(a.handled);
  EXPECT_FALSE(a.ok);
  auto q = call("quit_app");
  EXPECT_TRUE(q.ok);
  EXPECT_EQ(shell->exit_code(), 0);
}

TEST_F(AppTest, GetStateHasTheSixKeys) {
  start();
  auto a = call("get_state");
  ASSERT_TRUE(a.ok) << a.text;
  auto v = json::parse(a.text);
  ASSERT_TRUE(v.ok());
  std::vector<std::string> keys;
  for (auto it = v->begin(); it != v->end(); ++it)
    keys.push_back(it.key());
  // The whole list is compared, so an extra, missing or misplaced key fails.
  EXPECT_EQ(keys, (std::vector<std::string>{"bridgePort", "jobs", "ready", "settings", "tools",
                                            "version"}));
  // The bridge listens on a free port in tests.
  EXPECT_TRUE((*v)["bridgePort"].is_number_unsigned());
  EXPECT_EQ((*v)["version"], "1.0.18");
  EXPECT_EQ((*v)["ready"], false);
  EXPECT_TRUE((*v)["jobs"].is_array());
}

// The answer is built off the window's thread; a job event sent while it is
// on its way reaches the page after it, never before (where the answer's
// older copy would overwrite it).
TEST_F(AppTest, AJobEventSentWhileTheStateIsAnsweredFollowsTheAnswer) {
  start();
  const std::string id = add_later();
  ASSERT_FALSE(id.empty());
  // Drops the events of adding the job, so that the count below starts at zero.
  shell->clear();
  std::promise<std::size_t> sent_before_answer;
  ASSERT_TRUE(app::invoke_handler(*app, "get_state", "{}", [&](bool ok, std::string) {
    EXPECT_TRUE(ok);
    app->state()->engine->pause(id);  // another thread's change, racing the answer
    sent_before_answer.set_value(shell->events_named("job").size());
  }));
  // get() blocks until the callback has set the count, so the locals it captures by reference are
  // still alive then. Zero means the event of pause() was held back.
  EXPECT_EQ(sent_before_answer.get_future().get(), 0u);
  EXPECT_TRUE(shell->wait_for_event("job", 1, 5000));
}

TEST_F(AppTest, SaveSettingsAnswersTheStoredRecord) {
  start();
  // Both values are corrected before the answer: 12 comes down to 8, and the blank folder becomes
  // the default one.
  auto a = call("save_settings", R"({"settings":{"maxConcurrent":12,"downloadDir":"  "}})");
  ASSERT_TRUE(a.ok) << a.text;
  auto v = json::parse(a.text).value();
  EXPECT_EQ(v["maxConcurrent"], 8);
  EXPECT_EQ(v["downloadDir"], sandbox.path("Downloads/ZORV Video Downloader").string());
  EXPECT_EQ(a.text.rfind("{\"downloadDir\"", 0), 0u) << "compact text in declaration order";
}

TEST_F(AppTest, DeepLinks) {
  start({"zorv", "--minimized"});
  shell->clear();
  // Two of the five links queue an item. The first shows that the scheme's case is ignored, + is a
  // space and an ftp page becomes null; in the third the last of two url values wins. The bare
  // link, the ftp url and the link without a url queue nothing.
  app::handle_open_args(*app,
                        {
                            "/usr/bin/zorv",
                            "ROZIVI://add?url=https%3A%2F%2Fa.example%2Fv&title=A+b&page=ftp://x",
                            "rozivi://",
                            "rozivi://x?url=https://first.example/&url=https://second.example/",
                            "rozivi://x?url=ftp://files.example/a",
                            "rozivi://x?title=only",
                        });
  auto items = app::take_pending(*app->state());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["url"], "https://a.example/v");
  EXPECT_EQ(items[0]["title"], "A b");
  EXPECT_TRUE(items[0]["pageUrl"].is_null());
  EXPECT_TRUE(items[0]["media"].is_array() && items[0]["media"].empty());
  EXPECT_EQ(items[1]["url"], "https://second.example/");
  EXPECT_TRUE(items[1]["title"].is_null());
  EXPECT_EQ(shell->events_named("external-add").size(), 2u);
  // The event only signals; the items come from take_pending().
  EXPECT_EQ(shell->events_named("external-add")[0].payload, "null");
  EXPECT_TRUE(shell->visible());
  EXPECT_TRUE(app::take_pending(*app->state()).empty());
}

// A decoded value is outside text: the addresses are queued as the URL
// parser's href, so a line break never reaches the page, jobs.json or a
// tool's command line (it once became an aria2c option through the referer).
TEST_F(AppTest, DeepLinkAddressesAreQueuedParsed) {
  start({"zorv", "--minimized"});
  // In the first link the trailing %0D%0A goes and each %0A inside the page address is removed,
  // which joins its parts into one path, dir=/tmp/xout=evil. In the second the outer space and %00
  // are cut, the host is lowered, the inner space stays as %20 and the tab %09 is dropped, so
  // a%20b%09c ends as a%20bc.
  app::handle_open_args(
      *app, {"rozivi://add?url=https%3A%2F%2Ffiles.example%2Fa.zip%0D%0A&page=https%3A%2F%2Fa."
             "example%2F%0Adir%3D%2Ftmp%2Fx%0Aout%3Devil",
             "rozivi://add?url=%20https%3A%2F%2FB.example%2Fa%20b%09c&page=%00https%3A%2F%2Fp%2F"});
  auto items = app::take_pending(*app->state());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["url"], "https://files.example/a.zip");
  EXPECT_EQ(items[0]["pageUrl"], "https://a.example/dir=/tmp/xout=evil");
  EXPECT_EQ(items[1]["url"], "https://b.example/a%20bc");
  EXPECT_EQ(items[1]["pageUrl"], "https://p/");
  for (const auto& item : items) {
    const std::string text = item.dump();
    // dump() writes control characters as escapes, so the search is for the escape's text, not for
    // the raw character.
    EXPECT_EQ(text.find("\\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("\\r"), std::string::npos) << text;
    EXPECT_EQ(text.find("\\u0000"), std::string::npos) << text;
  }
}

// Waiting hand-overs are bounded in written size too: the oldest go first.
TEST_F(AppTest, WaitingHandOversAreBoundedInSize) {
  start();
  // 21 items are within the limit on their number, so only the size can push some out. Each is a
  // little over a million characters; 17 to 20 stay and 0 to 16 go.
  for (int i = 0; i < 21; ++i) {
    util::json::Value item = util::json::Value::object();
    item["url"] = "https://a.example/" + std::to_string(i);
    item["title"] = std::string(1000 * 1000, 'x');
    app::external_add(*app, std::move(item));
  }
  auto items = app::take_pending(*app->state());
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["url"], "https://a.example/17");
  EXPECT_EQ(items[3]["url"], "https://a.example/20");
}

TEST_F(AppTest, AtMostTwentyOneHandOversWait) {
  start();
  // Four too many, so 0 to 3 are dropped and 4 to 24 remain in order.
  for (int i = 0; i < 25; ++i)
    app::external_add(*app, json::Value(i));
  auto a = call("take_pending");
  ASSERT_TRUE(a.ok);
  auto v = json::parse(a.text).value();
  ASSERT_EQ(v.size(), 21u);
  EXPECT_EQ(v[0], 4);
  EXPECT_EQ(v[20], 24);
  EXPECT_EQ(call("take_pending").text, "[]");
}

TEST_F(AppTest, HandOverBeforeStateShowsAndDrops) {
  app::AppOptions opt;
  app = std::make_shared<app::App>(shell, opt);
  // With no setup_app() the item has no queue to wait in, yet the window is shown and the event is
  // sent.
  app::external_add(*app, json::Value("x"));
  EXPECT_TRUE(shell->visible());
  EXPECT_EQ(shell->events_named("external-add").size(), 1u);
}

TEST_F(AppTest, CloseHidesAndHintsOnceOrQuits) {
  start();
  app::on_close_requested(*app);
  app::on_close_requested(*app);
  EXPECT_FALSE(shell->visible());
  ASSERT_EQ(shell->notifications().size(), 1u);
  EXPECT_EQ(shell->notifications()[0].first, "ZORV is still running");
  EXPECT_FALSE(shell->exit_code());

  // The new setting holds for the next close without a restart.
  auto a = call("save_settings", R"({"settings":{"closeToTray":false}})");
  ASSERT_TRUE(a.ok);
  app::on_close_requested(*app);
  EXPECT_EQ(shell->exit_code(), 0);
}

TEST_F(AppTest, MenuItems) {
  std::vector<app::TrayItem> built;
  app::AppOptions opt = apptest::sandbox_options(sandbox);
  std::function<void(const std::string&)> chosen;
  // Stands in for the desktop's tray: keeps the entries and the callback, so that the test can
  // choose items itself. It captures locals by reference, so it must not be called after the test
  // body.
  opt.build_tray = [&](std::vector<app::TrayItem> items,
                       std::function<void(const std::string&)> c) {
    built = std::move(items);
    chosen = std::move(c);
    return util::Status();
  };
  app = std::make_shared<app::App>(shell, opt);
  ASSERT_TRUE(app::setup_app(*app, {"zorv", "--minimized"}).ok());
  ASSERT_EQ(built.size(), 5u);
  EXPECT_EQ(built[0].text, "Open ZORV Video Downloader");
  EXPECT_TRUE(built[3].id.empty());
  chosen("open");
  EXPECT_TRUE(shell->visible());
  chosen("unknown");
  chosen("quit");
  EXPECT_EQ(shell->exit_code(), 0);
}

TEST_F(AppTest, FailingTrayFailsTheStart) {
  app::AppOptions opt = apptest::sandbox_options(sandbox);
  opt.build_tray = [](std::vector<app::TrayItem>, std::function<void(const std::string&)>) {
    return util::Status(util::Err("no icon"));
  };
  app = std::make_shared<app::App>(shell, opt);
  // The tray's failure comes back as the failure of the whole setup, its text unchanged.
  // TearDown() then shuts down an app that is only partly set up.
  auto r = app::setup_app(*app, {"zorv"});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no icon");
}

TEST_F(AppTest, QuitThenExitEventShutsDownOnce) {
  start();
  // No startAt here, so the job begins at once, unlike that of add_later().
  auto added = call("add_downloads",
                    R"({"items":[{"url":"https://example.com/v","kind":"video","quality":"best",)"
                    R"("format":"mp4"}]})");
  ASSERT_TRUE(added.ok) << added.text;
  ASSERT_TRUE(call("quit_app").ok);
  // The run the job had started ends at once (no tools are installed) and
  // saves its end; the second shutdown comes after it.
  ASSERT_TRUE(testsupport::wait_for(
      [&] { return sandbox.read("data/jobs.json").find(R"("stage":"")") != std::string::npos; }));
  std::string after_quit = sandbox.read("data/jobs.json");
  // The engine is asked directly, and the file must stay as the first shutdown left it.
  app->state()->engine->shutdown();
  EXPECT_EQ(sandbox.read("data/jobs.json"), after_quit);
  EXPECT_NE(after_quit.find("https://example.com/v"), std::string::npos);
}

// The list is written in the background at most once per interval; a quit
// right after a change still ends with that change on the disk.
TEST_F(AppTest, QuitEndsWithTheNewestListOnTheDisk) {
  start();
  auto add = [&](const std::string& url) {
    return call("add_downloads", R"({"items":[{"url":")" + url +
                                     R"(","kind":"video","quality":"best","format":"mp4"}]})");
  };
  ASSERT_TRUE(add("https://example.com/first").ok);
  ASSERT_TRUE(testsupport::wait_for([&] {
    return sandbox.read("data/jobs.json").find("example.com/first") != std::string::npos;
  }));
  // Within the writer's interval of the write just made.
  ASSERT_TRUE(add("https://example.com/second").ok);
  app->shutdown();
  // Read without waiting: the shutdown must have finished the write before it returned.
  const std::string saved = sandbox.read("data/jobs.json");
  EXPECT_NE(saved.find("example.com/second"), std::string::npos) << saved;
}

}  // namespace
