#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace settings {

// The user's choices. Field order is the key order of every written form.
struct Settings {
  std::string downloadDir;
  std::uint32_t maxConcurrent = 3;
  std::string defaultQuality = "1080";
  std::string defaultKind = "video";
  std::string videoFormat = "mp4";
  std::string audioFormat = "mp3";
  bool preferH264 = true;
  bool turbo = true;
  std::uint32_t connections = 16;
  bool embedSubs = false;
  std::string subLangs = "en.*,hi,ur";
  std::string cookiesBrowser;
  bool closeToTray = true;
  bool watchClipboard = true;
  bool quickAdd = false;
  std::uint32_t speedLimitKb = 0;
  bool autostartInitialized = false;
  bool extPrompted = false;
  std::string lastVersion;
  bool autoFolders = true;
  std::string scheduleTime = "02:00";
  std::string afterDone;

  bool operator==(const Settings&) const = default;

  static Settings defaults() { return Settings{}; }

  // Forces every constrained field into its allowed set; idempotent.
  static void sanitize(Settings& s);

  // Never fails and never writes: a missing, unreadable or invalid file gives
  // the defaults; a blank download folder becomes `default_download_dir`.
  static Settings load(const std::filesystem::path& path,
                       const std::filesystem::path& default_download_dir);

  // Writes the pretty text through "<path>.tmp". Saves are serialised. A file
  // at `path` that no longer passes the strict read is first kept aside as
  // "<path>.bad", so a hand-edited file that went wrong is not lost.
  static util::Status save(const Settings& s, const std::filesystem::path& path);
};

// The strict settings reader for file text and for an already parsed value.
util::Result<Settings> read_settings(std::string_view text);
util::Result<Settings> read_settings(const util::json::Value& value);

// Written forms: the file (two-space indent, no final line break), the
// compact text, and a JSON object value (keys sorted by the value type).
std::string to_pretty(const Settings& s);
std::string to_compact(const Settings& s);
util::json::Value to_value(const Settings& s);

}  // namespace settings
