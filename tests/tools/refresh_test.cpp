/*
 * Drives the background refresh loop with real Tools and a local manifest server, while a scaled
 * clock can squeeze hours into milliseconds. A test picks the offered and the recorded version,
 * starts the loop, and judges it by the shell events and by the clock readings stored at each
 * manifest request. The server's handler and the test share those readings under a mutex. Both
 * quit tests stop the tools first and the loop second.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "shell/recording_shell.h"
#include "support/fixture_server.h"
#include "support/sandbox.h"
#include "support/scaled_clock.h"
#include "tools/refresh.h"
#include "tools/tools.h"
#include "zip_maker.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FixtureServer;
using testsupport::Sandbox;

using testsupport::ScaledClock;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A tools folder with a manifest server that offers ffmpeg `version`, and
// the loop clock reading of every manifest request.
struct Rig {
  Sandbox box;
  fs::path bin = box.path("bin");
  FixtureServer server;
  std::shared_ptr<shell::RecordingShell> shell = std::make_shared<shell::RecordingShell>();
  std::shared_ptr<ScaledClock> clock;
  std::shared_ptr<tools::Tools> tools;
  std::mutex mu;
  std::vector<double> requested_at;

  explicit Rig(double factor) : clock(std::make_shared<ScaledClock>(factor)) {
    tools::Config config;
    config.update_server = "https://127.0.0.1:1";
    config.manifest_env = server.url("/m.json");
    config.warm_up_limit = 5s;
    tools = std::make_shared<tools::Tools>(bin, "ZORV-Video-Downloader/1.0.0", config);
  }
  // The body runs before members are destroyed, so the tools stop while the server, the mutex and
  // the list its handler fills still exist.
  ~Rig() { tools->stop(); }

  // Hash and size are computed from the very bytes the server hands out, so the manifest entry
  // matches the download. The server gets those bytes, not a path, so tmp is needed only during
  // this call.
  void offer_ffmpeg(const std::string& version) {
    Sandbox tmp;
    toolstest::make_zip(tmp.path("f.zip"),
                        {{"ffmpeg", toolstest::version_script(version), 0100755}});
    const std::string zip = read(tmp.path("f.zip"));
    server.answer("/f.zip", 200, zip);
    const std::string manifest = R"({"tools":[{"id":"ffmpeg","version":")" + version +
                                 R"(","url":")" + server.url("/f.zip") + R"(","sha256":")" +
                                 toolstest::sha256_hex(zip) + R"(","size":)" +
                                 std::to_string(zip.size()) + R"(,"files":["ffmpeg"]}]})";
    testsupport::Route r;
    // The manifest is captured by value because the handler outlives this call. It runs on a
    // server thread, hence the lock.
    r.handler = [this, manifest](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard lock(mu);
        requested_at.push_back(clock->seconds());
      }
      res.set_content(manifest, "application/json");
    };
    server.route("/m.json", r);
  }

  // Every tool present; ffmpeg recorded at `ffmpeg_version`.
  void make_ready(const std::string& ffmpeg_version) {
    for (const char* name : {"ffmpeg", "ffprobe", "deno", "yt-dlp"})
      box.write("bin/" + std::string(name), toolstest::version_script("0"));
    box.write("bin/tools.json", R"({"ffmpeg":")" + ffmpeg_version + R"("})");
  }

  std::vector<double> requests() {
    std::lock_guard lock(mu);
    return requested_at;
  }
};

TEST(ToolsRefresh, NewVersionIsAnnouncedOnceAndLaterPassesStayQuiet) {
  // 6 hours pass in about 0.2 s.
  Rig rig(100000);
  rig.make_ready("1.0");
  rig.offer_ffmpeg("2.0");
  tools::ToolsRefresh refresh(rig.shell, rig.tools, {}, rig.clock);
  rig.clock->restart();
  refresh.start();
  ASSERT_TRUE(rig.shell->wait_for_event("tools-updated", 1, 10000));
  // Two more passes find nothing to do.
  ASSERT_TRUE(testsupport::wait_for([&] { return rig.requests().size() >= 3; }));
  refresh.stop();
  const auto updated = rig.shell->events_named("tools-updated");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].payload, R"(["ffmpeg"])");
  EXPECT_EQ(rig.tools->installed().at("ffmpeg"), "2.0");
  EXPECT_EQ(read(rig.bin / "ffmpeg"), toolstest::version_script("2.0"));
  const auto at = rig.requests();
  // Lower bounds only: a busy machine may delay a pass, but none may come early. The first is due
  // after 20 clock seconds, the next 6 * 3600 = 21600 later.
  EXPECT_GE(at[0], 20.0);
  EXPECT_GE(at[1] - at[0], 21600.0);
}

TEST(ToolsRefresh, NotReadyAtTheFirstPassWaitsForTheNextMark) {
  // 20 s pass in 1 ms, 6 hours in about 1.1 s.
  Rig rig(20000);
  rig.offer_ffmpeg("2.0");
  tools::ToolsRefresh refresh(rig.shell, rig.tools, {}, rig.clock);
  rig.clock->restart();
  refresh.start();
  // Once the first pass is over (the loop waits for the next mark), first-run
  // setup completes.
  ASSERT_TRUE(testsupport::wait_for([&] { return rig.clock->longest_wait() > 1h; }));
  // The opening wait is 20 s and the one between passes 6 h, so a wait above 1 h proves that the
  // first pass has ended. With tools missing, it never asked the server.
  EXPECT_TRUE(rig.requests().empty());
  // The recorded version equals the offered one, so the second pass requests the manifest but has
  // nothing to announce. It is due at 20 + 21600 = 21620.
  rig.make_ready("2.0");
  ASSERT_TRUE(testsupport::wait_for([&] { return !rig.requests().empty(); }));
  refresh.stop();
  EXPECT_GE(rig.requests().front(), 21620.0);
  EXPECT_TRUE(rig.shell->events_named("tools-updated").empty());
}

TEST(ToolsRefresh, QuitDuringAWaitIsJoinedAtOnce) {
  Rig rig(1);
  rig.make_ready("1.0");
  // No clock is passed, so the loop runs on its default one, and the 50 ms sleep ends inside the
  // opening wait.
  auto refresh = std::make_unique<tools::ToolsRefresh>(rig.shell, rig.tools);
  refresh->start();
  std::this_thread::sleep_for(50ms);
  const auto t0 = std::chrono::steady_clock::now();
  rig.tools->stop();
  refresh->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(rig.requests().empty());
  // Stopping twice, and destroying afterwards, are harmless.
  refresh->stop();
  refresh.reset();
}

TEST(ToolsRefresh, QuitDuringAStalledPassIsJoinedAtOnce) {
  Rig rig(100000);
  rig.make_ready("1.0");
  rig.offer_ffmpeg("2.0");
  testsupport::Route stalled;
  stalled.body = std::string(4096, 'x');
  stalled.stall_after = 100;
  // Set after offer_ffmpeg(), so it replaces the zip but leaves the manifest valid: the pass gets
  // as far as the download and hangs there.
  rig.server.route("/f.zip", stalled);
  tools::ToolsRefresh refresh(rig.shell, rig.tools, {}, rig.clock);
  rig.clock->restart();
  refresh.start();
  ASSERT_TRUE(rig.shell->wait_for_event("tools", 1, 10000));
  const auto t0 = std::chrono::steady_clock::now();
  rig.tools->stop();
  refresh.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(rig.shell->events_named("tools-updated").empty());
}

}  // namespace
