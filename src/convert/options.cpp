/*
 * Derives the ffmpeg option groups of one conversion from the preset, the probe, the fallback
 * level and the encoder. size_budget turns the duration into a bitrate and a height cap, and
 * video_args combines these with the scale filter and the codec options. For H.264 encodes with a
 * working hardware encoder, level 0 decodes and encodes on the GPU, level 1 only encodes there,
 * level 2 uses libx264 and level 3 or more uses mpeg4. The functions keep no state, so a caller
 * must pass the same level and encoder to each, or the device options will not match the codec.
 */
#include <fmt/format.h>
#include <algorithm>

#include "convert/convert.h"

namespace convert {

namespace {

// What a size-bound preset may spend: kbit for the whole file, the audio share in kbit/s, and the
// height allowed at the highest bitrate step.
struct Budget {
  double kbit;
  double audio_kbps;
  std::uint32_t top_height;
};

std::optional<Budget> budget_of(std::string_view key) {
  // 90 % of 16 and of 100 megabytes, at 8,000 kbit per megabyte.
  if (key == "small16") return Budget{115'200, 96, 720};
  if (key == "small100") return Budget{720'000, 128, 1080};
  return std::nullopt;
}

std::string bitrate_text(const Preset& preset, const Probe& probe,
                         const std::optional<SizeBudget>& budget) {
  if (budget) return fmt::format("{}k", budget->kbps);
  if (preset.key == "mp4_720" || preset.key == "mp4_480") {
    // These promise a smaller file, so they never ask for more than the
    // source's own video rate (the whole file's when the stream's is unknown).
    const std::uint32_t fixed = preset.key == "mp4_720" ? 2500 : 1200;
    // For "mp4_720" a source of 1800 kbit/s gives "1800k", one of 6000 gives "2500k", and one with
    // both rates unknown gives the fixed "2500k".
    const std::uint32_t source = probe.video_kbps > 0 ? probe.video_kbps : probe.total_kbps;
    return fmt::format("{}k", source > 0 ? std::min(fixed, source) : fixed);
  }
  // The remaining presets have no height cap, so the source height is also the output height. 1080
  // lines give "6M", 720 give "3M"; an unknown height of 0 ends at "1M".
  const std::uint32_t h = probe.height;
  if (h >= 2000) return "20M";
  if (h >= 1400) return "12M";
  if (h >= 1000) return "6M";
  if (h >= 700) return "3M";
  if (h >= 450) return "1500k";
  return "1M";
}

std::optional<std::uint32_t> height_cap(const Preset& preset,
                                        const std::optional<SizeBudget>& budget) {
  if (budget) return budget->height;
  if (preset.key == "mp4_720") return 720;
  if (preset.key == "mp4_480") return 480;
  return std::nullopt;
}

// Shared by hw_encode_device_args and video_args, so the device option appears exactly when
// h264_vaapi is chosen.
bool uses_vaapi_encoder(std::uint8_t level, std::string_view encoder) {
  return level <= 1 && encoder == kHardware;
}

}  // namespace

std::vector<std::string> sv(std::initializer_list<std::string_view> items) {
  return std::vector<std::string>(items.begin(), items.end());
}

std::optional<SizeBudget> size_budget(const Preset& preset, const Probe& probe) {
  const auto b = budget_of(preset.key);
  if (!b) return std::nullopt;
  // NaN fails every comparison, so it takes the floor of one second too.
  const double seconds = probe.duration >= 1 ? probe.duration : 1;
  // For "small16" and 60 seconds: 115200 / 60 - 96 = 1824 kbit/s, hence height 720. At 600 seconds
  // the result would be 96, so the floor of 100 applies, with height 240.
  const double v = std::max(b->kbit / seconds - b->audio_kbps, 100.0);
  std::uint32_t height = 240;
  if (v >= 2500)
    height = b->top_height;
  else if (v >= 1400)
    height = 720;
  else if (v >= 700)
    height = 480;
  else if (v >= 350)
    height = 360;
  // The cap of 8000 comes after the height choice and does not affect it: "small100" at 60 seconds
  // computes 11872, takes height 1080 and is cut to 8000.
  return SizeBudget{height, static_cast<std::uint32_t>(std::min(v, 8000.0))};
}

std::vector<std::string> hw_decode_args(const Preset& preset, const Probe& probe,
                                        std::uint8_t level, std::string_view encoder) {
  // These two presets use hardware decoding only for AV1 sources.
  const bool picky = preset.key == "3gp" || preset.key == "gif";
  if (level != 0 || preset.audio_only || can_copy_video(preset, probe) || encoder != kHardware ||
      (picky && probe.video != "av1"))
    return {};
  return sv({"-hwaccel", "vaapi", "-hwaccel_device", kVaapiDevice});
}

std::vector<std::string> hw_encode_device_args(const Preset& preset, const Probe& probe,
                                               std::uint8_t level, std::string_view encoder) {
  if (!needs_h264_encode(preset, probe) || !uses_vaapi_encoder(level, encoder)) return {};
  return sv({"-vaapi_device", kVaapiDevice});
}

std::vector<std::string> audio_args(const Preset& preset, const Probe& probe) {
  // The audio rates of the small presets must equal audio_kbps in budget_of, which size_budget
  // subtracts from the video's share: 96 here, and 128 for "small100" through the last return.
  if (preset.key == "small16") return sv({"-c:a", "aac", "-b:a", "96k"});
  if (preset.key == "mp4") {
    // AAC is kept without another lossy pass; any other codec is encoded anew.
    if (probe.audio == "aac") return sv({"-c:a", "copy"});
    return sv({"-c:a", "aac", "-b:a", "192k"});
  }
  return sv({"-c:a", "aac", "-b:a", "128k"});
}

std::vector<std::string> video_args(const Preset& preset, const Probe& probe, std::uint8_t level,
                                    std::string_view encoder) {
  const auto budget = size_budget(preset, probe);
  const std::string br = bitrate_text(preset, probe, budget);
  const auto cap = height_cap(preset, budget);
  const bool vaapi = uses_vaapi_encoder(level, encoder);

  std::string scale;
  // A smaller source is never enlarged, while an unknown height is scaled to the cap. The -2 lets
  // ffmpeg derive an even width that keeps the aspect ratio: 1920x1080 under a cap of 720 becomes
  // 1280x720.
  if (cap && (probe.height == 0 || probe.height > *cap))
    scale = fmt::format("scale=-2:{}:flags=fast_bilinear", *cap);

  std::vector<std::string> args;
  if (vaapi) {
    // The VAAPI encoder takes frames in video memory, so the chain ends with
    // the upload.
    args = sv({"-vf", scale.empty() ? "format=nv12,hwupload" : scale + ",format=nv12,hwupload"});
    args.insert(args.end(), {"-c:v", "h264_vaapi", "-b:v", br});
  } else {
    if (!scale.empty()) args = {"-vf", scale};
    if (level >= 3)
      args.insert(args.end(), {"-c:v", "mpeg4", "-q:v", "3"});
    else
      args.insert(args.end(), {"-c:v", "libx264", "-b:v", br, "-pix_fmt", "yuv420p"});
  }

  if (budget) {
    const std::uint32_t k = budget->kbps;
    // From level 3 on the software branch above has run and put in "-q:v", so the search succeeds.
    // The option and its value are overwritten in place, for example "-q:v" "3" by "-b:v" "1824k".
    if (level >= 3) {
      // The size bound needs a bitrate, not a constant quality.
      auto q = std::find(args.begin(), args.end(), "-q:v");
      *q = "-b:v";
      *(q + 1) = fmt::format("{}k", k);
    } else {
      // Lets peaks rise a tenth above the target, over a buffer of two seconds at the target rate.
      // With k = 1824 this gives "2006k", rounded down, and "3648k".
      args.insert(args.end(), {"-maxrate", fmt::format("{}k", std::uint64_t{k} * 11 / 10),
                               "-bufsize", fmt::format("{}k", std::uint64_t{k} * 2)});
    }
  }
  return args;
}

}  // namespace convert
