#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <future>
#include <thread>

#include "app/app.h"
#include "engine/job.h"
#include "follow/follow.h"
#include "harness.h"
#include "shell/recording_shell.h"
#include "support/fake_tool.h"
#include "support/tools_sandbox.h"
#include "update/signals.h"
#include "update/update_support.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
namespace json = util::json;
using namespace std::chrono_literals;
using testsupport::FixtureServer;

const updatetest::KeyPair& keys() {
  static const auto* k = new updatetest::KeyPair();
  return *k;
}

// Loop time that never advances: keeps the automatic loop out of a test.
class FrozenClock final : public util::LoopClock {
 public:
  std::chrono::nanoseconds now() const override { return std::chrono::nanoseconds(0); }
  std::chrono::nanoseconds to_real(std::chrono::nanoseconds d) const override { return d; }
};

// Loop time 100 times faster than real time.
class FastClock final : public util::LoopClock {
 public:
  std::chrono::nanoseconds now() const override {
    return (std::chrono::steady_clock::now() - start_) * 100;
  }
  std::chrono::nanoseconds to_real(std::chrono::nanoseconds d) const override {
    return d / 100 + std::chrono::nanoseconds(1);
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class UpdateCommands : public ::testing::Test {
 protected:
  void start(std::shared_ptr<const util::LoopClock> clock = std::make_shared<FrozenClock>()) {
    app::AppOptions opt = apptest::sandbox_options(sandbox);
    opt.tools_config.update_server = server.base();
    opt.tools_config.ca_file = FixtureServer::ca_file();
    opt.updater_pubkey = keys().pubkey();
    opt.exe_path = exe;
    opt.update_clock = std::move(clock);
    opt.restart = [this](const fs::path& p) {
      std::lock_guard lock(mu);
      restarted.push_back(p);
      if (at_exec) at_exec();
      if (fail_restart)
        return util::Status(util::Err("The new version could not be started: (test)"));
      return util::Status();
    };
    app = std::make_shared<app::App>(shell, opt);
    auto r = app::setup_app(*app, {"zorv", "--minimized"});
    ASSERT_TRUE(r.ok()) << r.error();
  }
  void TearDown() override {
    if (app) app->shutdown();
  }
  apptest::Answer call(const std::string& name) { return apptest::call(*app, name); }

  // A job whose fake yt-dlp runs until it is killed.
  std::string running_job() {
    testsupport::install_fake_ytdlp(sandbox.path("data/bin"), "sleep 60000\n");
    auto added =
        call_with("add_downloads", R"({"items":[{"url":"https://v.example/1","kind":"video",)"
                                   R"("quality":"best","format":"mp4"}]})");
    EXPECT_TRUE(added.ok) << added.text;
    auto ids = json::parse(added.text);
    std::string id = (*ids)[0].get<std::string>();
    // "running" comes as the run is handed out, before its tool is up (under
    // a sanitizer, a second later): the job is running once the fake has.
    EXPECT_TRUE(testsupport::wait_for([&] {
      return testsupport::fake_tool_runs(sandbox.path("data/bin"), "yt-dlp").size() == 1;
    }));
    EXPECT_EQ(status(id), "running");
    return id;
  }
  apptest::Answer call_with(const std::string& name, const std::string& args) {
    return apptest::call(*app, name, args);
  }
  std::string status(const std::string& id) {
    auto job = app->state()->engine->job(id);
    return job ? std::string(engine::status_name(job->status)) : "";
  }
  // One followed channel, never checked, that has seen one video.
  void follow_a_channel() {
    sandbox.write("data/follows.json",
                  R"([{"id":"f1","url":"https://www.youtube.com/@chan","name":"Chan",)"
                  R"("kind":"video","seen":["old"],"added":1,"lastCheck":0,"lastNew":0,)"
                  R"("downloaded":0,"error":""}])");
  }
  std::size_t restarts() {
    std::lock_guard lock(mu);
    return restarted.size();
  }

  testsupport::Sandbox sandbox{true};
  FixtureServer server{FixtureServer::Scheme::https};
  fs::path exe = sandbox.write("opt/zorv/zorv", updatetest::build_script("1.0.18"));
  std::shared_ptr<shell::RecordingShell> shell = std::make_shared<shell::RecordingShell>();
  std::shared_ptr<app::App> app;
  std::mutex mu;
  std::vector<fs::path> restarted;
  bool fail_restart = false;  // under mu
  // Run where the new build would take over the process; under mu.
  std::function<void()> at_exec;
};

TEST_F(UpdateCommands, NoNewerBuildMeansNullAndTheLatestVersionText) {
  server.answer("/update/latest-linux.json", 200, updatetest::manifest(server, "1.0.18", "sig"));
  start();
  auto checked = call("check_app_update");
  ASSERT_TRUE(checked.ok) << checked.text;
  EXPECT_EQ(checked.text, "null");
  auto installed = call("install_app_update");
  ASSERT_FALSE(installed.ok);
  EXPECT_EQ(installed.text, "You already have the latest version.");
  EXPECT_TRUE(shell->events_named("update-progress").empty());

  server.answer("/update/latest-linux.json", 200,
                updatetest::manifest(server, "1.0.19", "sig", "Faster \\\"starts\\\""));
  checked = call("check_app_update");
  ASSERT_TRUE(checked.ok) << checked.text;
  EXPECT_EQ(checked.text, R"({"notes":"Faster \"starts\"","version":"1.0.19"})");

  server.answer("/update/latest-linux.json", 500, "");
  checked = call("check_app_update");
  ASSERT_FALSE(checked.ok);
  EXPECT_EQ(checked.text,
            "Could not check for updates: The update server answered with HTTP status 500.");
}

TEST_F(UpdateCommands, InstallReportsProgressStopsTheJobsSwapsAndRestarts) {
  const std::string build = updatetest::build_script("1.0.19") + std::string(200000, '#');
  updatetest::publish(server, keys(), "1.0.19", build);
  start();
  const std::string id = running_job();

  auto answer = call("install_app_update");
  ASSERT_TRUE(answer.ok) << answer.text;
  ASSERT_EQ(restarts(), 1u);
  EXPECT_EQ(restarted[0], fs::canonical(exe));
  EXPECT_EQ(testsupport::read_all(exe), build);

  const auto progress = shell->events_named("update-progress");
  ASSERT_GT(progress.size(), 1u);
  std::uint64_t last = 0;
  for (const auto& e : progress) {
    auto v = json::parse(e.payload);
    ASSERT_TRUE(v) << e.payload;
    EXPECT_EQ(v->begin().key(), "received");
    EXPECT_EQ((*v)["total"], build.size());
    EXPECT_GT((*v)["received"].get<std::uint64_t>(), last);
    last = (*v)["received"].get<std::uint64_t>();
  }
  EXPECT_EQ(last, build.size());

  EXPECT_EQ(sandbox.read("data/resume-after-update.json"), "[\"" + id + "\"]");
  EXPECT_EQ(status(id), "paused");
}

TEST_F(UpdateCommands, ABuildThatFailsItsSignatureStopsNothing) {
  const std::string build = updatetest::build_script("1.0.19");
  updatetest::publish(server, keys(), "1.0.19", build);
  server.answer("/build", 200, build + "echo extra\n");
  start();
  const std::string id = running_job();

  auto answer = call("install_app_update");
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "The update's signature does not match; it was not installed.");
  EXPECT_FALSE(shell->events_named("update-progress").empty());
  EXPECT_EQ(status(id), "running");
  EXPECT_FALSE(fs::exists(sandbox.path("data/resume-after-update.json")));
  EXPECT_EQ(testsupport::read_all(exe), updatetest::build_script("1.0.18"));
  EXPECT_EQ(restarts(), 0u);
}

TEST_F(UpdateCommands, UnusableProgramFileIsReportedBeforeTheDownload) {
  updatetest::publish(server, keys(), "1.0.19", updatetest::build_script("1.0.19"));
  exe = sandbox.path("opt/zorv/not-there");
  start();
  auto answer = call("install_app_update");
  ASSERT_FALSE(answer.ok);
  EXPECT_TRUE(answer.text.starts_with("Cannot find this program's file ")) << answer.text;
  EXPECT_EQ(server.count("/build"), 0u);
}

TEST_F(UpdateCommands, TheLoopStartsAtSetupAndInstallsThroughTheEngine) {
  const std::string build = updatetest::build_script("1.0.19");
  updatetest::publish(server, keys(), "1.0.19", build);
  start(std::make_shared<FastClock>());
  ASSERT_TRUE(testsupport::wait_for([&] { return restarts() == 1; }));
  std::vector<std::string> phases;
  for (const auto& e : shell->events_named("auto-update"))
    phases.push_back(e.payload);
  EXPECT_EQ(phases, (std::vector<std::string>{R"({"phase":"download","version":"1.0.19"})",
                                              R"({"phase":"install","version":"1.0.19"})"}));
  EXPECT_EQ(sandbox.read("data/resume-after-update.json"), "[]");
  EXPECT_EQ(testsupport::read_all(exe), build);
  // Quit joins the loop promptly.
  const auto begun = std::chrono::steady_clock::now();
  app->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
}

// The last download ends with "When done: sleep" set while a newer build is
// offered: the restart waits for the after-done countdown, so the action is
// not lost to it, and comes once the action is taken or called off.
TEST_F(UpdateCommands, TheLoopDoesNotRestartUnderAnAfterDoneCountdown) {
  server.answer("/update/latest-linux.json", 200, updatetest::manifest(server, "1.0.18", "sig"));
  start(std::make_shared<FastClock>());
  auto engine = app->state()->engine;
  auto s = engine->settings();
  s.afterDone = "sleep";
  engine->set_settings(s);
  testsupport::install_fake_ytdlp(sandbox.path("data/bin"), testsupport::fake_download_script());
  auto added =
      call_with("add_downloads", R"({"items":[{"url":"https://v.example/1","kind":"video",)"
                                 R"("quality":"best","format":"mp4"}]})");
  ASSERT_TRUE(added.ok) << added.text;
  ASSERT_TRUE(shell->wait_for_event("all-done", 1, 20000));

  // The build appears, and the window shown by all-done asks for a check.
  const std::string build = updatetest::build_script("1.0.19");
  updatetest::publish(server, keys(), "1.0.19", build);
  std::this_thread::sleep_for(1300ms);  // 130 s of loop time: a poke counts
  update::UPDATE_POKE = true;
  update::UPDATE_NOTIFY().notify_one();
  auto phases = [&] {
    std::vector<std::string> out;
    for (const auto& e : shell->events_named("auto-update"))
      out.push_back(e.payload);
    return out;
  };
  const std::string waiting = R"({"phase":"waiting","version":"1.0.19"})";
  ASSERT_TRUE(testsupport::wait_for([&] {
    auto p = phases();
    return std::count(p.begin(), p.end(), waiting) >= 3;
  }));
  EXPECT_EQ(restarts(), 0u);

  // Called off (as Cancel does): the update goes ahead.
  s = engine->settings();
  s.afterDone.clear();
  engine->set_settings(s);
  ASSERT_TRUE(testsupport::wait_for([&] { return restarts() == 1; }));
  EXPECT_EQ(phases().back(), R"({"phase":"install","version":"1.0.19"})");
  EXPECT_EQ(shell->events_named("all-done").size(), 1u);
}

// A restart that fails leaves a working program: the paused job runs again,
// the tools manager still installs, a new download completes, a channel is
// read, and the retry that works lists the job for the next start.
TEST_F(UpdateCommands, AFailedRestartGoesBackToWork) {
  const std::string build = updatetest::build_script("1.0.19");
  updatetest::publish(server, keys(), "1.0.19", build);
  server.answer("/tools/manifest-linux.json", 200, R"({"tools":[]})");
  {
    std::lock_guard lock(mu);
    fail_restart = true;
  }
  follow_a_channel();
  start();
  const std::string id = running_job();
  // The channel lists nothing new, the first job's runs sleep on and the
  // second link downloads. One script for all, put in place whole, so a run
  // that starts while it is written never reads another's part.
  sandbox.write("data/bin/yt-dlp.script.new",
                "when --flat-playlist\nout " +
                    testsupport::script_escape(R"({"channel":"Chan","entries":[]})", false) +
                    "\nexit 0\nend\nunless https://v.example/2\nsleep 60000\nend\n" +
                    testsupport::fake_download_script());
  fs::rename(sandbox.path("data/bin/yt-dlp.script.new"), sandbox.path("data/bin/yt-dlp.script"));

  auto failed = call("install_app_update");
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "The new version could not be started: (test)");
  EXPECT_TRUE(testsupport::wait_for([&] { return status(id) == "running"; }));
  EXPECT_FALSE(fs::exists(sandbox.path("data/resume-after-update.json")));

  auto tools = call("setup_tools");
  EXPECT_TRUE(tools.ok) << tools.text;
  // The resumed job's tool is up (and sleeps on); the next run of the fake
  // downloads and ends.
  ASSERT_TRUE(testsupport::wait_for(
      [&] { return testsupport::fake_tool_runs(sandbox.path("data/bin"), "yt-dlp").size() == 2; }));
  auto added =
      call_with("add_downloads", R"({"items":[{"url":"https://v.example/2","kind":"video",)"
                                 R"("quality":"best","format":"mp4"}]})");
  ASSERT_TRUE(added.ok) << added.text;
  const std::string second = (*json::parse(added.text))[0].get<std::string>();
  EXPECT_TRUE(testsupport::wait_for([&] { return status(second) == "done"; }, 20s))
      << status(second);
  // The update's stop on the tool runs outside the jobs is lifted.
  auto checked = call("follow_check");
  ASSERT_TRUE(checked.ok) << checked.text;
  const auto follows = app->state()->follows->list();
  ASSERT_EQ(follows.size(), 1u);
  EXPECT_GT(follows[0].lastCheck, 0);
  EXPECT_EQ(follows[0].error, "");

  {
    std::lock_guard lock(mu);
    fail_restart = false;
  }
  auto retried = call("install_app_update");
  ASSERT_TRUE(retried.ok) << retried.text;
  EXPECT_EQ(sandbox.read("data/resume-after-update.json"), "[\"" + id + "\"]");
}

// An update that lands while a channel is being read: the listing's tool is
// gone when the new build takes over, neither running on unowned nor left as
// the new program's zombie, and the cut listing says nothing about the
// channel.
TEST_F(UpdateCommands, TheRestartEndsAChannelListingInFlight) {
  updatetest::publish(server, keys(), "1.0.19", updatetest::build_script("1.0.19"));
  follow_a_channel();
  const fs::path pidfile = sandbox.path("listing.pid");
  testsupport::install_fake_ytdlp(
      sandbox.path("data/bin"),
      "when --flat-playlist\npidfile " + pidfile.string() + "\nsleep 60000\nend\n");
  // Whether a process is left: a zombie counts, as kill(pid, 0) reaches one.
  auto left = [](pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; };
  pid_t listing = 0;
  std::optional<bool> left_at_exec;
  {
    std::lock_guard lock(mu);
    at_exec = [&] { left_at_exec = left(listing); };
  }
  start();

  auto check = std::async(std::launch::async, [&] { return call("follow_check"); });
  ASSERT_TRUE(testsupport::wait_for([&] {
    std::ifstream in(pidfile);
    return in >> listing && listing > 0;
  }));
  auto installed = call("install_app_update");
  ASSERT_TRUE(installed.ok) << installed.text;
  ASSERT_EQ(restarts(), 1u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(left_at_exec, false);
  }
  EXPECT_FALSE(left(listing));

  const auto checked = check.get();
  ASSERT_TRUE(checked.ok) << checked.text;
  EXPECT_EQ(checked.text, "0");
  const auto follows = app->state()->follows->list();
  ASSERT_EQ(follows.size(), 1u);
  EXPECT_EQ(follows[0].lastCheck, 0);
  EXPECT_EQ(follows[0].error, "");
  EXPECT_EQ(follows[0].seen, std::vector<std::string>{"old"});
}

// A staged build that a killed install left beside the program is gone after
// the next start; other files there stay.
TEST_F(UpdateCommands, AStagedBuildLeftByAKillIsRemovedAtStart) {
  const fs::path left = sandbox.write("opt/zorv/.zorv.update-AbC123", "half a build");
  const fs::path other = sandbox.write("opt/zorv/.zorv.update-notes", "keep");
  start();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(exe));
}

}  // namespace
