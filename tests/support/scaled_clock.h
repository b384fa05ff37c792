#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "util/clock.h"

namespace testsupport {

// Loop time running `factor` times faster than real time, for the tests of
// long-period loops (the test links kqz_tools for the interface).
class ScaledClock final : public util::LoopClock {
 public:
  explicit ScaledClock(double factor) : factor_(factor) {}
  std::chrono::nanoseconds now() const override {
    const auto real = std::chrono::steady_clock::now() - start_;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(
        static_cast<double>(std::chrono::nanoseconds(real).count()) * factor_));
  }
  std::chrono::nanoseconds to_real(std::chrono::nanoseconds d) const override {
    auto longest = longest_wait_.load();
    while (d.count() > longest && !longest_wait_.compare_exchange_weak(longest, d.count())) {
    }
    return std::chrono::nanoseconds(
        static_cast<std::int64_t>(static_cast<double>(d.count()) / factor_) + 1);
  }
  // The longest loop time a loop has waited for: a loop that waits for its
  // period has finished the pass before, however late its thread ran.
  std::chrono::nanoseconds longest_wait() const {
    return std::chrono::nanoseconds(longest_wait_.load());
  }
  double seconds() const { return std::chrono::duration<double>(now()).count(); }
  // Real time until the clock reads `s` seconds.
  void sleep_until(double s) const {
    const double left = s - seconds();
    if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left / factor_));
  }
  // Time 0 is now; called before the loop starts.
  void restart() { start_ = std::chrono::steady_clock::now(); }

 private:
  double factor_;
  mutable std::atomic<std::int64_t> longest_wait_{0};
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace testsupport
