/*
 * Keeps the set of files that may be opened and opens them on request. allow() and check() both
 * reduce a path to its canonical form, so different spellings and symbolic links to one file match
 * the same entry. open_in_scope builds on check() and confirms what was really opened. mu_ guards
 * allowed_, and paths are resolved before it is taken, so slow file access does not hold up
 * others.
 */
#include "shell/asset_scope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace shell {

namespace fs = std::filesystem;

namespace {

// Absolute, and no empty-dot, "." or ".." component that could walk elsewhere.
bool plain_absolute(const std::string& p) {
  // A NUL byte would cut the path short once it is passed on as a C string.
  if (p.empty() || p.front() != '/' || p.find('\0') != std::string::npos) return false;
  std::size_t start = 1;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    std::string_view part(p.data() + start, end - start);
    // "/a/../b" fails at its second part. Empty parts, as in "/a//b", pass.
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

util::Status AssetScope::allow(const std::string& path) {
  if (!plain_absolute(path)) return util::Err("Not an absolute path: " + path);
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  if (ec) return util::Err("File not found: " + path);
  if (!fs::is_regular_file(canon, ec)) return util::Err("Not a file: " + path);
  std::lock_guard lock(mu_);
  allowed_.insert(std::move(canon));
  return {};
}

std::optional<fs::path> AssetScope::check(const std::string& requested) const {
  if (!plain_absolute(requested)) return std::nullopt;
  std::error_code ec;
  fs::path canon = fs::canonical(requested, ec);
  if (ec) return std::nullopt;
  std::lock_guard lock(mu_);
  if (!allowed_.count(canon)) return std::nullopt;
  // Callers must open this resolved path, not the requested one.
  return canon;
}

bool AssetScope::empty() const {
  std::lock_guard lock(mu_);
  return allowed_.empty();
}

// Returns a descriptor that the caller must close, or -1.
int open_in_scope(const AssetScope& scope, const std::string& requested) {
  auto canon = scope.check(requested);
  if (!canon) return -1;
  // O_NOFOLLOW refuses a last component that became a symbolic link after check().
  int fd = ::open(canon->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st {};
  char link[PATH_MAX];
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  // Names the file actually opened, which exposes a parent folder swapped in the meantime.
  // readlink adds no terminating NUL, hence the comparison by length n.
  ssize_t n = ::readlink(proc.c_str(), link, sizeof link);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || n <= 0 ||
      std::string_view(link, static_cast<std::size_t>(n)) != canon->native()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace shell
