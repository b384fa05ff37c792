#pragma once

#include <cstdint>

namespace util {

// Wall-clock milliseconds since the Unix epoch; 0 for a clock set before it.
std::int64_t now_ms();

}  // namespace util
