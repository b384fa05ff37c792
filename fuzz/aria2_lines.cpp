// aria2c's read-out lines: whatever the line holds, what is read is finite
// and the time left is a count of seconds or "unknown".
#include <cmath>

#include "check.h"
#include "engine/aria2.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz_text(data, size);
  if (auto r = engine::parse_readout(text)) {
    KQZ_FUZZ_CHECK(std::isfinite(r->speed));
    KQZ_FUZZ_CHECK(r->eta >= -1);
  }
  if (auto n = engine::parse_size(text)) KQZ_FUZZ_CHECK(std::isfinite(*n));
  KQZ_FUZZ_CHECK(engine::parse_eta(text) >= -1);
  return 0;
}
