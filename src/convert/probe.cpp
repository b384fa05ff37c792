#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include "convert/convert.h"
#include "tools/tools.h"
#include "util/capture.h"
#include "util/process.h"
#include "util/text.h"

namespace convert {

namespace {

// Unsigned decimal with an optional "+", nothing else around it.
std::uint32_t read_dimension(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return 0;
  return value;
}

double read_duration(std::string_view text) {
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+')
    text.remove_prefix(1);
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return 0;
  // An infinite length would poison every later step (progress, parts,
  // budgets) and cannot be stored; it is as unknown as N/A.
  return std::isfinite(value) ? value : 0;
}

// "30000/1001" or "25/1"; 0 for anything else.
double read_rate(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return 0;
  const std::uint32_t num = read_dimension(text.substr(0, slash));
  const std::uint32_t den = read_dimension(text.substr(slash + 1));
  return den == 0 ? 0 : static_cast<double>(num) / den;
}

// Bits a second in decimal, as kbit/s; 0 for N/A or anything else.
std::uint32_t read_kbps(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value / 1000, UINT32_MAX));
}

}  // namespace

Probe parse_probe(std::string_view output) {
  const std::string text = util::lossy_utf8(output);
  Probe probe;
  std::string codec;
  bool chosen = false;  // the lines belong to the chosen video stream
  // The chosen stream's start, and the container's (its section comes last).
  std::optional<double> stream_start;
  double container_start = 0;
  bool stream_rate = false;  // the chosen stream's bit_rate line was read

  std::string_view rest = text;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);

    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);

    if (key == "codec_name") {
      codec = std::string(value);
      chosen = false;
    } else if (key == "codec_type") {
      if (value == "video") {
        // Embedded cover art shows up as a video stream of a still-image codec.
        if (probe.video.empty() && codec != "png" && codec != "mjpeg") {
          probe.video = codec;
          chosen = true;
        }
      } else if (value == "audio") {
        if (probe.audio.empty()) probe.audio = codec;
      }
    } else if (key == "width") {
      if (chosen && probe.width == 0) probe.width = read_dimension(value);
    } else if (key == "height") {
      if (chosen && probe.height == 0) probe.height = read_dimension(value);
    } else if (key == "duration") {
      probe.duration = read_duration(value);
    } else if (key == "r_frame_rate") {
      if (chosen && probe.frame_rate == 0) probe.frame_rate = read_rate(value);
    } else if (key == "bit_rate") {
      if (chosen && !stream_rate) {
        probe.video_kbps = read_kbps(value);
        stream_rate = true;
      } else {
        // Other streams' rates come before the container's, which is last.
        probe.total_kbps = read_kbps(value);
      }
    } else if (key == "start_time") {
      if (chosen && !stream_start)
        stream_start = read_duration(value);
      else
        container_start = read_duration(value);
    }
  }
  if (stream_start && *stream_start > container_start)
    probe.video_start = *stream_start - container_start;
  return probe;
}

Probe probe(const fs::path& tools_dir, const fs::path& file, const std::atomic<bool>* stop) {
  auto cmd = util::new_tool_command((tools_dir / tools::exe_name("ffprobe")).string());
  cmd.args(sv({"-v", "error", "-show_entries",
               "format=duration,start_time,bit_rate:stream=codec_type,codec_name,width,height,"
               "r_frame_rate,start_time,bit_rate",
               "-of", "default=nw=1"}))
      .arg(path_arg(file))
      .set_stdout(util::Stdio::pipe)
      // Nothing reads ffprobe's complaints; a pipe nobody drains could stall it.
      .set_stderr(util::Stdio::null);
  auto run = util::run_capture(cmd, kProbeLimit, stop);
  if (!run.exited()) return {};
  return parse_probe(run.out);
}

}  // namespace convert
