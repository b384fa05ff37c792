#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

// The wake-up path between the main window and the automatic update loop:
// bringing the window forward asks the loop for an earlier check.
namespace update {

// Set by show_main; read and cleared by the update loop at each pass.
extern std::atomic<bool> UPDATE_POKE;

// A wake-up that is kept when nobody waits, so the next wait ends at once.
class Notifier {
 public:
  void notify_one();
  // True when woken (or a stored wake-up was taken), false on time-out.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool permit_ = false;
};

// The process-wide notifier, created on first use.
Notifier& UPDATE_NOTIFY();

}  // namespace update
