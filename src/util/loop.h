#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "util/clock.h"

namespace util {

// The owned thread of a long-period loop (tools refresh, update loop,
// channel checker): its body sleeps on the loop's clock between passes and
// ends once stopped. stop() sets the stop, wakes every sleep and joins; from
// the loop's own thread it lets the thread go instead.
class LoopThread {
 public:
  explicit LoopThread(std::shared_ptr<const LoopClock> clock = system_loop_clock())
      : clock_(std::move(clock)) {}
  ~LoopThread() { stop(); }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Runs `body` on the thread, with `clock` in place of the loop's own when
  // given; nothing once stopped or already started, or when no thread could
  // be made (false then).
  bool start(std::function<void()> body, std::shared_ptr<const LoopClock> clock = nullptr);
  // Sets the stop and wakes the sleep, without waiting for the thread.
  void request_stop();
  // request_stop(), then joins. Idempotent.
  void stop();
  bool stopped() const { return stop_.load(); }
  // The stop as a transfer or tool run takes it.
  const std::atomic<bool>& stop_flag() const { return stop_; }
  const LoopClock& clock() const { return *clock_; }

  // Waits until the clock reads `until`; false when stopped first.
  bool sleep_until(std::chrono::nanoseconds until);

 private:
  std::shared_ptr<const LoopClock> clock_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;  // under mu_
};

}  // namespace util
