/*
 * Supplies wall-clock milliseconds for timestamps and a shared monotonic clock for loops, whose
 * waits need no scaling.
 */
#include "util/clock.h"

#include <time.h>

namespace util {

namespace {

class SystemLoopClock final : public LoopClock {
 public:
  // steady_clock is CLOCK_MONOTONIC here, and condition-variable waits
  // measure on it too.
  std::chrono::nanoseconds now() const override {
    return std::chrono::steady_clock::now().time_since_epoch();
  }
  std::chrono::nanoseconds to_real(std::chrono::nanoseconds d) const override { return d; }
};

}  // namespace

std::int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  // Nanoseconds are cut, not rounded: 1 s and 999999999 ns give 1999.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::shared_ptr<const LoopClock> system_loop_clock() {
  // Made on the first call, which is thread-safe for a local static; later calls share it.
  static const auto clock = std::make_shared<const SystemLoopClock>();
  return clock;
}

}  // namespace util
