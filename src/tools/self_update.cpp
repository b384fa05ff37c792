/*
 * Runs the installed yt-dlp to ask its version and to let it update itself. self_update_ytdlp
 * takes the installation lock, runs the update and records the version reported afterwards, so
 * that needs_work compares the manifest with what is on disk. Only then does it clean up and turn
 * the output into a summary or an error. Both runs have a time limit and are given the stop token.
 */
#include <chrono>

#include "tools/tools.h"
#include "util/capture.h"
#include "util/process.h"
#include "util/text.h"

namespace tools {

namespace {

constexpr const char* kUpdateFailed = "Engine update failed.";

// The line that sums up a self-update, searched from the last line back.
std::string summary_line(std::string_view output) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t nl = output.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(output.substr(start));
      break;
    }
    std::string_view line = output.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  // The latest matching line wins: when an ERROR line is followed by an "up to date" line, the
  // second is returned.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view line = *it;
    if (line.find("Updated yt-dlp") != std::string_view::npos ||
        line.find("up to date") != std::string_view::npos || line.rfind("ERROR", 0) == 0) {
      return std::string(util::trim(line));
    }
  }
  return {};
}

// Holds the installation lock for one scope.
class InstallationLock {
 public:
  explicit InstallationLock(Tools& tools) : tools_(tools), held_(tools.lock_installation()) {}
  ~InstallationLock() {
    // After a refused lock there is nothing to release, and unlocking would break the pairing
    // lock_installation asks for.
    if (held_) tools_.unlock_installation();
  }
  InstallationLock(const InstallationLock&) = delete;
  InstallationLock& operator=(const InstallationLock&) = delete;
  bool held() const { return held_; }

 private:
  Tools& tools_;
  bool held_;
};

}  // namespace

std::optional<std::string> Tools::ytdlp_version() const {
  if (stopped()) return std::nullopt;
  auto cmd = util::new_tool_command(ytdlp_path(dir()).string())
                 .arg("--version")
                 .set_stdout(util::Stdio::pipe)
                 .set_stderr(util::Stdio::null);
  const auto run = util::run_capture(cmd, config().version_query_limit, &stop_token());
  if (!run.exited()) return std::nullopt;
  const std::string text = util::lossy_utf8(run.out);
  const std::string_view version = util::trim(text);
  if (version.empty()) return std::nullopt;
  return std::string(version);
}

util::Result<std::string> Tools::self_update_ytdlp() {
  // Serialised with installations: an installation's clean-up would remove
  // the folder yt-dlp is rewriting, and "-U" would write over a file being
  // swapped.
  InstallationLock lock(*this);
  if (!lock.held()) return util::Err(kUpdateFailed);

  auto cmd = util::new_tool_command(ytdlp_path(dir()).string())
                 .arg("--ignore-config")
                 .arg("-U")
                 .set_stdout(util::Stdio::pipe)
                 .set_stderr(util::Stdio::pipe);
  const auto run = util::run_capture(cmd, config().self_update_limit, &stop_token());
  if (run.end == util::CaptureEnd::start_failed) return util::Err(run.error);
  // Quitting: nothing more is started or recorded.
  if (stopped()) return util::Err(kUpdateFailed);

  // stderr goes last, so summary_line, searching backwards, meets its lines before those of
  // stdout.
  const std::string output = util::lossy_utf8(run.out) + util::lossy_utf8(run.err);
  // Done even when the run failed or was killed, since the program may have been replaced by then.
  // ytdlp_version takes no lock, so it can be called while this one is held.
  if (auto version = ytdlp_version()) set_installed("yt-dlp", *version);
  cleanup_old();

  if (!run.exited()) return util::Err(kUpdateFailed);
  std::string summary = summary_line(output);
  if (run.status.success()) return summary;
  // Tested before the summary, so a yt-dlp that cannot update itself counts as success with empty
  // text even if it printed an ERROR line.
  if (output.find("Auto-update is not supported") != std::string::npos) return std::string();
  if (!summary.empty()) return util::Err(std::move(summary));
  return util::Err(kUpdateFailed);
}

}  // namespace tools
