#include "engine/finish.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <string_view>
#include <system_error>
#include <vector>

#include "engine/engine.h"
#include "engine/run.h"
#include "engine/running.h"
#include "engine/temp.h"
#include "util/names.h"
#include "util/paths.h"
#include "util/text.h"

namespace engine {

namespace {

struct Category {
  std::string_view folder;
  std::initializer_list<std::string_view> exts;
};

const Category kCategories[] = {
    {"Videos",
     {"mp4", "mkv", "mov", "avi", "flv", "wmv", "m4v", "3gp", "mpg", "ts", "webm", "mpeg"}},
    {"Music", {"mp3", "m4a", "aac", "wav", "ogg", "wma", "flac", "opus"}},
    {"Programs",
     {"exe", "msi", "apk", "dmg", "pkg", "deb", "rpm", "jar", "msix", "appx", "xapk", "apks"}},
    {"Compressed",
     {"zip", "rar", "tar", "tgz", "bz2", "zst", "iso", "img", "bin", "cab", "7z", "gz", "xz"}},
    {"Documents",
     {"pdf", "doc", "xls", "ppt", "txt", "csv", "rtf", "odt", "cbz", "cbr", "docx", "xlsx", "pptx",
      "epub"}},
    {"Pictures", {"jpg", "png", "gif", "bmp", "svg", "tif", "jpeg", "webp", "heic", "tiff"}},
};

std::string text_of(const fs::path& p) {
  return util::lossy_utf8(p.native());
}

// The text after the last full stop; none without one or for a name whose
// only full stop is its first character.
std::optional<std::string> extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return util::ascii_lower(name.substr(dot + 1));
}

std::string_view category(const Job& job, const fs::path& result) {
  std::error_code ec;
  if (fs::is_directory(result, ec)) return "Torrents";
  if (auto ext = extension(text_of(result.filename()))) {
    for (const auto& c : kCategories)
      for (auto e : c.exts)
        if (*ext == e) return c.folder;
  }
  if (job.kind == "video") return "Videos";
  if (job.kind == "audio") return "Music";
  return "Other";
}

std::uint64_t entry_size(const fs::path& p) {
  std::error_code ec;
  if (fs::is_symlink(p, ec)) {
    // A symlinked folder is not entered; a symlinked file counts its target.
    if (fs::is_directory(p, ec)) return 0;
  } else if (fs::is_directory(p, ec)) {
    return dir_size(p);
  }
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Moves one result into its folder; the new path, or the user's text.
util::Result<fs::path> save_result(const Job& job, const fs::path& result) {
  const fs::path folder = finish_folder(job, result);
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::string name = text_of(result.filename());
  if (name.empty()) name = "download";
  // Another job finishing with the same name at the same moment takes the
  // next free one instead of replacing this one's file (or the reverse).
  auto moved = util::move_to_free_name(result, folder, name);
  if (!moved)
    return util::Err(
        fmt::format("Could not save the file to {}: {}", text_of(folder), moved.error()));
  return moved;
}

}  // namespace

fs::path finish_folder(const Job& job, const fs::path& result) {
  fs::path folder(job.dir);
  if (job.autoDir) folder /= std::string(category(job, result));
  if (!util::is_blank(job.playlist)) folder /= util::sanitize_name(job.playlist, 80);
  return folder;
}

void finish_job(RunningEntry& run, const Job& job, const fs::path& result,
                const std::vector<fs::path>& more) {
  Engine& engine = run.engine();
  if (run.stopped()) {
    run.end({});
    return;
  }
  auto saving = engine.change_job(job.id, [](Job& j) {
    j.status = Status::processing;
    j.stage = "Saving\u2026";
  });
  if (saving) engine.emit_job(*saving);

  auto moved = save_result(job, result);
  std::vector<std::string> saved;
  if (moved) saved.push_back(text_of(*moved));
  std::uint64_t size = moved ? entry_size(*moved) : 0;
  for (std::size_t i = 0; moved && i < more.size(); ++i) {
    auto other = save_result(job, more[i]);
    if (!other) {
      moved = std::move(other);
      break;
    }
    saved.push_back(text_of(*other));
    size += entry_size(*other);
  }
  if (!moved) {
    run.fail(moved.error());
    return;
  }
  // The temporary folder goes before the record says done: whoever sees a
  // finished job finds nothing of its run left behind.
  if (auto current = engine.job(job.id)) remove_job_temp(*current, engine.info_dir());
  // The record names the first file and, when there are more, lists them
  // all: removing, sizing and showing the download reach every one.
  Outcome done{Outcome::Kind::saved, saved.front(), size};
  if (saved.size() > 1) done.files = std::move(saved);
  run.end(std::move(done));
}

std::uint64_t dir_size(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::uint64_t sum = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    sum += entry_size(it->path());
  }
  return sum;
}

std::optional<fs::path> torrent_output(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = util::ascii_lower(text_of(it->path().filename()));
    if (name.ends_with(".aria2") || name.ends_with(".torrent") || name == "cookies.txt" ||
        name.starts_with('.'))
      continue;
    candidates.push_back(it->path());
  }
  for (const auto& c : candidates) {
    struct stat st {};
    if (::lstat((c.native() + ".aria2").c_str(), &st) == 0) return std::nullopt;
  }
  std::optional<fs::path> best;
  std::uint64_t best_size = 0;
  for (const auto& c : candidates) {
    std::uint64_t size = entry_size(c);
    // Ties go to the later entry of the listing.
    if (!best || size >= best_size) {
      best = c;
      best_size = size;
    }
  }
  return best;
}

}  // namespace engine
