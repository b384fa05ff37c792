#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace util {

// Wall-clock milliseconds since the Unix epoch; 0 for a clock set before it.
std::int64_t now_ms();

// The time of long-period loops (tools refresh, update loop, channel
// checker). The system's is CLOCK_MONOTONIC, which does not advance while
// the machine sleeps; tests pass a scaled one so that no test sleeps through
// a real period.
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual std::chrono::nanoseconds now() const = 0;
  // The real time to wait for `d` of this clock.
  virtual std::chrono::nanoseconds to_real(std::chrono::nanoseconds d) const = 0;
};

std::shared_ptr<const LoopClock> system_loop_clock();

}  // namespace util
