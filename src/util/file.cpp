#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace util {

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  return s;
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path p = path;
  p += ".";
  p += std::string(suffix);
  return p;
}

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(errno_text(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Err(errno_text(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Status write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status write_file_atomic(const fs::path& path, std::string_view data) {
  fs::path tmp = with_suffix(path, "tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Err(errno_text(errno));
  if (auto wrote = write_all(fd, data); !wrote) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return wrote;
  }
  // The content reaches the disk before the rename publishes it, and the
  // rename itself before the call returns: after a power loss the file holds
  // the old or the new text, never an empty or torn one.
  int e = ::fsync(fd) != 0 ? errno : 0;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) {
    ::unlink(tmp.c_str());
    return Err(errno_text(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    e = errno;
    ::unlink(tmp.c_str());
    return Err(errno_text(e));
  }
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return {};
  e = ::fsync(dir) != 0 ? errno : 0;
  ::close(dir);
  // Some file systems cannot sync a folder (EINVAL); only a failed write-back
  // means the new name may not survive.
  if (e == EIO) return Err(errno_text(e));
  return {};
}

std::optional<std::string> StoredFile::read() {
  auto r = read_file(path_);
  if (r) return std::move(r).value();
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  // There, but not readable now (access rights, an I/O error): what it holds
  // may be all the user has, so it is kept aside rather than written over.
  mark_bad();
  std::fprintf(stderr, "%s cannot be read (%s); it is kept as %s\n", path_.c_str(),
               r.error().c_str(), with_suffix(path_, "bad").c_str());
  return std::nullopt;
}

Status StoredFile::save(const std::function<std::string()>& produce) {
  std::lock_guard lock(save_mu_);
  if (bad_.load()) {
    fs::path bad = with_suffix(path_, "bad");
    // Keep the damaged content for the user; losing it silently would be worse
    // than an old .bad being replaced. A file that cannot be moved aside is
    // not written over either.
    if (::rename(path_.c_str(), bad.c_str()) != 0 && errno != ENOENT) return Err(errno_text(errno));
    bad_ = false;
  }
  return write_file_atomic(path_, produce());
}

Status StoredFile::save(std::string_view data) {
  return save([&] { return std::string(data); });
}

}  // namespace util
