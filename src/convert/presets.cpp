#include <array>

#include "convert/convert.h"
#include "util/names.h"
#include "util/text.h"

namespace convert {

namespace {

constexpr std::array<Preset, 15> kPresets{{
    {"mp4", "mp4", "", false},
    {"mp4_720", "mp4", " (720p)", false},
    {"mp4_480", "mp4", " (480p)", false},
    {"small16", "mp4", " (16 MB)", false},
    {"small100", "mp4", " (100 MB)", false},
    {"gif", "gif", "", false},
    {"3gp", "3gp", "", false},
    {"avi", "avi", "", false},
    {"mkv", "mkv", "", false},
    {"mp3_320", "mp3", "", true},
    {"mp3_192", "mp3", " (192k)", true},
    {"mp3_128", "mp3", " (128k)", true},
    {"m4a", "m4a", "", true},
    {"wav", "wav", "", true},
    {"flac", "flac", "", true},
}};

// Conversion results are named within 200 characters and the 255 bytes a
// Linux file name can hold.
constexpr std::size_t kNameChars = 200;
constexpr std::size_t kNameBytes = 255;

// The last path component as a file name would be seen by the user: a
// trailing separator does not hide it, "." and ".." are no names.
fs::path last_name(const fs::path& source) {
  fs::path name = source.filename();
  if (name.empty() && source.has_relative_path()) name = source.parent_path().filename();
  if (name == "." || name == "..") return {};
  return name;
}

}  // namespace

std::span<const Preset> presets() {
  return kPresets;
}

const Preset* preset(std::string_view key) {
  for (const Preset& p : kPresets)
    if (p.key == key) return &p;
  return nullptr;
}

std::string output_name(const fs::path& source, const Preset& preset) {
  const fs::path name = last_name(source);
  std::string stem = util::lossy_utf8(name.stem().native());
  if (stem.empty()) stem = "converted";

  std::string suffix(preset.suffix);
  // The result is told apart from its source even when both share a folder
  // and an extension.
  const std::string ext = name.extension().native();
  if (suffix.empty() && ext.size() > 1 &&
      util::ascii_lower(ext.substr(1)) == util::ascii_lower(preset.ext))
    suffix = " (converted)";

  const std::string tail = suffix + "." + std::string(preset.ext);
  if (util::count_scalars(stem) + util::count_scalars(tail) <= kNameChars &&
      stem.size() + tail.size() <= kNameBytes)
    return util::sanitize_name(stem + tail, kNameChars);

  // A long name is shortened in its stem: cut at the end, it would lose the
  // extension that tells ffmpeg the container, and past 255 bytes the file
  // system refuses it.
  stem = std::string(util::take_scalars(stem, kNameChars - util::count_scalars(tail)));
  std::size_t fit = 0;
  for (std::size_t i = 0; i < stem.size();) {
    util::next_scalar(stem, i);
    if (i + tail.size() > kNameBytes) break;
    fit = i;
  }
  stem.resize(fit);
  return util::sanitize_name(stem + tail, kNameChars);
}

std::string path_arg(const fs::path& path) {
  const std::string& text = path.native();
  if (path.is_relative() && !text.empty() && text.front() == '-') return "./" + text;
  return text;
}

bool can_copy_video(const Preset& preset, const Probe& probe) {
  if (preset.key == "mkv") return true;
  return preset.key == "mp4" && probe.video == "h264" &&
         (probe.audio.empty() || probe.audio == "aac" || probe.audio == "mp3");
}

bool is_h264_family(const Preset& preset) {
  const std::string_view key = preset.key;
  return key == "mp4" || key == "mp4_720" || key == "mp4_480" || key == "small16" ||
         key == "small100";
}

bool needs_h264_encode(const Preset& preset, const Probe& probe) {
  return is_h264_family(preset) && !can_copy_video(preset, probe);
}

}  // namespace convert
