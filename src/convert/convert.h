#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Conversion building blocks: the preset table, the ffprobe read-out of a
// local file, the output name, the H.264 encoder choice and the ffmpeg
// option groups. Nothing here runs a conversion; the conversion run builds
// its command lines from these pieces.
namespace convert {

namespace fs = std::filesystem;

struct Preset {
  std::string_view key;
  std::string_view ext;
  std::string_view suffix;
  bool audio_only = false;
};

// Every preset, in table order. The conversion run has the ffmpeg arguments
// of each, and the page offers each as a chip; tests hold all three together.
std::span<const Preset> presets();

// Exact, case-sensitive lookup.
const Preset* preset(std::string_view key);

// What ffprobe tells of one file. A failed probe is the default value.
struct Probe {
  double duration = 0;  // container seconds; 0 when unknown
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string video;  // first video codec that is not cover art; empty: none
  std::string audio;  // first audio codec; empty: none
  // Of the chosen video stream: frames a second (0 when unknown), and how
  // long after the container's start its first frame comes.
  double frame_rate = 0;
  double video_start = 0;
  // Bit rates in kbit/s, 0 when unknown: the chosen video stream's (many
  // containers do not tell it) and the whole file's.
  std::uint32_t video_kbps = 0;
  std::uint32_t total_kbps = 0;

  bool operator==(const Probe&) const = default;
};

// Reads ffprobe's "default=nw=1" output (exposed for tests).
Probe parse_probe(std::string_view output);

// A file that ffprobe cannot read within this (a hung mount, a fifo) is
// taken as unreadable.
inline constexpr std::chrono::milliseconds kProbeLimit = std::chrono::seconds(30);

// Runs ffprobe from `tools_dir` on `file`; never fails. A run past
// kProbeLimit, or once `*stop` holds true, is killed and reads as nothing.
Probe probe(const fs::path& tools_dir, const fs::path& file,
            const std::atomic<bool>* stop = nullptr);

// The file name (no folder) of the conversion result.
std::string output_name(const fs::path& source, const Preset& preset);

// A path as one ffmpeg argument: a relative path that starts with "-" gets
// "./" in front, so ffmpeg cannot take a file name for an option.
std::string path_arg(const fs::path& path);

// Encoder results.
inline constexpr std::string_view kHardware = "vt";    // VAAPI H.264 works
inline constexpr std::string_view kSoftware = "vtsw";  // only libx264 works
inline constexpr std::string_view kNoEncoder = "none";

// The render node of the VAAPI encoder and decoder.
inline constexpr std::string_view kVaapiDevice = "/dev/dri/renderD128";

inline constexpr std::chrono::milliseconds kEncoderTestLimit = std::chrono::seconds(10);

// "vt", "vtsw" or "none" for the ffmpeg in `tools_dir`, cached process-wide
// by that file's modification time and size. Blocks while the test encodes
// run (up to twice `kEncoderTestLimit`); once `*stop` holds true the tests
// end and "none" is answered without being kept.
std::string gpu_encoder(const fs::path& tools_dir, const std::atomic<bool>* stop = nullptr);

// One test encode of three generated black frames to the null muxer.
// `before_input` goes in front of the generated source, `extra` after it.
// True when ffmpeg exits with status 0 within `limit`; a run that takes
// longer, or is still going once `*stop` holds true, is killed with its
// process group.
bool encoder_test(const fs::path& tools_dir, const std::vector<std::string>& extra,
                  const std::vector<std::string>& before_input = {},
                  std::chrono::milliseconds limit = kEncoderTestLimit,
                  const std::atomic<bool>* stop = nullptr);

// The stream is copied unchanged: "mkv" always, "mp4" for H.264 with AAC,
// MP3 or no audio.
bool can_copy_video(const Preset& preset, const Probe& probe);

// One of the five presets that make H.264 in MP4.
bool is_h264_family(const Preset& preset);

// One of the five H.264 presets whose video is re-encoded.
bool needs_h264_encode(const Preset& preset, const Probe& probe);

struct SizeBudget {
  std::uint32_t height = 0;  // height cap in pixels
  std::uint32_t kbps = 0;    // video bitrate
  bool operator==(const SizeBudget&) const = default;
};

// For "small16" and "small100" only.
std::optional<SizeBudget> size_budget(const Preset& preset, const Probe& probe);

// Input-side hardware decoding: empty, or "-hwaccel" "vaapi"
// "-hwaccel_device" <render node> (level 0 with a working hardware encoder).
std::vector<std::string> hw_decode_args(const Preset& preset, const Probe& probe,
                                        std::uint8_t level, std::string_view encoder);

// Input-side device for the hardware encoder: "-vaapi_device" <render node>
// exactly when `video_args` encodes with h264_vaapi, else empty. It must
// stand before "-i".
std::vector<std::string> hw_encode_device_args(const Preset& preset, const Probe& probe,
                                               std::uint8_t level, std::string_view encoder);

// Audio codec options of the H.264 family when the video is re-encoded.
std::vector<std::string> audio_args(const Preset& preset, const Probe& probe);

// Video filter and codec options of the H.264 family at a fallback level.
std::vector<std::string> video_args(const Preset& preset, const Probe& probe, std::uint8_t level,
                                    std::string_view encoder);

// A fixed group of literal arguments as owned texts.
std::vector<std::string> sv(std::initializer_list<std::string_view> items);

}  // namespace convert
