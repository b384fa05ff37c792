#include "util/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "util/file.h"
#include "util/names.h"
#include "util/process.h"
#include "util/text.h"

namespace util {

namespace {

// Highest numbered variant tried before a name space counts as full.
constexpr int kMaxNumbered = 9999;

// Candidate 0 is the name itself, then "stem (n).ext" (cut to fit).
std::string candidate(const std::string& name, int n) {
  return n == 0 ? name : numbered_name(name, n);
}

// Follows symlinks; any error of the test counts as free.
bool taken(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

int rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

// The file system does not know RENAME_NOREPLACE.
bool flag_refused(int err) {
  return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

// A file system without hard links (or one that will not link this file).
bool link_refused(int err) {
  return err == EPERM || err == EMLINK || err == EOPNOTSUPP || err == ENOSYS;
}

int link_move(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    int err = errno;
    // Two names for one file would make the source reappear later; undo.
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

int write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

int copy_contents(int in, int out) {
  constexpr std::size_t kChunk = 1 << 20;
  auto buf = std::make_unique<char[]>(kChunk);
  for (;;) {
    ssize_t n = ::read(in, buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (int err = write_all(out, buf.get(), static_cast<std::size_t>(n))) return err;
  }
}

// Copy into a target that did not exist before, then delete the source. The
// source goes only after the copy has reached the disk.
int copy_move(const fs::path& from, const fs::path& to) {
  // O_NONBLOCK so that a FIFO at the source cannot hang the open.
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) return errno;
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  int flags = ::fcntl(in.get(), F_GETFL);
  if (flags >= 0) ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);

  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777));
  if (!out) return errno;
  int err = copy_contents(in.get(), out.get());
  if (err == 0 && ::fsync(out.get()) != 0) err = errno;
  if (err == 0 && ::close(out.release()) != 0) err = errno;
  if (err != 0) {
    out.reset();
    ::unlink(to.c_str());
    return err;
  }
  // A source that cannot be deleted leaves a duplicate, never a loss.
  ::unlink(from.c_str());
  return 0;
}

int file_by_link(const fs::path& from, const fs::path& to) {
  int err = link_move(from, to);
  if (err != 0 && link_refused(err)) return copy_move(from, to);
  return err;
}

int move_file_errno(const fs::path& from, const fs::path& to) {
  int err = rename_noreplace(from, to);
  if (err == 0) return 0;
  if (flag_refused(err)) return file_by_link(from, to);
  if (err == EXDEV) return copy_move(from, to);
  return err;
}

bool is_within_canonical(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  fs::path a = fs::weakly_canonical(inner, ec);
  if (ec) return false;
  fs::path b = fs::weakly_canonical(outer, ec);
  if (ec) return false;
  return is_within(a, b);
}

int move_dir_errno(const fs::path& from, const fs::path& to);

// For file systems without RENAME_NOREPLACE: the target folder is created
// exclusively, so no one else's folder is merged into, and the entries are
// moved one by one. A failure moves the entries back.
int dir_by_entries(const fs::path& from, const fs::path& to) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (is_within_canonical(to, from)) return EINVAL;
  if (::mkdir(to.c_str(), st.st_mode & 07777) != 0) return errno;

  std::vector<std::string> names;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(from.c_str()), ::closedir);
    if (!dir) {
      int err = errno;
      ::rmdir(to.c_str());
      return err;
    }
    while (struct dirent* e = ::readdir(dir.get())) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
  }
  std::vector<std::string> moved;
  int err = 0;
  for (const auto& n : names) {
    struct stat est;
    fs::path src = from / n;
    if (::lstat(src.c_str(), &est) != 0) {
      err = errno;
      break;
    }
    err = S_ISDIR(est.st_mode) ? move_dir_errno(src, to / n) : move_file_errno(src, to / n);
    if (err != 0) break;
    moved.push_back(n);
  }
  if (err != 0) {
    for (const auto& n : moved)
      ::rename((to / n).c_str(), (from / n).c_str());
    ::rmdir(to.c_str());
    return err;
  }
  ::rmdir(from.c_str());
  return 0;
}

int move_dir_errno(const fs::path& from, const fs::path& to) {
  int err = rename_noreplace(from, to);
  if (err == 0) return 0;
  // EINVAL also means "into itself"; dir_by_entries checks for that.
  if (flag_refused(err)) return dir_by_entries(from, to);
  return err;
}

Status to_status(int err) {
  if (err == 0) return {};
  return Err(errno_text(err));
}

}  // namespace

bool is_within(const fs::path& inner, const fs::path& outer) {
  fs::path a = inner.lexically_normal();
  fs::path b = outer.lexically_normal();
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty()) continue;  // trailing separator
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

Status detail::move_file_by_link(const fs::path& from, const fs::path& to) {
  return to_status(file_by_link(from, to));
}

Status detail::move_dir_by_entries(const fs::path& from, const fs::path& to) {
  return to_status(dir_by_entries(from, to));
}

Result<fs::path> unique_path(const fs::path& folder, std::string_view name) {
  std::string text = lossy_utf8(name);
  for (int n = 0; n <= kMaxNumbered; ++n) {
    fs::path p = folder / candidate(text, n);
    if (!taken(p)) return p;
  }
  return Err(errno_text(EEXIST));
}

Status move_file(const fs::path& from, const fs::path& to) {
  return to_status(move_file_errno(from, to));
}

Status move_dir(const fs::path& from, const fs::path& to) {
  return to_status(move_dir_errno(from, to));
}

Result<fs::path> move_to_free_name(const fs::path& from, const fs::path& folder,
                                   std::string_view name) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return Err(errno_text(errno));
  bool dir = S_ISDIR(st.st_mode);
  std::string text = lossy_utf8(name);
  for (int n = 0; n <= kMaxNumbered; ++n) {
    fs::path p = folder / candidate(text, n);
    if (taken(p)) continue;
    int err = dir ? move_dir_errno(from, p) : move_file_errno(from, p);
    if (err == 0) return p;
    // Someone else placed this name (or a dangling symlink holds it): next.
    if (err != EEXIST) return Err(errno_text(err));
  }
  return Err(errno_text(EEXIST));
}

}  // namespace util
