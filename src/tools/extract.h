#pragma once

#include <sys/types.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

// Turning a verified package into files in the tools folder.
namespace tools {

namespace fs = std::filesystem;

// Unpacking writes at most unpack_limit(package) bytes: the smaller of
// kMaxUnpackBytes and kMaxUnpackRatio times the package's size (at least
// 1 MiB); a package that would write more fails with a clear text, and the
// installed version stays as it was.
inline constexpr std::uint64_t kMaxUnpackBytes = 4ull << 30;
inline constexpr std::uint64_t kMaxUnpackRatio = 20;
std::uint64_t unpack_limit(const fs::path& package);

// Unpacks the whole package into "<folder>.new" and swaps it in as
// <tools_dir>/<folder>. Entries never leave the folder and are always written
// as regular files; the listed files must exist afterwards and get 0755.
// Once `stop` is set the unpacking ends within one piece written and nothing
// is swapped in.
util::Status extract_dir(const fs::path& package, const fs::path& tools_dir,
                         const std::string& folder, const std::vector<std::string>& files,
                         const std::atomic<bool>* stop = nullptr);

// Takes each listed file (matched by base name, ASCII case ignored) out of
// the package, stages it as "<name>.new" and, once all are staged, swaps
// them in; a replaced file stays as "<name>.old-<ms>" until the clean-up.
// `stop` as for extract_dir.
util::Status extract_and_swap(const fs::path& package, const fs::path& tools_dir,
                              const std::vector<std::string>& files,
                              const std::atomic<bool>* stop = nullptr);

// (mode | 0600) & 0777 without group and world write; nothing without a mode.
void set_mode(const fs::path& path, std::optional<mode_t> mode);

// Runs each listed file once with "--version", one after the other; a run
// that outlives `limit` (or is still running when `stop` is set) is killed
// with its process group and reaped.
void warm_up(const fs::path& folder, const std::vector<std::string>& files,
             std::chrono::milliseconds limit = std::chrono::seconds(120),
             const std::atomic<bool>* stop = nullptr);

}  // namespace tools
