#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

namespace fs = std::filesystem;

// The whole file as bytes; fails with the system's error text.
Result<std::string> read_file(const fs::path& path);

// Writes all of `data` to `fd`, resuming after interruptions; fails with the
// system's error text.
Status write_all(int fd, std::string_view data);

// Writes `data` to the sibling "<name>.tmp" and renames it over `path`, so a
// reader sees either the old or the new content.
Status write_file_atomic(const fs::path& path, std::string_view data);

// A file the program owns and rewrites whole (settings, jobs, follows).
// Saves are serialised from taking the copy to the rename; a file whose
// content failed the strict read is kept aside as "<name>.bad" before the
// first save overwrites it.
class StoredFile {
 public:
  explicit StoredFile(fs::path path) : path_(std::move(path)) {}

  const fs::path& path() const { return path_; }

  // The bytes, or none when the file is missing or cannot be read. A file
  // that is there but cannot be read is kept aside like a damaged one (and
  // said so on standard error).
  std::optional<std::string> read();

  // Remembers that the current file is damaged; the next save moves it aside.
  void mark_bad() { bad_ = true; }

  // Calls `produce` (which copies the state under its own lock and
  // serialises it) and writes the result, all under the save mutex.
  Status save(const std::function<std::string()>& produce);
  Status save(std::string_view data);

 private:
  fs::path path_;
  std::mutex save_mu_;
  std::atomic<bool> bad_{false};
};

// "<path>.<suffix>" (the suffix appended to the whole file name).
fs::path with_suffix(const fs::path& path, std::string_view suffix);

// The error text of the current errno (strerror, not localised).
std::string errno_text(int err);

}  // namespace util
