/*
 * Derives each job's temporary folder from its record and deletes what jobs leave behind;
 * is_job_id guards the path, and failed deletions are passed over silently.
 */
#include "engine/temp.h"

#include <unistd.h>

#include <system_error>

namespace engine {

std::optional<fs::path> job_temp_dir(const Job& job) {
  if (!is_job_id(job.id) || job.dir.empty()) return std::nullopt;
  return fs::path(job.dir) / ".zorv-temp" / job.id;
}

bool is_job_id(std::string_view id) {
  // The time part alone has at least one digit, the counter three.
  if (id.size() < 4 || id.size() > 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void remove_job_temp(const Job& job, const fs::path& info_dir) {
  std::error_code ec;
  if (!job.infoFile.empty()) {
    fs::path info(job.infoFile);
    fs::path name = info.filename();
    bool plain = !name.empty() && name != "." && name != "..";
    // Compared as text, without following links: "/a/x/../b" equals "/a/b".
    if (plain && info.parent_path().lexically_normal() == info_dir.lexically_normal())
      ::unlink(info.c_str());  // never a folder: unlink refuses those
  }
  auto dir = job_temp_dir(job);
  if (!dir) return;
  // Must precede the rmdir, which takes only an empty folder: ".zorv-temp" stays while another
  // job's folder is in it.
  fs::remove_all(*dir, ec);
  ::rmdir(dir->parent_path().c_str());
}

void clear_dir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    if (p.filename() == "cookies.txt") continue;
    ::unlink(p.c_str());
  }
}

}  // namespace engine
