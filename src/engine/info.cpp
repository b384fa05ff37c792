/*
 * Asks yt-dlp for a link's metadata and judges what came back. The settings' arguments are
 * extended for a run that prints metadata, and the command runs under a time limit. One check then
 * decides whether the answer holds something to download, another whether a stored metadata file
 * is recent enough to use.
 */
#include "engine/info.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "engine/args.h"
#include "engine/engine.h"
#include "util/json.h"
#include "util/text.h"

namespace engine {

namespace {

constexpr auto kReadLimit = std::chrono::seconds(150);
constexpr auto kFreshFor = std::chrono::seconds(1800);

}  // namespace

util::Result<Capture> read_json(const Engine& engine, const Settings& s, std::string_view url,
                                bool playlist, std::string_view cookie_file, int extractor) {
  std::vector<std::string> a = build_args(engine, s, cookie_file);
  if (extractor == 0) {
    a.emplace_back("--extractor-args");
    a.emplace_back("youtube:player_client=visionos;skip=hls");
  } else if (extractor == 1) {
    a.emplace_back("--extractor-args");
    a.emplace_back("youtube:skip=hls");
  }
  for (const char* x : {"-J", "--flat-playlist", "--no-warnings"})
    a.emplace_back(x);
  a.emplace_back(playlist ? "--yes-playlist" : "--no-playlist");
  // Ends the options, so that a link starting with a dash is not taken for one.
  a.emplace_back("--");
  a.emplace_back(url);
  // yt-dlp expands "~" and $VARIABLES in paths: the cookie file (in a
  // download folder's temporary folder) is named relative to its folder,
  // where yt-dlp is started; -J writes nothing there.
  std::string folder;
  // With a cookie file /d/tmp/c.txt the argument becomes ./c.txt and the command starts in /d/tmp.
  // A bare file name has no parent path and stays as it is.
  if (auto c = std::find(a.begin(), a.end(), "--cookies"); c != a.end() && c + 1 != a.end()) {
    std::filesystem::path cookie(*(c + 1));
    if (cookie.has_parent_path() && cookie.has_filename()) {
      folder = cookie.parent_path().string();
      *(c + 1) = "./" + cookie.filename().string();
    }
  }
  util::Command cmd = tool_command(engine, a);
  if (!folder.empty()) cmd.cwd(folder);
  return run_capture(cmd, kReadLimit, &engine.tool_stop());
}

bool info_usable(const util::Result<Capture>& answer) {
  if (!answer) return false;
  auto doc = util::json::parse(util::trim(answer->out));
  if (!doc || !doc->is_object()) return false;
  // A missing or non-boolean is_live counts as not live.
  auto live = doc->find("is_live");
  if (live != doc->end() && live->is_boolean() && live->get<bool>()) return false;
  auto formats = doc->find("formats");
  return formats != doc->end() && formats->is_array() && !formats->empty();
}

bool info_fresh(std::string_view path) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return false;
  auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  auto age = std::chrono::system_clock::now() - mtime;
  // An age of 1,799 seconds passes, one of exactly 1,800 does not.
  return age >= std::chrono::system_clock::duration::zero() && age < kFreshFor;
}

}  // namespace engine
