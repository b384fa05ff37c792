#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/running.h"
#include "engine/temp.h"
#include "shell/recording_shell.h"
#include "support/sandbox.h"
#include "support/state_access.h"

namespace enginetest {

namespace fs = std::filesystem;
using engine::Engine;
using engine::Job;
using engine::NewJob;
using engine::Status;
using engine::StopFlag;

// A stand-in for job execution that holds every started job until the test
// lets it finish (or a stop request arrives). It ends a run in the same two
// steps as the real finish: "Saving…" while the run still holds its entry,
// then the outcome through the entry, where a stop request that came in
// between decides.
class GateRunner {
 public:
  Engine::Runner runner() {
    return [this](std::shared_ptr<Engine> e, Job job, StopFlag stop) { run(e, job, stop); };
  }

  void finish(const std::string& id) {
    std::lock_guard l(mu_);
    released_.insert(id);
  }
  void finish_all_from_now_on() { auto_finish_ = true; }
  // Runs keep going after a stop request until finished (a slow tool).
  void ignore_stops() { ignore_stops_ = true; }
  // Finishing runs wait in "Saving…" until let go (a slow move).
  void hold_saving(bool on) { hold_saving_ = on; }
  std::vector<std::string> saving() const {
    std::lock_guard l(mu_);
    return {saving_.begin(), saving_.end()};
  }
  void let_save(const std::string& id) {
    std::lock_guard l(mu_);
    saved_.insert(id);
  }

  std::vector<std::string> started() const {
    std::lock_guard l(mu_);
    return started_;
  }
  int live() const { return live_.load(); }
  // Whether any run started while more slots were in use than the limit.
  bool over_limit() const { return over_limit_.load(); }
  void set_limit(std::size_t n) { limit_ = n; }

  bool wait_started(std::size_t n) const {
    return testsupport::wait_for([&] { return started().size() >= n; });
  }
  bool wait_no_live() const {
    return testsupport::wait_for([&] { return live_.load() == 0; });
  }

 private:
  void run(const std::shared_ptr<Engine>& e, const Job& job, const StopFlag& stop) {
    ++live_;
    engine::RunningEntry run(e, job.id, stop);
    std::size_t in_use =
        engine::StateAccess::with_state(*e, [](engine::State& s) { return s.running.size(); });
    if (limit_ && in_use > limit_) over_limit_ = true;
    {
      std::lock_guard l(mu_);
      started_.push_back(job.id);
    }
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (auto_finish_ || released_.contains(job.id)) break;
      }
      if (!ignore_stops_ && stop->load() != engine::kRunOn) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    end(*e, run, job);
    e->save_jobs();
    e->schedule();
    --live_;
  }

  void end(Engine& e, engine::RunningEntry& run, const Job& job) {
    if (run.stopped()) {
      run.end({});
      return;
    }
    if (auto c = e.change_job(job.id, [](Job& j) {
          j.status = Status::processing;
          j.stage = "Saving\u2026";
        }))
      e.emit_job(*c);
    if (hold_saving_) {
      {
        std::lock_guard l(mu_);
        saving_.insert(job.id);
      }
      for (;;) {
        {
          std::lock_guard l(mu_);
          if (auto_finish_ || saved_.contains(job.id)) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    run.end({engine::Outcome::Kind::saved, "", 0});
  }

  mutable std::mutex mu_;
  std::vector<std::string> started_;
  std::set<std::string> released_;
  std::set<std::string> saving_;
  std::set<std::string> saved_;
  std::atomic<bool> hold_saving_{false};
  std::atomic<bool> auto_finish_{false};
  std::atomic<bool> ignore_stops_{false};
  std::atomic<int> live_{0};
  std::atomic<bool> over_limit_{false};
  std::atomic<std::size_t> limit_{0};
};

inline engine::Settings limit(std::uint32_t n, std::string after_done = "") {
  engine::Settings s;
  s.maxConcurrent = n;
  s.afterDone = std::move(after_done);
  return s;
}

class EngineTest : public ::testing::Test {
 protected:
  void TearDown() override {
    gate.finish_all_from_now_on();
    EXPECT_TRUE(gate.wait_no_live());
  }

  std::shared_ptr<Engine> make(engine::Settings s = {}) {
    if (s.downloadDir.empty()) s.downloadDir = sb.path("dl").string();
    return Engine::create(shell, data / "bin", data, s, data / "settings.json",
                          [this] { return clock_ms.fetch_add(clock_tick); });
  }
  std::shared_ptr<Engine> make_running(engine::Settings s = {}) {
    auto e = make(std::move(s));
    e->set_runner(gate.runner());
    e->set_show_main([this] { shell->show_window(); });
    return e;
  }

  static NewJob link(std::string url) {
    NewJob n;
    n.url = std::move(url);
    n.kind = "video";
    n.quality = "1080";
    n.format = "mp4";
    return n;
  }

  std::string add_one(Engine& e, std::string url = "https://example.com/v") {
    auto r = e.add({link(std::move(url))});
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r->at(0) : std::string();
  }

  Status status_of(Engine& e, const std::string& id) { return e.job(id).value().status; }

  bool wait_status(Engine& e, const std::string& id, Status want) {
    return testsupport::wait_for([&] {
      auto j = e.job(id);
      return j && j->status == want;
    });
  }

  testsupport::Sandbox sb;
  std::shared_ptr<shell::RecordingShell> shell = std::make_shared<shell::RecordingShell>();
  fs::path data = sb.path("data");
  std::atomic<std::int64_t> clock_ms{1'700'000'000'000};
  // How far the clock moves at each reading: a slow machine's clock.
  std::int64_t clock_tick = 0;
  GateRunner gate;
};

}  // namespace enginetest
