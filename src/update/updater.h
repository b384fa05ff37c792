#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "update/minisign.h"
#include "update/version.h"
#include "util/json.h"
#include "util/result.h"

// The application's own updates. The update server's document
// "/update/latest-linux.json" offers a build as
//   {"version": "1.0.19", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...",
//                                   "signature": "<base64 of the .minisig file>"}}}
// and the build is the program's executable itself.
namespace update {

namespace fs = std::filesystem;

// The address of the application update document on the update server.
std::string manifest_url(std::string_view update_server);

// GET of a JSON document: a 2xx status and a body that parses, else a text
// for the user.
util::Result<util::json::Value> fetch_document(const net::Client& client, const std::string& url,
                                               const std::atomic<bool>* stop);

struct Config {
  // Base https address of the update server.
  std::string update_server;
  // Extra CA bundle (tests only).
  std::string ca_file;
  // Base64 of the minisign public-key file that every build must match.
  std::string pubkey;
  // The running program's version.
  std::string version;
  std::string user_agent;
  // The installed program; empty: the running executable.
  fs::path exe;
  // "x86_64" or "aarch64"; empty: this build's.
  std::string arch;
  std::chrono::milliseconds check_timeout{std::chrono::seconds(30)};
  // A download that moves no byte for this long ends.
  std::chrono::seconds stall_time{60};
  // The slowest a build download may be on the whole, in bytes per second:
  // a body that trickles ends after its length at this speed.
  std::uint64_t min_rate = 8 * 1024;
  // A larger body is refused; the stripped build is a few MiB.
  std::uint64_t max_size = std::uint64_t{256} << 20;
  // The downloaded build must say its version within this time.
  std::chrono::milliseconds version_limit{std::chrono::seconds(10)};
  // Ends a check or a download in flight once set.
  const std::atomic<bool>* stop = nullptr;
};

// A newer build offered by the update server.
struct Offer {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  // The text of the build's signature file.
  std::string signature;
};

// The offer in an update document for this architecture ("x86_64",
// "aarch64"): none when its version is not newer than `running`, an error
// text for the user when the document cannot be used.
util::Result<std::optional<Offer>> read_offer(const util::json::Value& doc, const Version& running,
                                              std::string_view arch);

// Length of one piece of the body, and the length the response announced.
using PieceFn = std::function<void(std::uint64_t piece, std::optional<std::uint64_t> total)>;

// A build written beside the installed program, not yet in its place. It is
// removed again unless it was installed.
class Staged {
 public:
  Staged() = default;
  Staged(fs::path staged, fs::path target) : path_(std::move(staged)), target_(std::move(target)) {}
  ~Staged();
  Staged(Staged&& other) noexcept;
  Staged& operator=(Staged&& other) noexcept;
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;

  const fs::path& path() const { return path_; }
  const fs::path& target() const { return target_; }
  // Renames the staged file over the installed program in one step.
  util::Status install();

 private:
  fs::path path_;
  fs::path target_;
};

class Updater {
 public:
  // Fails when the build has no valid public key or the running version does
  // not read as a version.
  static util::Result<Updater> create(Config config);

  const Config& config() const { return config_; }

  // An offer only for a version newer than the running one.
  util::Result<std::optional<Offer>> check() const;

  // The build, written beside the installed program as it arrives; kept
  // only when its signature matched the configured key and, run with
  // `--version`, it starts here and says the offered version.
  // `piece` sees every piece of the body as it arrives. `refused` is set
  // when the whole body came and was refused, so that the same offer need
  // not be fetched again.
  util::Result<Staged> download(const Offer& offer, const PieceFn& piece,
                                bool* refused = nullptr) const;

  // The installed program's file, resolved; fails when it is not a regular
  // file or its folder does not take new files, so that an update that
  // cannot be installed is not downloaded.
  util::Result<fs::path> install_location() const;

  // Writes the build beside the installed program with mode 0755 and flushes
  // it to the disk.
  util::Result<Staged> stage(std::string_view build) const;

 private:
  explicit Updater(Config config, PublicKey key) : config_(std::move(config)), key_(key) {}
  net::Client client(bool whole_limit) const;
  // An empty staged file and its descriptor, open for writing.
  util::Result<std::pair<Staged, int>> open_stage() const;
  // The staged build runs here and is `offer`'s version.
  util::Status prove(const Staged& staged, const Offer& offer) const;

  Config config_;
  PublicKey key_;
};

// Claims the one installation of a build that may run in this process, so
// that the page's install and the automatic one never stage, stop the jobs
// and swap at the same time. Empty when another installation holds it.
class InstallClaim {
 public:
  static std::optional<InstallClaim> take();
  ~InstallClaim();
  InstallClaim(InstallClaim&& other) noexcept : held_(other.held_) { other.held_ = false; }
  InstallClaim& operator=(InstallClaim&&) = delete;
  InstallClaim(const InstallClaim&) = delete;
  InstallClaim& operator=(const InstallClaim&) = delete;

 private:
  InstallClaim() : held_(true) {}
  bool held_;
};

inline constexpr const char* kInstallBusy = "Another update is being installed right now.";

// What an installation needs from the running program.
struct Host {
  std::function<void(std::string_view event, std::string payload_json)> emit;
  // Engine::busy.
  std::function<bool()> busy;
  // prepare_for_update: records the active jobs and stops the engine.
  std::function<void()> prepare;
  // Starts the installed build in place of this process; returns only on
  // failure (a test's stand-in returns success).
  std::function<util::Status(const fs::path& exe)> restart;
  // After prepare, when the swap or the restart failed: the program goes
  // back to work as it was before the attempt.
  std::function<void()> resume;
};

inline constexpr const char* kNotInstalled = "The update was not installed.";

// Every step that can fail before the jobs are touched: claims the
// installation; then `before_prepare` (false: give up without touching
// anything, kNotInstalled), prepare, the swap and the restart.
util::Status install_and_restart(const Updater& updater, Staged& staged, const Host& host,
                                 const std::function<bool()>& before_prepare = {});

// Removes staged builds that a killed install left beside the program
// (`exe`, or the running program when empty). For the start-up, before any
// install can stage one.
void remove_staged_leftovers(const fs::path& exe);

// The arguments for the restarted program: this run's own arguments without
// the program name and without links of the program's URL scheme, which
// this run has already handed over.
std::vector<std::string> restart_args(const std::vector<std::string>& argv_without_program);

// This process's arguments after the program name, from /proc/self/cmdline.
std::vector<std::string> own_args();

// Replaces this process with `exe` run with `args` (signal mask cleared: a
// pool thread blocks every signal). Returns only on failure.
util::Status exec_program(const fs::path& exe, const std::vector<std::string>& args);

// The real restart: every child killed and reaped, then
// exec_program(exe, restart_args(own_args())), or `exec` in its place when
// given (a test's stand-in for the exec).
util::Status restart_process(const fs::path& exe,
                             const std::function<util::Status(const fs::path&)>& exec = {});

}  // namespace update
