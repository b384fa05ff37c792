/*
 * Calls the browser commands by name with JSON arguments and checks the answer or error text along
 * with the effects outside: the clipboard, the folders opened and the arguments the started
 * browsers received. A test sets up its browsers and the server's answer, then calls start(),
 * which builds the application around them. Two conditions steer most outcomes: whether a store
 * link is known for the browser, and whether the extension files are in the data folder.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/app.h"
#include "app/harness.h"
#include "shell/recording_shell.h"
#include "support/fake_tool.h"
#include "support/fixture_server.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
namespace json = util::json;
using testsupport::FixtureServer;

constexpr const char* kStores = "/downloads/info.json";

// The browser commands over the real core, with fake browsers in sandbox
// folders and the store-links document on a loopback https server.
class BrowserCommands : public ::testing::Test {
 protected:
  // libcurl counts repeated initializations, so doing this for each test is allowed.
  void SetUp() override { ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); }
  void TearDown() override {
    // `app` is still null if a test stops before start().
    if (app) app->shutdown();
  }

  // The resource files must be written before setup_app(), which copies them to data/extension.
  // With false that folder stays absent, and tests can add it later by hand.
  void start(bool with_extension = true) {
    if (with_extension) {
      sandbox.write("res/extension/manifest.json", "{\"name\":\"x\"}");
      sandbox.write("res/extension/background.js", "// x");
    }
    auto opt = apptest::sandbox_options(sandbox);
    opt.resource_dir = sandbox.path("res");
    opt.browser_dirs = std::vector<fs::path>{sys, user};
    // The store links come from the update server, so its address and certificate authority both
    // point at the fixture.
    opt.tools_config.update_server = server.base();
    opt.tools_config.ca_file = server.ca_file();
    app = std::make_shared<app::App>(shell, opt);
    ASSERT_TRUE(app::setup_app(*app, {"zorv", "--minimized"}).ok());
  }

  fs::path install(const fs::path& dir, const std::string& name) {
    return testsupport::install_fake_tool(dir, name, "out ok\n");
  }

  // Text that is not JSON yields a null value, so the checks that follow fail instead of the
  // helper crashing.
  json::Value ok(const std::string& name, const std::string& args = "{}") {
    auto a = apptest::call(*app, name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.text;
    auto v = json::parse(a.text);
    return v ? *v : json::Value();
  }
  std::string fails(const std::string& name, const std::string& args = "{}") {
    auto a = apptest::call(*app, name, args);
    EXPECT_FALSE(a.ok) << name << ": " << a.text;
    return a.text;
  }
  std::string data(const std::string& rel) { return sandbox.path("data/" + rel).string(); }

  // The order of these fields matters: the sandbox comes first because the folders below are made
  // from it, and `app` comes last so that it is destroyed before the server and the files it uses.
  testsupport::Sandbox sandbox{true};
  fs::path sys = sandbox.path("sys");
  fs::path user = sandbox.path("user");
  FixtureServer server{FixtureServer::Scheme::https};
  std::shared_ptr<shell::RecordingShell> shell = std::make_shared<shell::RecordingShell>();
  std::shared_ptr<app::App> app;
};

TEST_F(BrowserCommands, ListShowsInstalledBrowsersStoresAndTheFolder) {
  install(user, "google-chrome");
  install(sys, "microsoft-edge");
  install(sys, "vivaldi");
  server.answer(kStores, 200, R"({"stores":{"chrome":"https://store/c","edge":"http://store/e"}})");
  start();
  EXPECT_EQ(sandbox.read("data/extension/background.js"), "// x");  // copied at start

  auto list = ok("browser_list");
  EXPECT_EQ(list["extensionDir"], data("extension"));
  ASSERT_EQ(list["browsers"].size(), 3u);
  EXPECT_EQ(
      json::write(list["browsers"][0]),
      R"({"extUrl":"chrome://extensions/","id":"chrome","lastSeen":0,"name":"Google Chrome","path":")" +
          (user / "google-chrome").string() + R"(","storeUrl":"https://store/c"})");
  // Edge's own link is not https, so the Chrome store serves it too.
  EXPECT_EQ(list["browsers"][1]["storeUrl"], "https://store/c");
  // Table order again: chrome is first although it sits in the user's folder.
  EXPECT_EQ(list["browsers"][2]["id"], "vivaldi");

  // Cached for the rest of the run.
  ok("browser_list");
  // Two calls, one request.
  EXPECT_EQ(server.count(kStores), 1u);
}

TEST_F(BrowserCommands, FailedStoreFetchGivesNullsAndIsRetried) {
  install(sys, "brave-browser");
  server.answer(kStores, 500, "oops");
  start(false);
  auto list = ok("browser_list");
  // An unknown link is given as null.
  EXPECT_TRUE(list["browsers"][0]["storeUrl"].is_null());
  EXPECT_TRUE(list["extensionDir"].is_null());
  server.answer(kStores, 200, R"({"stores":{}})");
  ok("browser_list");
  ok("browser_list");  // an empty map is cached as well
  // The first call gets the 500 and keeps nothing, the second asks again and keeps the empty map,
  // and the third is served from memory: two requests for three calls.
  EXPECT_EQ(server.count(kStores), 2u);
}

TEST_F(BrowserCommands, AddOpensTheStorePageInThatBrowser) {
  install(sys, "microsoft-edge");
  install(sys, "opera");
  server.answer(kStores, 200,
                R"({"stores":{"chrome":"https://store/c","edge":"https://store/e"}})");
  start();
  // The request says "auto" and the answer says "store", so the caller learns which path was
  // taken.
  EXPECT_EQ(ok("add_to_browser", R"({"id":"edge","mode":"auto"})"),
            json::parse(R"({"mode":"store"})").value());
  // Opera has no link of its own here and falls back to the Chrome store.
  ok("add_to_browser", R"({"id":"opera","mode":"auto"})");
  // Both browsers run on their own after the commands return, so their records may take a moment
  // to appear.
  ASSERT_TRUE(testsupport::wait_for([&] {
    return testsupport::fake_tool_runs(sys, "microsoft-edge").size() == 1 &&
           testsupport::fake_tool_runs(sys, "opera").size() == 1;
  }));
  EXPECT_EQ(testsupport::fake_tool_runs(sys, "microsoft-edge")[0],
            std::vector<std::string>{"https://store/e"});
  EXPECT_EQ(testsupport::fake_tool_runs(sys, "opera")[0],
            std::vector<std::string>{"https://store/c"});
}

TEST_F(BrowserCommands, DeveloperPathCopiesThePageAndOpensANewWindow) {
  install(sys, "google-chrome");
  server.answer(kStores, 200, R"({"stores":{"chrome":"https://store/c"}})");
  start();
  // "dev" takes the developer path even with a store page; without a store
  // page every other mode does too.
  auto answer = ok("add_to_browser", R"({"id":"chrome","mode":"dev"})");
  // The page has no trailing slash, unlike extUrl in the list, and this exact text is what lands
  // on the clipboard.
  EXPECT_EQ(json::write(answer),
            R"({"dir":")" + data("extension") + R"(","mode":"dev","page":"chrome://extensions"})");
  EXPECT_EQ(shell->clipboard(), "chrome://extensions");
  ASSERT_TRUE(testsupport::wait_for(
      [&] { return testsupport::fake_tool_runs(sys, "google-chrome").size() == 1; }));
  // The page is not passed to the browser; it is handed over by the clipboard alone.
  EXPECT_EQ(testsupport::fake_tool_runs(sys, "google-chrome")[0],
            std::vector<std::string>{"--new-window"});
}

TEST_F(BrowserCommands, AddErrors) {
  install(sys, "vivaldi");
  // Without the execute bit the file still counts as an installed browser, so the failure comes at
  // the launch, with a different message from "not found".
  sandbox.write("sys/google-chrome", "not a program");  // exists, cannot start
  ::chmod(sandbox.path("sys/google-chrome").c_str(), 0644);
  // No store links are available, so "auto" ends on the developer path, which needs the extension
  // files.
  server.answer(kStores, 404, "{}");
  start(false);
  // One id is outside the table and the next is known but not installed; both get the same
  // message.
  EXPECT_EQ(fails("add_to_browser", R"({"id":"chromium","mode":"auto"})"),
            "That browser was not found on this computer.");
  EXPECT_EQ(fails("add_to_browser", R"({"id":"edge","mode":"auto"})"),
            "That browser was not found on this computer.");
  EXPECT_EQ(fails("add_to_browser", R"({"id":"vivaldi","mode":"auto"})"),
            "The extension files are missing. Please reinstall ZORV Video Downloader.");
  // An absent argument is refused, and the error must name it.
  EXPECT_NE(fails("add_to_browser", R"({"id":"vivaldi"})").find("mode"), std::string::npos);

  // Written while the application is running: the folder is looked at again for each command, not
  // only at start.
  sandbox.write("data/extension/manifest.json", "{}");
  sandbox.write("data/extension/background.js", "");
  std::string err = fails("add_to_browser", R"({"id":"chrome","mode":"dev"})");
  // Only the beginning is compared, as the rest is the reason for the failed start.
  EXPECT_EQ(err.rfind("Could not open Google Chrome: ", 0), 0u) << err;
}

TEST_F(BrowserCommands, CopyAndOpenTheExtensionFolder) {
  start(false);
  EXPECT_EQ(fails("copy_extension_path"), "The extension files are missing.");
  EXPECT_EQ(fails("open_extension_folder"), "The extension files are missing.");

  sandbox.write("data/extension/manifest.json", "{}");
  sandbox.write("data/extension/background.js", "");
  EXPECT_EQ(ok("copy_extension_path"), data("extension"));
  EXPECT_EQ(shell->clipboard(), data("extension"));
  // Success is answered with null, so the opened folder is checked through the recording shell.
  EXPECT_TRUE(ok("open_extension_folder").is_null());
  EXPECT_EQ(shell->opened().back(), data("extension"));
  // The shell's own error text must reach the caller unchanged.
  shell->set_open_error("No application knows this folder");
  EXPECT_EQ(fails("open_extension_folder"), "No application knows this folder");
}

}  // namespace
