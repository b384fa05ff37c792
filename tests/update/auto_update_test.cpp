#include "update/auto_update.h"

#include <gtest/gtest.h>

#include "support/scaled_clock.h"
#include "update_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FixtureServer;
using testsupport::Sandbox;
using updatetest::KeyPair;

const KeyPair& keys() {
  static const KeyPair* k = new KeyPair();
  return *k;
}

using testsupport::ScaledClock;

struct Event {
  double at;
  std::string payload;
};

// A loop over an https update server, a program file in a sandbox, a
// private notifier and poke, and a clock `factor` times faster than real.
struct Rig {
  Sandbox box;
  FixtureServer server{FixtureServer::Scheme::https};
  fs::path exe = box.write("opt/zorv/zorv", updatetest::build_script("1.0.18"));
  std::shared_ptr<ScaledClock> clock;
  update::Notifier wake;
  std::atomic<bool> poke{false};
  std::function<bool()> busy = [] { return false; };

  mutable std::mutex mu;
  std::vector<Event> events;
  std::vector<double> checks;
  int prepared = 0;
  std::vector<fs::path> restarted;
  std::unique_ptr<update::AutoUpdate> loop;

  explicit Rig(double factor) : clock(std::make_shared<ScaledClock>(factor)) {
    fs::permissions(exe, fs::perms(0755));
  }
  ~Rig() {
    if (loop) loop->stop();
  }

  // The document at every check (its clock reading recorded).
  void serve(int status, std::string body) {
    testsupport::Route r;
    r.handler = [this, status, body](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard lock(mu);
        checks.push_back(clock->seconds());
      }
      res.status = status;
      res.set_content(body, "application/json");
    };
    server.route("/update/latest-linux.json", r);
  }
  void offer(const std::string& version, const std::string& build) {
    serve(200, updatetest::manifest(server, version, keys().sign(build)));
    server.answer("/build", 200, build);
  }

  void start() {
    update::Host host;
    host.emit = [this](std::string_view name, std::string payload) {
      std::lock_guard lock(mu);
      EXPECT_EQ(name, "auto-update");
      events.push_back({clock->seconds(), std::move(payload)});
    };
    host.busy = [this] { return busy(); };
    host.prepare = [this] {
      std::lock_guard lock(mu);
      ++prepared;
    };
    host.restart = [this](const fs::path& p) {
      std::lock_guard lock(mu);
      restarted.push_back(p);
      return util::Status();
    };
    auto config = [this] {
      update::Config c;
      c.update_server = server.base();
      c.ca_file = FixtureServer::ca_file();
      c.pubkey = keys().pubkey();
      c.version = "1.0.18";
      c.exe = exe;
      return c;
    };
    loop = std::make_unique<update::AutoUpdate>(config, host, clock, wake, poke);
    loop->start();
  }

  std::vector<Event> log() const {
    std::lock_guard lock(mu);
    return events;
  }
  std::vector<std::string> payloads() const {
    std::vector<std::string> out;
    for (const auto& e : log())
      out.push_back(e.payload);
    return out;
  }
  std::vector<double> check_times() const {
    std::lock_guard lock(mu);
    return checks;
  }
  bool restarted_once() const {
    std::lock_guard lock(mu);
    return restarted.size() == 1;
  }
};

TEST(AutoUpdate, NewBuildAtStartIsInstalledWithoutWaiting) {
  Rig rig(100);
  const std::string build = updatetest::build_script("1.0.19");
  rig.offer("1.0.19", build);
  rig.start();
  ASSERT_TRUE(testsupport::wait_for([&] { return rig.restarted_once(); }));
  EXPECT_EQ(rig.payloads(),
            (std::vector<std::string>{R"({"phase":"download","version":"1.0.19"})",
                                      R"({"phase":"install","version":"1.0.19"})"}));
  const auto checks = rig.check_times();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_GE(checks[0], 5.0);
  EXPECT_EQ(rig.prepared, 1);
  EXPECT_EQ(rig.restarted[0], fs::canonical(rig.exe));
  EXPECT_EQ(testsupport::read_all(rig.exe), build);
  // A restart that came back ends the loop: even a poke makes no check.
  rig.clock->sleep_until(checks[0] + 125);
  rig.poke = true;
  rig.wake.notify_one();
  rig.clock->sleep_until(checks[0] + 160);
  EXPECT_EQ(rig.check_times().size(), 1u);
  EXPECT_TRUE(rig.poke.load());
}

// A document bumped before its build: the build says 1.0.18 under 1.0.19.
// It is refused once, nothing is stopped or replaced, and later checks do
// not fetch it again; a real 1.0.19 under the same number is installed.
TEST(AutoUpdate, ARefusedBuildIsSaidOnceAndNotFetchedAgain) {
  Rig rig(500);
  rig.offer("1.0.19", updatetest::build_script("1.0.18"));
  rig.start();
  ASSERT_TRUE(testsupport::wait_for([&] { return rig.check_times().size() >= 3; }, 60s));
  EXPECT_EQ(rig.server.count("/build"), 1u);
  EXPECT_EQ(
      rig.payloads(),
      (std::vector<std::string>{
          R"({"phase":"download","version":"1.0.19"})",
          R"({"error":"The update server offered version 1.0.19, but its build is version 1.0.18; it was not installed.","phase":"error"})"}));
  EXPECT_EQ(rig.prepared, 0);
  EXPECT_TRUE(rig.restarted.empty());
  EXPECT_EQ(testsupport::read_all(rig.exe), updatetest::build_script("1.0.18"));

  rig.offer("1.0.19", updatetest::build_script("1.0.19"));
  ASSERT_TRUE(testsupport::wait_for([&] { return rig.restarted_once(); }, 60s));
  EXPECT_EQ(testsupport::read_all(rig.exe), updatetest::build_script("1.0.19"));
}

TEST(AutoUpdate, WaitsWhileJobsRunThenInstalls) {
  Rig rig(100);
  rig.offer("1.0.19", updatetest::build_script("1.0.19"));
  std::optional<double> first_busy;
  // Jobs run for 70 s after the download.
  rig.busy = [&] {
    const double now = rig.clock->seconds();
    if (!first_busy) first_busy = now;
    return now - *first_busy < 70;
  };
  rig.start();
  ASSERT_TRUE(testsupport::wait_for([&] { return rig.restarted_once(); }));
  const auto log = rig.log();
  std::vector<double> waits;
  for (const auto& e : log)
    if (e.payload == R"({"phase":"waiting","version":"1.0.19"})") waits.push_back(e.at);
  // 20 s steps through the 70 s: four waits, or fewer when a loaded
  // machine wakes the scaled clock's sleeps late.
  ASSERT_GE(waits.size(), 2u);
  ASSERT_LE(waits.size(), 4u);
  for (std::size_t i = 1; i < waits.size(); ++i)
    EXPECT_GE(waits[i] - waits[i - 1], 20.0);
  EXPECT_EQ(log.front().payload, R"({"phase":"download","version":"1.0.19"})");
  EXPECT_EQ(log.back().payload, R"({"phase":"install","version":"1.0.19"})");
  EXPECT_GE(log.back().at - *first_busy, 70.0);
}

TEST(AutoUpdate, GivesUpWaitingAfterTwoHours) {
  Rig rig(2000);
  rig.offer("1.0.19", updatetest::build_script("1.0.19"));
  std::atomic<bool> forever{true};
  rig.busy = [&] { return forever.load(); };
  rig.start();
  ASSERT_TRUE(testsupport::wait_for([&] { return rig.restarted_once(); }));
  const auto log = rig.log();
  ASSERT_GE(log.size(), 3u);
  const double t0 = log[1].at;
  std::size_t waiting = 0;
  for (std::size_t i = 1; i + 1 < log.size(); ++i) {
    EXPECT_EQ(log[i].payload, R"({"phase":"waiting","version":"1.0.19"})");
    ++waiting;
  }
  EXPECT_LE(waiting, 360u);
  EXPECT_GE(waiting, 20u);  // steps, not one long wait; a busy machine makes fewer
  EXPECT_EQ(log.back().payload, R"({"phase":"install","version":"1.0.19"})");
  EXPECT_GE(log.back().at - t0, 7200.0 - 20.0);
  EXPECT_EQ(rig.prepared, 1);
}

TEST(AutoUpdate, PokeCountsOnlyTwoMinutesAfterACheck) {
  // At 20 x, the loop may see the first poke 3 s late and still take it as
  // shown within two minutes, as a starved sanitizer build needs.
  Rig rig(20);
  rig.serve(200, updatetest::manifest(rig.server, "1.0.18", "sig"));
  rig.start();
  ASSERT_TRUE(testsupport::wait_for([&] { return rig.check_times().size() == 1; }));
  const double first = rig.check_times()[0];
  EXPECT_GE(first, 5.0);

  // Shown 60 s after the check: consumed, no check.
  rig.clock->sleep_until(first + 60);
  rig.poke = true;
  rig.wake.notify_one();
  rig.clock->sleep_until(first + 175);
  EXPECT_EQ(rig.check_times().size(), 1u);
  EXPECT_FALSE(rig.poke.load()) << "the poke was not consumed";

  // Shown 3 minutes after: a check at once.
  rig.clock->sleep_until(first + 180);
  const double shown = rig.clock->seconds();
  rig.poke = true;
  rig.wake.notify_one();
  ASSERT_TRUE(testsupport::wait_for([&] { return rig.check_times().size() == 2; }, 5s));
  EXPECT_LT(rig.check_times()[1] - shown, 25.0);  // well before the next 30-second wake-up
  // No newer build: no event at all.
  EXPECT_TRUE(rig.log().empty());
}

TEST(AutoUpdate, UnreachableServerIsReportedOncePerPeriod) {
  Rig rig(500);
  rig.serve(503, "{}");
  rig.start();
  ASSERT_TRUE(testsupport::wait_for([&] { return rig.log().size() >= 4; }, 60s));
  rig.loop->stop();
  const auto checks = rig.check_times();
  const auto log = rig.payloads();
  // One report per check; a check that the stop cut short reports nothing.
  EXPECT_GE(checks.size(), log.size());
  EXPECT_LE(checks.size(), log.size() + 1);
  for (std::size_t i = 1; i < checks.size(); ++i) {
    // Measured where the request arrives, so a busy machine's latency (a
    // tenth of a second is 50 s here, and a loaded sanitizer build has shown
    // over half a second) blurs both ends; a loop that checked at every
    // 30-second wake-up, or skipped a period, still stands out.
    EXPECT_GT(checks[i] - checks[i - 1], 1000.0);
    EXPECT_LT(checks[i] - checks[i - 1], 1830.0 + 300.0);
  }
  EXPECT_EQ(
      log[0],
      R"({"error":"Could not check for updates: The update server answered with HTTP status 503.","phase":"error"})");
}

TEST(AutoUpdate, UnusableLocationIsSaidOnceAndNothingIsDownloaded) {
  Rig rig(20000);
  rig.offer("1.0.19", updatetest::build_script("1.0.19"));
  rig.exe = rig.box.path("opt/zorv/gone");
  rig.start();
  ASSERT_TRUE(testsupport::wait_for([&] { return rig.check_times().size() >= 3; }));
  rig.loop->stop();
  const auto log = rig.payloads();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find(R"("phase":"error")"), std::string::npos);
  EXPECT_EQ(rig.server.count("/build"), 0u);
}

TEST(AutoUpdate, StopEndsAStalledDownloadAndEveryWait) {
  {
    Rig rig(100);
    const std::string build = updatetest::build_script("1.0.19") + std::string(100000, '#');
    rig.offer("1.0.19", build);
    testsupport::Route stalled;
    stalled.body = build;
    stalled.stall_after = 1000;
    rig.server.route("/build", stalled);
    rig.start();
    ASSERT_TRUE(rig.server.count("/build") > 0 ||
                testsupport::wait_for([&] { return rig.server.count("/build") > 0; }));
    const auto begun = std::chrono::steady_clock::now();
    rig.loop->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
    EXPECT_EQ(rig.payloads(),
              (std::vector<std::string>{R"({"phase":"download","version":"1.0.19"})"}));
  }
  {
    // Real time: stopped during the first 5 s.
    Rig rig(1);
    update::Host host;
    update::AutoUpdate loop([] { return update::Config{}; }, host, util::system_loop_clock(),
                            rig.wake, rig.poke);
    loop.start();
    const auto begun = std::chrono::steady_clock::now();
    loop.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  }
}

}  // namespace
