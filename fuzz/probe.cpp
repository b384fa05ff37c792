// ffprobe's output: whatever the file's tags and the tool print, the numbers
// read are finite, a video stream's start is never before the container's,
// cover art is never taken for the video, and the reading written back in
// ffprobe's own form reads to the same values.
#include <charconv>
#include <cmath>
#include <string>

#include "check.h"
#include "convert/convert.h"
#include "util/text.h"

namespace {

std::string number(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, end);
}

bool plain(const std::string& s) {
  return s.find_first_of("\r\n") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const convert::Probe p = convert::parse_probe(fuzz_text(data, size));
  KQZ_FUZZ_CHECK(std::isfinite(p.duration) && std::isfinite(p.frame_rate) &&
                 std::isfinite(p.video_start));
  KQZ_FUZZ_CHECK(p.frame_rate >= 0 && p.video_start >= 0);
  KQZ_FUZZ_CHECK(p.video != "png" && p.video != "mjpeg");
  KQZ_FUZZ_CHECK(util::is_valid_utf8(p.video) && util::is_valid_utf8(p.audio));
  if (!plain(p.video) || !plain(p.audio)) return 0;
  // A video stream with no codec name is chosen but reads as none.
  if (p.video.empty() && (p.width || p.height || p.frame_rate || p.video_start || p.video_kbps))
    return 0;

  // Written back: the video stream, the audio stream, then the container.
  std::string out;
  if (!p.video.empty()) {
    out += "codec_name=" + p.video + "\ncodec_type=video\n";
    if (p.width) out += "width=" + std::to_string(p.width) + "\n";
    if (p.height) out += "height=" + std::to_string(p.height) + "\n";
    if (p.video_start > 0) out += "start_time=" + number(p.video_start) + "\n";
    // Always written: without it the container's rate below would be read
    // as the stream's.
    out += "bit_rate=" + std::to_string(std::uint64_t{p.video_kbps} * 1000) + "\n";
  }
  if (!p.audio.empty()) out += "codec_name=" + p.audio + "\ncodec_type=audio\n";
  out += "duration=" + number(p.duration) + "\nstart_time=0\n";
  out += "bit_rate=" + std::to_string(std::uint64_t{p.total_kbps} * 1000) + "\n";
  convert::Probe again = convert::parse_probe(out);
  again.frame_rate = p.frame_rate;
  KQZ_FUZZ_CHECK(again == p);
  return 0;
}
