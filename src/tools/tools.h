#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace shell {
class Shell;
}

// The tools folder, its registry tools.json and the installation of the
// external tools (yt-dlp, ffmpeg, ffprobe, aria2c, a JavaScript runtime).
namespace tools {

namespace fs = std::filesystem;

// The registry: tool id -> version, "<id>.dir" -> folder, "<id>.main" -> file.
using Registry = std::map<std::string, std::string>;
using InstallResult = util::Result<std::vector<std::string>>;

// The most read of the tools manifest or the update document (a few KiB
// each): a server that sends more is cut off instead of filling the memory.
inline constexpr std::uint64_t kMaxDocumentBytes = 1u << 20;

// What the tools manager needs from its surroundings. The start-up passes the
// build settings; tests pass their own server, CA and shorter limits.
struct Config {
  // Base https address of the update server ("https://host[:port]").
  std::string update_server;
  // Extra CA bundle for the manifest and package requests (tests only).
  std::string ca_file;
  // A package transfer that receives no byte for this long is interrupted.
  std::chrono::seconds stall_time{60};
  // The slowest a package transfer may be on the whole, in bytes per
  // second: one that trickles ends after its length at this speed.
  std::uint64_t min_rate = 8 * 1024;
  // Overall limit of the manifest request.
  std::chrono::seconds manifest_timeout{30};
  // Each warm-up run is killed after this long.
  std::chrono::milliseconds warm_up_limit{std::chrono::seconds(120)};
  // Value used instead of the environment variable KQZ_TOOLS_MANIFEST when
  // set (tests); none reads the environment.
  std::optional<std::string> manifest_env;
  // A hung yt-dlp must not hold the installation lock for ever: its
  // self-update and its version query are killed after these.
  std::chrono::milliseconds self_update_limit{std::chrono::seconds(600)};
  std::chrono::milliseconds version_query_limit{std::chrono::seconds(60)};
  // Whole-request limit of each fetch of the versions view.
  std::chrono::milliseconds version_info_timeout{std::chrono::seconds(10)};
  // The machine's (major, minor) for the versions view's rows; none asks the
  // system (tests set it).
  std::optional<std::pair<std::uint32_t, std::uint32_t>> versions_os;
};

// The configuration of the program itself: the build's update server.
Config default_config();

class Tools {
 public:
  // Creates nothing on disk. `user_agent` is "ZORV-Video-Downloader/<ver>".
  Tools(fs::path tools_dir, std::string user_agent, Config config = default_config());
  ~Tools();
  Tools(const Tools&) = delete;
  Tools& operator=(const Tools&) = delete;

  const fs::path& dir() const;
  const Config& config() const;
  const std::string& user_agent() const;

  // ffmpeg, ffprobe, a JavaScript runtime and yt-dlp all exist.
  bool ready() const;

  // The registry; empty when missing, unreadable or not text-to-text.
  Registry installed() const;
  // Read-modify-write of one key, serialised inside this process. A failed
  // write is ignored.
  void set_installed(const std::string& key, const std::string& value);

  // Removes ".old-" files and yt-dlp folders the registry no longer names.
  void cleanup_old();

  // Brings the tools folder up to the manifest; the result is the installed
  // ids in order. One installation at a time: a caller that arrives while one
  // runs is queued without holding a thread. The run itself occupies one
  // thread of `pool` (its blocking steps run inline there); `done` is called
  // on that thread. After stop(), `done` is called at once on the calling
  // thread. `events` and the pool must outlive the call to `done`.
  void install(shell::Shell& events, boost::asio::any_io_executor pool,
               std::function<void(InstallResult)> done);
  void install(shell::Shell& events, boost::asio::thread_pool& pool,
               std::function<void(InstallResult)> done);
  // Waits on the calling thread, which must not be a thread of `pool`.
  InstallResult install(shell::Shell& events, boost::asio::thread_pool& pool);

  // Runs an installation on the calling thread, queued behind one in
  // progress without taking a thread of any pool: for callers that have a
  // thread to spend (a command's pool thread, the refresh thread).
  InstallResult install_here(shell::Shell& events);

  // Quit path: ends transfers in flight and warm-ups, and makes every later
  // or queued install answer at once. Never waits.
  void stop();
  bool stopped() const;
  // Set by stop(): transfers and tool runs of other callers end with it.
  const std::atomic<bool>& stop_token() const;

  // Holds the installation lock on the calling thread, queued like an
  // installation; false (not held) once stopped. Every true is paired with
  // unlock_installation().
  bool lock_installation();
  void unlock_installation();

  // What the installed yt-dlp answers to "--version", trimmed; none when it
  // cannot be started, prints nothing, outlives the version-query limit or
  // the tools are stopped. Blocking; takes no lock.
  std::optional<std::string> ytdlp_version() const;
  // Lets yt-dlp update itself under the installation lock, records the
  // version it reports afterwards and answers its summary line (maybe
  // empty), or a text for the user. Blocking.
  util::Result<std::string> self_update_ytdlp();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The executable's file name for a tool name (no extension on Linux).
std::string exe_name(std::string_view name);

// Where yt-dlp lives: the registry's folder and main file when present,
// else <dir>/yt-dlp. Always a path; it may not exist.
fs::path ytdlp_path(const fs::path& tools_dir);

// ("deno", <dir>/deno), else ("quickjs", <dir>/qjs), else none.
std::optional<std::pair<std::string, fs::path>> find_js_runtime(const fs::path& tools_dir);

// The registry of a tools folder, read leniently.
Registry read_registry(const fs::path& tools_dir);

}  // namespace tools
