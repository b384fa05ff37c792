/*
 * Runs one body on an owned thread whose sleeps end early on a stop. The mutex guards the thread
 * handle and orders the stop flag with the condition variable.
 */
#include "util/loop.h"

#include <system_error>

namespace util {

bool LoopThread::start(std::function<void()> body, std::shared_ptr<const LoopClock> clock) {
  std::lock_guard lock(mu_);
  // A stop is final, and a body that has returned still leaves the thread joinable, so start works
  // once.
  if (stop_ || thread_.joinable()) return false;
  if (clock) clock_ = std::move(clock);
  try {
    thread_ = std::thread([body = std::move(body)] {
      try {
        body();
      } catch (...) {
        // Nothing of a loop may end the program; the next start runs it again.
      }
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void LoopThread::request_stop() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex, so a sleeper cannot miss the wake-up between its test and its wait.
    stop_ = true;
  }
  cv_.notify_all();
}

void LoopThread::stop() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    // Taken out so that the join runs unlocked; sleep_until needs the mutex to finish.
    thread = std::move(thread_);
  }
  cv_.notify_all();
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id())
    thread.detach();
  else
    thread.join();
}

bool LoopThread::sleep_until(std::chrono::nanoseconds until) {
  std::unique_lock lock(mu_);
  while (!stop_) {
    const auto left = until - clock_->now();
    if (left <= std::chrono::nanoseconds::zero()) return true;
    cv_.wait_for(lock, clock_->to_real(left));
  }
  return false;
}

}  // namespace util
