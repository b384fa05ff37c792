/*
 * Turns what is known about a source into the ffmpeg command lines that convert it, and starts no
 * process itself. The caller first gets the span from span_of, then the level and the number of
 * parts, and stores them in the Plan that the later functions read. From it build_commands makes
 * either one command that writes the output, or one command per part plus one for the sound. In
 * the second case join_command may run only once those files and the text of concat_list are on
 * disk. The remaining functions pick an error message, log failures and name the stage.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "convert/run/convert_run.h"
#include "engine/sections.h"
#include "tools/tools.h"
#include "util/text.h"

namespace convert_run {

namespace {

using convert::sv;

// Fixed to three decimals, so 12.5 becomes "12.500" and never exponent notation.
std::string secs(double v) {
  return fmt::format("{:.3f}", v);
}

// A width of 0 means the probe found none and counts as 480. Narrower pictures are not enlarged:
// 320 stays 320, while 1920 becomes 480. The frames are split in two so that one run can both
// compute the palette and apply it.
std::string gif_filter(const convert::Probe& probe) {
  const std::uint32_t width = probe.width == 0 ? 480 : std::min<std::uint32_t>(probe.width, 480);
  return fmt::format(
      "fps=12,scale={}:-2:flags=lanczos,split[a][b];[a]palettegen=stats_mode=diff[p];[b][p]"
      "paletteuse=dither=bayer:bayer_scale=4",
      width);
}

// The preset's own arguments of the single-file command.
std::vector<std::string> preset_args(const Plan& plan) {
  const convert::Preset& p = *plan.preset;
  const std::string_view key = p.key;
  if (convert::is_h264_family(p)) {
    // Copying keeps every audio stream, while the re-encode below takes only the first. The "?"
    // lets a source without sound pass instead of failing on the missing stream.
    if (convert::can_copy_video(p, plan.probe))
      return sv({"-map", "0:v:0", "-map", "0:a?", "-c", "copy", "-movflags", "+faststart"});
    auto a = sv({"-map", "0:v:0", "-map", "0:a:0?"});
    auto v = convert::video_args(p, plan.probe, plan.level, plan.encoder);
    auto au = convert::audio_args(p, plan.probe);
    a.insert(a.end(), v.begin(), v.end());
    a.insert(a.end(), au.begin(), au.end());
    a.insert(a.end(), {"-movflags", "+faststart"});
    return a;
  }
  if (key == "gif")
    return {"-map", "0:v:0", "-an", "-vf", gif_filter(plan.probe), "-loop", "0", "-f", "gif"};
  // The h263 encoder accepts only a few fixed picture sizes, so the picture is fitted into 176x144
  // and the rest padded. A 1920x1080 source becomes 176x99 with bars above and below.
  if (key == "3gp")
    return sv({"-map",
               "0:v:0",
               "-map",
               "0:a:0?",
               "-vf",
               "fps=15,scale=176:144:force_original_aspect_ratio=decrease:flags=fast_bilinear,"
               "pad=176:144:(ow-iw)/2:(oh-ih)/2,setsar=1",
               "-c:v",
               "h263",
               "-b:v",
               "200k",
               "-c:a",
               "aac",
               "-ac",
               "1",
               "-ar",
               "22050",
               "-b:a",
               "32k",
               "-f",
               "3gp"});
  if (key == "avi")
    return sv({"-map", "0:v:0", "-map", "0:a:0?", "-c:v", "mpeg4", "-vtag", "xvid", "-q:v", "4",
               "-c:a", "libmp3lame", "-b:a", "192k"});
  if (key == "mkv") return sv({"-map", "0", "-c", "copy"});
  // The bitrate is read from the key itself: "mp3_192" gives "192k". A new key with this prefix
  // must therefore end in its number.
  if (key.starts_with("mp3_"))
    return {"-vn", "-map", "0:a:0", "-c:a", "libmp3lame", "-b:a", std::string(key.substr(4)) + "k"};
  if (key == "m4a") {
    // Sound that is already AAC fits the container as it is, so copying it avoids a second lossy
    // encode.
    if (plan.probe.audio == "aac") return sv({"-vn", "-map", "0:a:0", "-c:a", "copy"});
    return sv({"-vn", "-map", "0:a:0", "-c:a", "aac", "-b:a", "192k"});
  }
  if (key == "wav") return sv({"-vn", "-map", "0:a:0", "-c:a", "pcm_s16le"});
  if (key == "flac") return sv({"-vn", "-map", "0:a:0", "-c:a", "flac"});
  // A preset without arguments of its own must not borrow another's: it
  // would write one format under another's extension.
  throw std::invalid_argument(fmt::format("No ffmpeg arguments for the preset \"{}\"", key));
}

// Hardware decoding and the encoder's device: both must stand before "-i".
std::vector<std::string> input_hw_args(const Plan& plan) {
  auto a = convert::hw_decode_args(*plan.preset, plan.probe, plan.level, plan.encoder);
  auto d = convert::hw_encode_device_args(*plan.preset, plan.probe, plan.level, plan.encoder);
  a.insert(a.end(), d.begin(), d.end());
  return a;
}

// Progress goes to stdout, which leaves stderr to the error lines that conversion_error picks
// from.
const std::vector<std::string>& progress_args() {
  static const std::vector<std::string> a = sv({"-progress", "pipe:1", "-nostats"});
  return a;
}

util::Command piped(util::Command c) {
  c.set_stdout(util::Stdio::pipe).set_stderr(util::Stdio::pipe);
  return c;
}

}  // namespace

// With "-nostdin" nobody can answer the overwrite question, so "-y" answers it in advance.
util::Command ffmpeg_command(const fs::path& tools_dir) {
  auto c = util::new_tool_command((tools_dir / tools::exe_name("ffmpeg")).string());
  c.args(sv({"-hide_banner", "-nostdin", "-y", "-loglevel", "error"}));
  return c;
}

std::string conversion_error(const std::vector<std::string>& error_lines,
                             const convert::Probe& probe) {
  if (probe.video == "av1")
    return fmt::format(
        "This video is AV1, and {}. Download it again with \"Prefer H.264\" on (Settings), then "
        "convert.",
        "this computer can't decode AV1");
  // Searched from the newest line back, so the last line with any text becomes the message.
  for (auto it = error_lines.rbegin(); it != error_lines.rend(); ++it)
    if (!util::is_blank(*it)) return *it;
  return "The conversion failed.";
}

std::string concat_list(const std::vector<fs::path>& parts) {
  std::string out;
  for (const auto& p : parts) {
    std::string text = util::lossy_utf8(p.native());
    std::string escaped;
    for (char c : text) {
      // A quote cannot be escaped inside single quotes, so the text is closed, an escaped quote
      // added and the text reopened: it's becomes 'it'\''s'.
      if (c == '\\')
        escaped += '/';
      else if (c == '\'')
        escaped += "'\\''";
      else
        escaped += c;
    }
    out += fmt::format("file '{}'\n", escaped);
  }
  return out;
}

std::int64_t now_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

void convert_log(const engine::Engine& engine, std::string_view line) {
  convert_log(engine.data_dir(), line);
}

void convert_log(const fs::path& data_dir, std::string_view line) {
  constexpr off_t kLimit = 65'536;
  const fs::path file = data_dir / "convert.log";
  struct stat st {};
  // A log that does not exist yet fails the stat, counts as small and is created by the open. At
  // exactly 65,536 bytes a line is still appended; the first call that finds more empties the
  // file.
  const bool too_big = ::stat(file.c_str(), &st) == 0 && st.st_size > kLimit;
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (too_big ? O_TRUNC : O_APPEND);
  const int fd = ::open(file.c_str(), flags, 0644);
  if (fd < 0) return;
  // One write, so lines of conversions that fail at the same time stay whole.
  const std::string text = fmt::format("{} {}\n", now_secs(), line);
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

Span span_of(const convert::Preset& preset, double duration, std::string_view section) {
  const double d = duration;
  Span s;
  const auto sec = engine::parse_section(section);
  // A section starting at or past a known end is ignored and the source is treated as if it had
  // none. Otherwise its end is clipped to the source: 90 to 120 in a source of 100 seconds gives
  // start 90 and length 10.
  if (sec && (d <= 0 || d > sec->first)) {
    s.start = sec->first;
    s.length = (d <= 0 ? sec->second : std::min(sec->second, d)) - s.start;
    if (s.start > 0) {
      s.seek = true;
      s.cut = true;
    } else {
      // With the end of the source unknown the section's end is the only
      // bound there is; without it the whole file would be converted under a
      // name that promises the section.
      s.cut = s.length > 0 && (d <= 0 || s.length < d - 0.05);
    }
    return s;
  }
  s.length = d;
  // Without a section, a gif of a 60 second source takes the first 10 seconds and is cut; one of 8
  // seconds is taken whole.
  if (preset.key == "gif") s.length = d > 0 ? std::min(d, 10.0) : 10;
  // The 0.05 seconds of slack keep a difference that small from counting as a cut.
  s.cut = s.length > 0 && s.length < d - 0.05;
  return s;
}

// A failed attempt may be queued again with its level plus one, so levels from 2 up are kept,
// whatever the encoder, and capped at 3. Below that the encoder decides: hardware keeps the stored
// 0 or 1, software starts at 2 and anything else at 1.
std::uint8_t choose_level(std::uint8_t conv_level, std::string_view encoder) {
  if (conv_level >= 2) return std::min<std::uint8_t>(conv_level, 3);
  if (encoder == convert::kHardware) return conv_level;
  if (encoder == convert::kSoftware) return 2;
  return 1;
}

unsigned machine_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs this process may run on, which can be fewer than the machine has. The call
  // fails when the system has more CPUs than the set can hold; the standard library's count then
  // steps in.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n ? n : 4;
}

unsigned part_count(double length, bool h264_encode, std::uint8_t level, unsigned threads) {
  // Written as a negated comparison so that a length that is not a number also gives one part.
  if (!h264_encode || !(length >= 20)) return 1;
  if (level == 0) return 2;
  const double tens = std::ceil(length / 10);
  // One part for each started 10 seconds, from 2 to 4: 25 seconds give 3. The comparison comes
  // before the cast because a huge or infinite length would not fit an unsigned. Few threads lower
  // the result, but not below 2.
  const unsigned by_length = tens >= 4 ? 4 : std::max(static_cast<unsigned>(tens), 2u);
  return std::min({by_length, std::max(threads, 2u), 4u});
}

// At 25 frames a second, 40 seconds in 4 parts start at frames 0, 250, 500 and 750. The second
// part seeks to 249.75 / 25 = "9.990" and takes 250 frames. If the video starts 0.5 seconds after
// the container, the 10 second boundary falls on frame 238 and the seek becomes "10.010".
std::vector<PartCut> part_cuts(const Plan& plan) {
  const Span& sp = plan.span;
  const unsigned n = std::max(plan.parts, 1u);
  const double seg = sp.length / n;
  std::vector<PartCut> cuts(n);
  const double fps = plan.probe.frame_rate;
  if (fps > 0 && std::isfinite(fps)) {
    // Frame numbers count from the video's first frame; a seek is measured
    // from the container's start.
    const double first = plan.probe.video_start;
    auto frame_at = [&](double t) { return std::llround((t - first) * fps); };
    auto frame_from = [&](double t) {
      // The first frame at or after the time. The small slack keeps a time that lies on a frame,
      // but computes to a hair above it, from moving to the next one.
      return static_cast<long long>(std::ceil((t - first) * fps - 1e-6));
    };
    std::vector<long long> starts(n + 1);
    // A span that begins before the video's first frame would give a negative number. From here on
    // no start may be lower than the one before, or the unsigned frame counts below would wrap
    // around.
    starts[0] = std::max(0LL, frame_from(sp.start));
    for (unsigned i = 1; i < n; ++i)
      starts[i] = std::max(starts[i - 1], frame_at(sp.start + i * seg));
    for (unsigned i = 0; i < n; ++i) {
      // A seek keeps the frames from its time on: a quarter frame early
      // takes this part's first frame and not the one before it.
      const double t = first + (static_cast<double>(starts[i]) - 0.25) / fps;
      // The quarter frame puts the seek below zero when the first part begins at frame 0 of a
      // video that starts with its container.
      cuts[i].seek = secs(std::max(t, 0.0));
    }
    for (unsigned i = 0; i + 1 < n; ++i)
      cuts[i].frames = static_cast<std::uint64_t>(starts[i + 1] - starts[i]);
    if (sp.cut) {
      const long long end = frame_from(sp.start + sp.length);
      if (end > starts[n - 1]) cuts[n - 1].frames = static_cast<std::uint64_t>(end - starts[n - 1]);
    }
    return cuts;
  }
  // Without a frame rate the parts share their written boundaries, each
  // length reaching exactly to the next part's start.
  std::vector<long long> ms(n + 1);
  // Each boundary is rounded once and shared by both neighbours, so rounding errors cannot add up.
  // 25 seconds in 3 parts give 0, 8333, 16667 and 25000 ms, hence lengths of 8.333, 8.334 and
  // 8.333.
  for (unsigned i = 0; i <= n; ++i)
    ms[i] = std::llround((sp.start + i * seg) * 1000);
  for (unsigned i = 0; i < n; ++i) {
    cuts[i].seek = secs(static_cast<double>(ms[i]) / 1000);
    if (i + 1 < n || sp.cut) cuts[i].length = secs(static_cast<double>(ms[i + 1] - ms[i]) / 1000);
  }
  return cuts;
}

fs::path Plan::part_path(std::size_t i) const {
  return temp / fmt::format("part{}.mp4", i);
}

std::vector<ProcCommand> build_commands(const fs::path& tools_dir, const Plan& plan) {
  const Span& sp = plan.span;
  const std::string source = convert::path_arg(plan.source);
  std::vector<ProcCommand> out;

  if (plan.parts <= 1) {
    auto c = ffmpeg_command(tools_dir);
    c.args(input_hw_args(plan));
    // Both limits stand before "-i" and so apply to reading the source: the length counts from the
    // seek point.
    if (sp.seek) c.args({"-ss", secs(sp.start)});
    if (sp.cut) c.args({"-t", secs(sp.length)});
    c.args({"-i", source}).args(preset_args(plan)).args(progress_args());
    c.arg(convert::path_arg(plan.output));
    out.push_back({piped(std::move(c)), 0});
    return out;
  }

  const auto cuts = part_cuts(plan);
  const auto video = convert::video_args(*plan.preset, plan.probe, plan.level, plan.encoder);
  for (unsigned i = 0; i < plan.parts; ++i) {
    auto c = ffmpeg_command(tools_dir);
    c.args(input_hw_args(plan));
    c.args({"-ss", cuts[i].seek});
    if (cuts[i].length) c.args({"-t", *cuts[i].length});
    c.args({"-i", source});
    // A frame count limits what is written, so unlike the seek it belongs after "-i".
    if (cuts[i].frames) c.args({"-frames:v", std::to_string(*cuts[i].frames)});
    c.args(sv({"-map", "0:v:0", "-an"})).args(video).args(progress_args());
    c.arg(convert::path_arg(plan.part_path(i)));
    out.push_back({piped(std::move(c)), i});
  }
  // The sound is encoded in one piece over the whole span, so it has no joins. Without a part
  // number its output never touches the progress table.
  if (!plan.probe.audio.empty()) {
    auto c = ffmpeg_command(tools_dir);
    if (sp.seek) c.args({"-ss", secs(sp.start)});
    if (sp.cut) c.args({"-t", secs(sp.length)});
    c.args({"-i", source}).args(sv({"-map", "0:a:0", "-vn"}));
    c.args(convert::audio_args(*plan.preset, plan.probe));
    c.arg(convert::path_arg(plan.audio_path()));
    out.push_back({piped(std::move(c)), std::nullopt});
  }
  return out;
}

// "-safe 0" is needed because the list normally holds absolute paths, which the concat demuxer
// otherwise refuses. Stdout is discarded because the caller reads only stderr before it waits.
util::Command join_command(const fs::path& tools_dir, const Plan& plan, bool with_audio) {
  auto c = ffmpeg_command(tools_dir);
  c.args(sv({"-f", "concat", "-safe", "0", "-i"})).arg(convert::path_arg(plan.list_path()));
  if (with_audio)
    c.arg("-i")
        .arg(convert::path_arg(plan.audio_path()))
        .args(sv({"-map", "0:v:0", "-map", "1:a:0"}));
  c.args(sv({"-c", "copy", "-movflags", "+faststart"})).arg(convert::path_arg(plan.output));
  c.set_stdout(util::Stdio::null).set_stderr(util::Stdio::pipe);
  return c;
}

std::string stage_base(const Plan& plan) {
  // The hardware is named only when the video is really encoded there: not for a stream copy, nor
  // from level 2 up.
  const bool hardware = convert::needs_h264_encode(*plan.preset, plan.probe) &&
                        plan.encoder == convert::kHardware && plan.level <= 1;
  const std::string_view where = hardware ? " on the graphics hardware" : "";
  if (plan.parts >= 2) return fmt::format("Converting in {} parts{}", plan.parts, where);
  return fmt::format("Converting{}", where);
}

}  // namespace convert_run
