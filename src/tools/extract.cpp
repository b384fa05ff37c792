#include "tools/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <system_error>

#include "util/clock.h"
#include "util/file.h"
#include "util/text.h"

namespace tools {

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::string sys_error(int err = errno) {
  return util::errno_text(err);
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

struct Package {
  Fd fd{-1};
  ArchivePtr reader;
  archive* get() const { return reader.get(); }
};

// Opens the package as a zip with the seekable reader, which reads the
// central directory and with it the recorded modes and link flags.
util::Result<std::unique_ptr<Package>> open_package(const fs::path& path) {
  auto pkg = std::make_unique<Package>();
  pkg->fd.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (pkg->fd.fd < 0) return util::Err(sys_error());
  pkg->reader.reset(archive_read_new());
  if (!pkg->reader) return util::Err("Broken package: out of memory");
  archive_read_support_format_zip_seekable(pkg->get());
  if (archive_read_open_fd(pkg->get(), pkg->fd.fd, 64 * 1024) != ARCHIVE_OK) {
    return util::Err("Broken package: " + archive_text(pkg->get()));
  }
  return pkg;
}

bool is_sep(char c) {
  return c == '/' || c == '\\';
}

// The entry's path inside the target folder with "." and ".." resolved, or
// none when the stored name is absolute or climbs above the folder. The
// climb test also splits at backslashes, which can only make it stricter.
std::optional<std::string> usable_path(std::string_view name) {
  if (name.empty() || is_sep(name.front())) return std::nullopt;
  long depth = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_sep(name[end]))
      ++end;
    std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return std::nullopt;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  std::vector<std::string_view> parts;
  start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

bool names_folder(std::string_view name) {
  return !name.empty() && is_sep(name.back());
}

// Steps to the next entry: false at the end of the archive or on a read
// failure, which then leaves the reader's text in `error`.
bool next_entry(archive* a, archive_entry*& entry, std::string& error) {
  int r = archive_read_next_header(a, &entry);
  if (r == ARCHIVE_EOF) return false;
  if (r < ARCHIVE_WARN) {
    error = archive_text(a);
    return false;
  }
  return true;
}

using WriteFn = std::function<util::Status(const char*, std::size_t)>;

util::Status copy_data(archive* a, const WriteFn& write) {
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return util::Err(archive_text(a));
    if (size > 0) {
      if (auto st = write(static_cast<const char*>(buf), size); !st) return st;
    }
  }
}

// The seekable reader hands out no data for entries whose recorded mode is a
// device or FIFO; the streaming reader, which ignores recorded modes, does.
// The entry is found as the n-th local entry of that name.
util::Status copy_irregular(const fs::path& package, std::string_view name, int occurrence,
                            const WriteFn& write) {
  Fd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return util::Err(sys_error());
  ArchivePtr a(archive_read_new());
  if (!a) return util::Err("out of memory");
  archive_read_support_format_zip_streamable(a.get());
  if (archive_read_open_fd(a.get(), fd.fd, 64 * 1024) != ARCHIVE_OK) {
    return util::Err(archive_text(a.get()));
  }
  archive_entry* entry = nullptr;
  std::string error;
  while (next_entry(a.get(), entry, error)) {
    const char* raw = archive_entry_pathname(entry);
    if (raw && name == raw && occurrence-- == 0) return copy_data(a.get(), write);
  }
  if (!error.empty()) return util::Err(error);
  return {};
}

// Where an entry's content comes from: the archive at its current entry, or
// a fixed text (the target of a link entry).
struct Source {
  archive* reader = nullptr;
  const char* text = nullptr;
  // Set for device and FIFO entries: read again by name.
  const fs::path* package = nullptr;
  std::string_view name;
  int occurrence = 0;
};

// What one unpacking may still write; see unpack_limit. A set `stop` ends
// it at the next piece written.
struct Budget {
  std::uint64_t left = 0;
  std::uint64_t limit = 0;
  const std::atomic<bool>* stop = nullptr;
  bool stopped() const { return stop && stop->load(); }
};

util::Status stopped_text() {
  return util::Err("The unpacking was stopped.");
}

util::Status over_budget(const Budget& b) {
  return util::Err(fmt::format(
      "The package unpacks to more than {} MiB, more than such a package can hold; the installed "
      "version was kept.",
      b.limit >> 20));
}

// Creates `path` afresh (an existing file of that name is replaced, never
// written through) and fills it with the entry's content, within `budget`.
util::Status write_entry(const Source& src, const fs::path& path, Budget& budget) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return util::Err(sys_error());
  Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.fd < 0) return util::Err(sys_error());
  WriteFn write_all = [&](const char* p, std::size_t n) -> util::Status {
    if (budget.stopped()) return stopped_text();
    if (n > budget.left) return over_budget(budget);
    budget.left -= n;
    while (n > 0) {
      ssize_t w = ::write(out.fd, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return util::Err(sys_error());
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return {};
  };
  util::Status st;
  if (src.text) {
    st = write_all(src.text, std::char_traits<char>::length(src.text));
  } else if (src.package) {
    st = copy_irregular(*src.package, src.name, src.occurrence, write_all);
  } else {
    st = copy_data(src.reader, write_all);
  }
  if (!st) return st;
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return util::Err(sys_error());
  return {};
}

// The content source of a non-folder entry.
Source source_of(archive* a, archive_entry* entry, const fs::path& package, const char* raw,
                 std::map<std::string, int>& seen) {
  Source src;
  src.reader = a;
  const int occurrence = seen[raw]++;
  const auto type = archive_entry_filetype(entry);
  if (type == AE_IFLNK) {
    const char* link = archive_entry_symlink(entry);
    src.text = link ? link : "";
  } else if (type != AE_IFREG) {
    src.package = &package;
    src.name = raw;
    src.occurrence = occurrence;
  }
  return src;
}

// Flushes everything written under the tools folder in one call, so the
// rename that publishes it never points at data still in the page cache.
void flush_fs(const Fd& dir) {
  if (dir.fd >= 0) ::syncfs(dir.fd);
}

void flush_dir(const Fd& dir) {
  if (dir.fd >= 0) ::fsync(dir.fd);
}

int open_dir(const fs::path& p) {
  return ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

void set_mode(const fs::path& path, std::optional<mode_t> mode) {
  if (!mode) return;
  ::chmod(path.c_str(), ((*mode | 0600) & 0777) & ~mode_t{022});
}

std::uint64_t unpack_limit(const fs::path& package) {
  struct stat st {};
  if (::stat(package.c_str(), &st) != 0 || st.st_size < 0) return 0;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  return size > kMaxUnpackBytes / kMaxUnpackRatio
             ? kMaxUnpackBytes
             : std::max<std::uint64_t>(size * kMaxUnpackRatio, 1u << 20);
}

util::Status extract_dir(const fs::path& package, const fs::path& tools_dir,
                         const std::string& folder, const std::vector<std::string>& files,
                         const std::atomic<bool>* stop) {
  auto opened = open_package(package);
  if (!opened) return util::Err(opened.error());
  archive* a = (*opened)->get();

  Budget budget;
  budget.left = budget.limit = unpack_limit(package);
  budget.stop = stop;
  std::map<std::string, int> seen;
  const fs::path staging = tools_dir / (folder + ".new");
  std::error_code ec;
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) return util::Err(ec.message());

  archive_entry* entry = nullptr;
  std::string error;
  while (next_entry(a, entry, error)) {
    const char* raw = archive_entry_pathname(entry);
    if (!raw) continue;
    auto rel = usable_path(raw);
    if (!rel) {
      ++seen[raw];
      continue;
    }
    const fs::path dest = staging / *rel;
    if (names_folder(raw) || archive_entry_filetype(entry) == AE_IFDIR) {
      ++seen[raw];
      fs::create_directories(dest, ec);
      if (ec) return util::Err(ec.message());
      continue;
    }
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return util::Err(ec.message());
    if (auto st = write_entry(source_of(a, entry, package, raw, seen), dest, budget); !st) {
      fs::remove_all(staging, ec);
      return st;
    }
    set_mode(dest, archive_entry_perm(entry));
  }
  if (!error.empty()) return util::Err(error);

  // Nothing is swapped in, nor flushed, once stopped.
  if (budget.stopped()) {
    fs::remove_all(staging, ec);
    return stopped_text();
  }
  for (const auto& f : files) {
    const fs::path p = staging / f;
    set_mode(p, 0755);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      fs::remove_all(staging, ec);
      return util::Err(fmt::format("Package is missing {}", f));
    }
  }

  Fd dir(open_dir(tools_dir));
  flush_fs(dir);
  const fs::path target = tools_dir / folder;
  // Exchanging keeps the old folder in place until the new one is there; a
  // failed exchange leaves the installed version working.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    fs::remove_all(staging, ec);
  } else {
    int err = errno;
    if (err == ENOENT) {
      if (::rename(staging.c_str(), target.c_str()) != 0) {
        return util::Err(fmt::format("Could not install {}: {}", folder, sys_error()));
      }
    } else if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
      fs::remove_all(target, ec);
      if (::rename(staging.c_str(), target.c_str()) != 0) {
        return util::Err(fmt::format("Could not install {}: {}", folder, sys_error()));
      }
    } else {
      return util::Err(fmt::format("Could not install {}: {}", folder, sys_error(err)));
    }
  }
  flush_dir(dir);
  return {};
}

util::Status extract_and_swap(const fs::path& package, const fs::path& tools_dir,
                              const std::vector<std::string>& files,
                              const std::atomic<bool>* stop) {
  auto opened = open_package(package);
  if (!opened) return util::Err(opened.error());
  const std::int64_t stamp = util::now_ms();
  Budget budget;
  budget.left = budget.limit = unpack_limit(package);
  budget.stop = stop;

  std::vector<std::pair<fs::path, fs::path>> staged;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& name = files[i];
    // Each listed file is searched from the start of the archive.
    if (i > 0) {
      opened = open_package(package);
      if (!opened) return util::Err(opened.error());
    }
    archive* a = (*opened)->get();
    std::map<std::string, int> seen;
    bool found = false;
    archive_entry* entry = nullptr;
    std::string error;
    while (next_entry(a, entry, error)) {
      const char* raw = archive_entry_pathname(entry);
      if (!raw) continue;
      const auto type = archive_entry_filetype(entry);
      if (type == AE_IFDIR || type == AE_IFLNK || names_folder(raw)) {
        ++seen[raw];
        continue;
      }
      auto rel = usable_path(raw);
      std::string base = rel ? util::lossy_utf8(rel->substr(rel->rfind('/') + 1)) : std::string();
      if (!rel || base.size() != name.size() ||
          util::ascii_lower(base) != util::ascii_lower(name)) {
        ++seen[raw];
        continue;
      }
      const fs::path stage = tools_dir / (name + ".new");
      if (auto st = write_entry(source_of(a, entry, package, raw, seen), stage, budget); !st) {
        ::unlink(stage.c_str());
        for (const auto& done : staged)
          ::unlink(done.first.c_str());
        return st;
      }
      set_mode(stage, 0755);
      staged.emplace_back(stage, tools_dir / name);
      found = true;
      break;
    }
    if (!error.empty()) return util::Err(error);
    if (!found) return util::Err(fmt::format("Package is missing {}", name));
  }
  if (budget.stopped()) {
    for (const auto& done : staged)
      ::unlink(done.first.c_str());
    return stopped_text();
  }

  Fd dir(open_dir(tools_dir));
  flush_fs(dir);
  for (const auto& [stage, dest] : staged) {
    struct stat st {};
    if (::lstat(dest.c_str(), &st) == 0) {
      const fs::path old = fs::path(fmt::format("{}.old-{}", dest.native(), stamp));
      // A hard link sets the old file aside while the name keeps pointing at
      // it, so the tool never goes missing; the rename below replaces it.
      if (::link(dest.c_str(), old.c_str()) != 0) {
        int err = errno;
        bool no_links = err == EPERM || err == EOPNOTSUPP || err == EXDEV || err == EMLINK;
        if (!no_links || ::rename(dest.c_str(), old.c_str()) != 0) {
          return util::Err(fmt::format("Could not replace {}: {}", dest.native(),
                                       sys_error(no_links ? errno : err)));
        }
      }
    }
    if (::rename(stage.c_str(), dest.c_str()) != 0) return util::Err(sys_error());
  }
  flush_dir(dir);
  return {};
}

}  // namespace tools
