#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "util/result.h"

namespace shell {

// The local files the page's player may read. Starts empty, grows by one
// canonical path per allow() and is never pruned while the program runs.
class AssetScope {
 public:
  // Adds the canonical form of an absolute path to an existing regular file.
  util::Status allow(const std::string& path);

  // The canonical path to serve for a requested path, or none when the
  // request is outside the scope. A path with "." or ".." components is
  // refused outright; a path whose canonical form is not exactly an allowed
  // entry (for example a symlink swapped in after allow) is refused.
  std::optional<std::filesystem::path> check(const std::string& requested) const;

  bool empty() const;

 private:
  mutable std::mutex mu_;
  std::set<std::filesystem::path> allowed_;
};

// Opens a file that check() accepted, for reading, and verifies that the
// opened descriptor is still that file and a regular one, so a component
// swapped between the check and the open cannot redirect the read. Returns
// the descriptor (close-on-exec) or -1.
int open_in_scope(const AssetScope& scope, const std::string& requested);

}  // namespace shell
