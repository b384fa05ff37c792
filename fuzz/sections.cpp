// The section parser: an accepted section is finite, and its stored text
// reads back to the same stored text.
#include <cmath>

#include "check.h"
#include "engine/sections.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto s = engine::parse_section(fuzz_text(data, size));
  if (!s) return 0;
  auto [start, end] = *s;
  KQZ_FUZZ_CHECK(std::isfinite(start) && std::isfinite(end));
  KQZ_FUZZ_CHECK(start >= 0 && end > start);
  auto text = engine::section_text(start, end);
  auto again = engine::parse_section(text);
  KQZ_FUZZ_CHECK(again.has_value());
  KQZ_FUZZ_CHECK(engine::section_text(again->first, again->second) == text);
  (void)engine::section_label(start, end);
  return 0;
}
