#include <poll.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "tools/tools.h"
#include "util/process.h"
#include "util/text.h"

namespace tools {

namespace {

constexpr const char* kUpdateFailed = "Engine update failed.";

struct Captured {
  std::string out;
  std::string err;
  // None when the run was killed: its time limit passed or quit came.
  std::optional<util::ExitStatus> status;
};

// Starts `cmd` and reads its piped streams together until both end, then
// reaps it. Past `limit`, or once `stop` is set, the whole process group is
// killed and reaped.
util::Result<Captured> run_captured(const util::Command& cmd, std::chrono::milliseconds limit,
                                    const std::atomic<bool>& stop) {
  using Clock = std::chrono::steady_clock;
  auto started = cmd.start();
  if (!started) return util::Err(started.error());
  util::Child child = std::move(*started);
  util::Fd pipes[2] = {child.take_stdout(), child.take_stderr()};
  Captured got;
  std::string* sinks[2] = {&got.out, &got.err};
  const auto deadline = Clock::now() + limit;

  auto kill = [&]() -> util::Result<Captured> {
    util::kill_tree(child.pid());
    (void)child.wait();
    got.status.reset();
    return got;
  };

  for (;;) {
    if (stop.load() || Clock::now() >= deadline) return kill();
    pollfd fds[2];
    int which[2];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (!pipes[i].valid()) continue;
      fds[n] = {pipes[i].get(), POLLIN, 0};
      which[n++] = i;
    }
    if (n == 0) {
      auto ended = child.try_wait();
      if (!ended) return kill();
      if (*ended) {
        got.status = **ended;
        return got;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // Short waits so that the limit and quitting are noticed promptly.
    const int ready = ::poll(fds, n, 100);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return kill();
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      char buf[16384];
      const ssize_t r = pipes[which[k]].read(buf, sizeof buf);
      if (r <= 0) {
        pipes[which[k]].reset();
      } else {
        sinks[which[k]]->append(buf, static_cast<std::size_t>(r));
      }
    }
  }
}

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
  auto run = run_captured(cmd, config().version_query_limit, stop_token());
  if (!run || !run->status) return std::nullopt;
  const std::string text = util::lossy_utf8(run->out);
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
  auto run = run_captured(cmd, config().self_update_limit, stop_token());
  if (!run) return util::Err(run.error());
  // Quitting: nothing more is started or recorded.
  if (stopped()) return util::Err(kUpdateFailed);

  const std::string output = util::lossy_utf8(run->out) + util::lossy_utf8(run->err);
  if (auto version = ytdlp_version()) set_installed("yt-dlp", *version);
  cleanup_old();

  if (!run->status) return util::Err(kUpdateFailed);
  std::string summary = summary_line(output);
  if (run->status->success()) return summary;
  if (output.find("Auto-update is not supported") != std::string::npos) return std::string();
  if (!summary.empty()) return util::Err(std::move(summary));
  return util::Err(kUpdateFailed);
}

}  // namespace tools
