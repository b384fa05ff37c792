#include <gtest/gtest.h>

#include <fstream>

#include "app/app.h"
#include "app/harness.h"
#include "raw_client.h"
#include "shell/recording_shell.h"
#include "support/sandbox.h"

namespace {

namespace json = util::json;
using bridgetest::Client;

// The bridge as the setup step starts it, over the real core.
class AppBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opt = apptest::sandbox_options(sandbox);
    // These tests post bodies of several MiB; under a sanitizer on a busy
    // machine reading one can take longer than the bridge's own deadline,
    // which its socket tests cover.
    opt.bridge_limits.read_deadline = std::chrono::minutes(2);
    opt.bridge_limits.head_deadline = std::chrono::minutes(2);
    app = std::make_shared<app::App>(shell, opt);
    auto r = app::setup_app(*app, {"zorv", "--minimized"});
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(app->state()->bridge_port);
    port = *app->state()->bridge_port;
  }
  void TearDown() override { app->shutdown(); }

  std::string post_add(const std::string& body, const std::string& extra = "") {
    return "POST /add HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
           "\r\nX-Zorv-Client: 1\r\nOrigin: chrome-extension://abc\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  testsupport::Sandbox sandbox{true};
  std::shared_ptr<shell::RecordingShell> shell = std::make_shared<shell::RecordingShell>();
  std::shared_ptr<app::App> app;
  std::uint16_t port = 0;
};

TEST_F(AppBridgeTest, HandOverReachesThePageThroughThePendingList) {
  auto state = apptest::call(*app, "get_state");
  ASSERT_TRUE(state.ok);
  EXPECT_EQ((*json::parse(state.text))["bridgePort"], port);

  Client c(port);
  c.send(post_add(R"({"url":"https://v.example/1","title":"One",
                      "cookies":[{"domain":"v.example","name":"a","value":"b"}]})",
                  "X-Zorv-Browser: Vivaldi\r\n"));
  auto r = c.read();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(shell->visible());
  EXPECT_EQ(shell->events_named("external-add").size(), 1u);
  ASSERT_EQ(shell->events_named("extension-seen").size(), 1u);
  EXPECT_EQ(shell->events_named("extension-seen")[0].payload,
            R"({"id":"vivaldi","name":"Vivaldi"})");

  auto pending = apptest::call(*app, "take_pending");
  ASSERT_TRUE(pending.ok);
  auto items = *json::parse(pending.text);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["title"], "One");
  const auto ref = items[0]["cookieRef"].get<std::string>();
  EXPECT_EQ(*app->state()->engine->cookie_lookup(ref),
            "# Netscape HTTP Cookie File\n.v.example\tTRUE\t/\tFALSE\t0\ta\tb\n");
  EXPECT_GT(app->state()->seen->last_seen("vivaldi"), 0);
}

// The process's resident memory in KiB, from /proc.
long resident_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// A local client may post bodies near the 8 MiB cap again and again: an
// entry that large is not kept, so what waits for the page stays small (the
// review measured 1.6 GB after 26 such posts).
TEST_F(AppBridgeTest, LargeHandOversDoNotAccumulate) {
  // Near the cap where the memory is measured; in a sanitizer build, which
  // reads each post ten times slower, 1 MiB still shows a kept entry in what
  // waits for the page.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const std::string big(1024 * 1024, 'x');
#else
  const std::string big(6 * 1024 * 1024, 'x');
#endif
  const std::string body =
      R"({"url":"https://a.example/v","media":[{"url":"https://a.example/v.mp4","x":")" + big +
      R"("},{"url":"https://a.example/w.mp4"}]})";
  const long before = resident_kib();
  for (int i = 0; i < 26; ++i) {
    Client c(port);
    c.send(post_add(body));
    auto r = c.read(std::chrono::minutes(2));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  auto pending = apptest::call(*app, "take_pending");
  ASSERT_TRUE(pending.ok);
  EXPECT_LT(pending.text.size(), 64u * 1024);
  auto items = *json::parse(pending.text);
  ASSERT_EQ(items.size(), 21u);
  ASSERT_EQ(items[0]["media"].size(), 1u);
  EXPECT_EQ(items[0]["media"][0]["url"], "https://a.example/w.mp4");
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's quarantine keeps freed memory
  EXPECT_LT(resident_kib() - before, 128 * 1024);
#else
  (void)before;
#endif
}

TEST_F(AppBridgeTest, QuitStopsTheBridge) {
  Client idle(port);
  ASSERT_TRUE(idle.connected());
  app->shutdown();
  EXPECT_TRUE(idle.closed_within(std::chrono::seconds(2)));
  EXPECT_FALSE(Client(port).connected());
}

TEST(AppBridgeNoPort, NoBindablePortMeansNoBridgeAndNullPort) {
  testsupport::Sandbox sandbox{true};
  auto shell = std::make_shared<shell::RecordingShell>();
  auto holder = bridge::Bridge::bind({0});
  ASSERT_TRUE(holder);
  auto opt = apptest::sandbox_options(sandbox);
  opt.bridge_ports = {holder->port()};
  auto app = std::make_shared<app::App>(shell, opt);
  ASSERT_TRUE(app::setup_app(*app, {"zorv", "--minimized"}).ok());
  EXPECT_FALSE(app->state()->bridge_port);
  auto state = apptest::call(*app, "get_state");
  EXPECT_TRUE((*json::parse(state.text))["bridgePort"].is_null());
  app->shutdown();
}

}  // namespace
