// yt-dlp's output lines, fed one after the other as a run reads them: the
// progress stays finite and within 0..99.5, the kept lines stay bounded.
#include <cmath>
#include <string_view>

#include "check.h"
#include "engine/progress.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz_text(data, size);
  if (text.empty()) return 0;
  engine::Job job;
  // The first byte picks the kind of job the lines belong to.
  static constexpr std::string_view kinds[] = {"video", "audio", "file", "torrent"};
  job.kind = kinds[static_cast<unsigned char>(text[0]) % 4];
  text.remove_prefix(1);
  engine::RunProgress p;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = util::trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty()) continue;
    if (line.starts_with("[#"))
      (void)engine::readout_line(p, job, line);
    else
      (void)engine::apply_line(p, job, line);
    KQZ_FUZZ_CHECK(std::isfinite(p.progress) && p.progress >= 0 && p.progress <= 99.5);
    KQZ_FUZZ_CHECK(std::isfinite(p.speed));
    KQZ_FUZZ_CHECK(std::isfinite(p.duration));
    KQZ_FUZZ_CHECK(p.last_lines.size() <= engine::kLastLines);
  }
  return 0;
}
