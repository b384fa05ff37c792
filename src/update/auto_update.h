#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "update/signals.h"
#include "update/updater.h"
#include "util/clock.h"
#include "util/loop.h"

namespace update {

// The automatic update loop: 5 s after start and then at most every 1,800 s
// of awake time (or soon after the main window was brought up, but never
// within 120 s of the last check) it checks for a newer build, downloads it
// silently, waits while jobs are active or an after-done action is about
// to act (20 s steps, at most 7,200 s), installs it and restarts, reporting each phase as
// "auto-update". Its thread is owned: stop() ends a transfer in flight, wakes every wait and joins.
class AutoUpdate {
 public:
  // `config` is called at every check for the updater's settings; its stop
  // token is replaced by the loop's own.
  AutoUpdate(std::function<Config()> config, Host host,
             std::shared_ptr<const util::LoopClock> clock = util::system_loop_clock(),
             Notifier& wake = UPDATE_NOTIFY(), std::atomic<bool>& poke = UPDATE_POKE);
  ~AutoUpdate();
  AutoUpdate(const AutoUpdate&) = delete;
  AutoUpdate& operator=(const AutoUpdate&) = delete;

  // Starts the thread; does nothing once stopped or when already started.
  void start();
  // Idempotent; never waits for a transfer.
  void stop();
  // The stop alone, without waiting for the thread.
  void request_stop();

 private:
  void auto_update_loop();
  void pass();
  // False when stopped before the clock read `until`.
  bool sleep_until(std::chrono::nanoseconds until) { return loop_.sleep_until(until); }
  // Waits for `d` or a wake-up; false when stopped.
  bool sleep_or_wake(std::chrono::nanoseconds d);
  bool stopped() const { return loop_.stopped(); }
  void emit(std::string_view phase, std::string_view key, std::string_view value);

  std::function<Config()> config_;
  Host host_;
  util::LoopThread loop_;
  const util::LoopClock* clock_;
  Notifier& wake_;
  std::atomic<bool>& poke_;

  std::optional<std::chrono::nanoseconds> last_check_;
  // The install location was found unusable and said so: further passes
  // stay quiet until it is usable again, and download nothing meanwhile.
  bool location_reported_ = false;
  // Set once a restart was made (a test's stand-in returns): no more passes.
  bool restarted_ = false;
  // Offers (version and signature) whose build came whole and was refused:
  // a wrong or unrunnable build is reported once, not fetched again every
  // period.
  std::set<std::string> refused_;

  std::atomic<bool> started_{false};
};

}  // namespace update
