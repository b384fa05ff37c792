// ffmpeg's -progress lines: the input split into lines as the reader does;
// every position read is a finite, non-negative count of seconds, and only
// the two time keys give one.
#include <cmath>
#include <string_view>

#include "check.h"
#include "convert/run/convert_run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz_text(data, size);
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto t = convert_run::progress_seconds(line);
    if (!t) continue;
    KQZ_FUZZ_CHECK(std::isfinite(*t) && *t >= 0);
    KQZ_FUZZ_CHECK(line.starts_with("out_time_us=") || line.starts_with("out_time_ms="));
  }
  return 0;
}
