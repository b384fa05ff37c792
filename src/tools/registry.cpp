/*
 * Reads the tools registry, finds the installed programs and clears leftovers out of the tools
 * folder. tools.json is read afresh on each call, and the yt-dlp lookup, the readiness check and
 * the clean-up build on that reading. Since cleanup_old_in spares only the yt-dlp folders recorded
 * there, a new folder has to be registered before the clean-up runs.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "tools/internal.h"
#include "tools/tools.h"
#include "util/file.h"
#include "util/json.h"
#include "util/text.h"

namespace tools {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string exe_name(std::string_view name) {
  return std::string(name);
}

Registry read_registry(const fs::path& tools_dir) {
  auto text = util::read_file(tools_dir / "tools.json");
  if (!text) return {};
  auto doc = util::json::parse(*text);
  if (!doc || !doc->is_object()) return {};
  Registry out;
  for (const auto& [key, value] : doc->items()) {
    std::string s;
    // One value that is not text also discards the entries read so far, so callers see the whole
    // registry or an empty one.
    if (!util::json::read(value, s)) return {};
    out.emplace(key, std::move(s));
  }
  return out;
}

namespace detail {

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string registry_text(const Registry& reg) {
  util::json::Writer w(true);
  w.begin_object();
  for (const auto& [key, value] : reg)
    w.field(key, value);
  w.end_object();
  return w.take();
}

}  // namespace detail

fs::path ytdlp_path(const fs::path& tools_dir) {
  const Registry reg = read_registry(tools_dir);
  const auto dir = reg.find("yt-dlp.dir");
  if (dir != reg.end()) {
    const auto main = reg.find("yt-dlp.main");
    const std::string file = main != reg.end() ? main->second : exe_name("yt-dlp");
    fs::path p = tools_dir / dir->second / file;
    // A recorded file that has gone missing leads to the plain path below.
    if (detail::path_exists(p)) return p;
  }
  return tools_dir / exe_name("yt-dlp");
}

std::optional<std::pair<std::string, fs::path>> find_js_runtime(const fs::path& tools_dir) {
  fs::path deno = tools_dir / exe_name("deno");
  if (detail::path_exists(deno)) return std::pair<std::string, fs::path>{"deno", deno};
  fs::path qjs = tools_dir / exe_name("qjs");
  if (detail::path_exists(qjs)) return std::pair<std::string, fs::path>{"quickjs", qjs};
  return std::nullopt;
}

namespace detail {

bool tools_ready(const fs::path& dir) {
  // ytdlp_path gives a path even when nothing is there, so its result is tested like the others.
  return detail::path_exists(dir / exe_name("ffmpeg")) &&
         detail::path_exists(dir / exe_name("ffprobe")) && find_js_runtime(dir).has_value() &&
         detail::path_exists(ytdlp_path(dir));
}

void cleanup_old_in(const fs::path& dir) {
  std::vector<std::string> in_use;
  for (const auto& [key, value] : read_registry(dir)) {
    if (ends_with(key, ".dir")) in_use.push_back(value);
  }
  // Listed first, removed afterwards: removing while reading the folder may
  // skip or repeat entries.
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  for (const fs::path& path : entries) {
    const std::string name = util::lossy_utf8(path.filename().native());
    // unlink does not remove folders, so a folder with such a name goes on to the checks below.
    if (name.find(".old-") != std::string::npos) ::unlink(path.c_str());
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a folder is skipped; a file just unlinked
    // fails here and is skipped too.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (name.rfind("yt-dlp-", 0) != 0) continue;
    if (std::find(in_use.begin(), in_use.end(), name) != in_use.end()) continue;
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
}

}  // namespace detail

}  // namespace tools
