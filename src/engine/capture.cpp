#include "engine/capture.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "engine/engine.h"
#include "tools/tools.h"
#include "util/capture.h"
#include "util/file.h"
#include "util/text.h"

namespace engine {

namespace {
constexpr std::size_t kChunk = 8192;
constexpr const char* kLineBuffering = "/usr/libexec/coreutils/libstdbuf.so";

// yt-dlp writes its post-processor records without a line end, so a whole
// run of them, and an error that follows, would arrive as one line at the
// very end. Inside such a record a new record starts at a further tag or at
// a glued-on error or warning.
constexpr std::string_view kPostTag = "[kqzpp] ";
constexpr std::string_view kGlued[] = {"[", "ERROR:", "WARNING:"};

bool is_post_record(std::string_view line) {
  return line.starts_with(kPostTag) && line.find('|') != std::string_view::npos;
}

// The length of the marker at the end of `line` that starts a new record,
// or 0.
std::size_t glued_start(std::string_view line) {
  if (!line.starts_with(kPostTag)) return 0;
  for (auto m : kGlued)
    if (line.size() >= kPostTag.size() + m.size() && line.ends_with(m)) return m.size();
  return 0;
}

}  // namespace

void line_buffered(util::Command& cmd) {
  struct stat st {};
  // Only the system's own copy is preloaded into the tools.
  if (::stat(kLineBuffering, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) return;
  std::string preload = kLineBuffering;
  if (auto inherited = cmd.env_value("LD_PRELOAD"); inherited && !inherited->empty())
    preload += ":" + *inherited;
  cmd.env("LD_PRELOAD", preload).env("_STDBUF_O", "L");
}

util::Command tool_command(const Engine& engine, const std::vector<std::string>& args) {
  return tool_command(engine.tools_dir(), args);
}

util::Command tool_command(const fs::path& tools_dir, const std::vector<std::string>& args) {
  auto cmd = util::new_tool_command(tools::ytdlp_path(tools_dir).string());
  const std::string first = tools_dir.string();
  // A folder name holding ":" cannot be put on PATH without changing its
  // meaning; the inherited PATH is kept then.
  if (first.find(':') == std::string::npos) {
    std::string path = first;
    if (const char* inherited = std::getenv("PATH"); inherited && *inherited)
      path += std::string(":") + inherited;
    cmd.env("PATH", path);
  }
  cmd.env("PYTHONIOENCODING", "utf-8");
  cmd.args(args);
  cmd.set_stdout(util::Stdio::pipe).set_stderr(util::Stdio::pipe);
  return cmd;
}

util::Result<Capture> run_capture(util::Command cmd, std::chrono::milliseconds timeout,
                                  const std::atomic<bool>* stop) {
  util::Captured run = util::run_capture(cmd, timeout, stop);
  switch (run.end) {
    case util::CaptureEnd::start_failed:
      return util::Err(fmt::format("Could not start the download engine: {}", run.error));
    case util::CaptureEnd::no_thread:
      return util::Err(
          fmt::format("Could not start the download engine: {}", util::errno_text(EAGAIN)));
    case util::CaptureEnd::stopped:
      return util::Err(std::string(kStopped));
    case util::CaptureEnd::timed_out:
      return util::Err(std::string(kTooLong));
    case util::CaptureEnd::exited:
      break;
  }
  Capture c;
  c.success = run.status.success();
  c.out = util::lossy_utf8(run.out);
  c.err = util::lossy_utf8(run.err);
  return c;
}

LineChannel::Sender::Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {
  if (!s_) return;
  std::lock_guard l(s_->mu);
  ++s_->senders;
}

LineChannel::Sender::Sender(const Sender& o) : Sender(o.s_) {}

LineChannel::Sender::~Sender() {
  if (!s_) return;
  {
    std::lock_guard l(s_->mu);
    --s_->senders;
  }
  s_->cv.notify_all();
}

bool LineChannel::Sender::send(std::string line) {
  if (!s_) return false;
  {
    std::lock_guard l(s_->mu);
    if (s_->receiver_gone) return false;
    s_->lines.push_back(std::move(line));
  }
  s_->cv.notify_one();
  return true;
}

LineChannel::LineChannel() : s_(std::make_shared<Shared>()) {}

LineChannel::~LineChannel() {
  std::lock_guard l(s_->mu);
  s_->receiver_gone = true;
  s_->lines.clear();
}

std::optional<std::string> LineChannel::recv() {
  std::unique_lock l(s_->mu);
  s_->cv.wait(l, [&] { return !s_->lines.empty() || s_->senders == 0; });
  if (s_->lines.empty()) return std::nullopt;
  std::string line = std::move(s_->lines.front());
  s_->lines.pop_front();
  return line;
}

std::optional<std::string> LineChannel::recv_until(std::chrono::steady_clock::time_point deadline,
                                                   bool& timed_out) {
  std::unique_lock l(s_->mu);
  timed_out =
      !s_->cv.wait_until(l, deadline, [&] { return !s_->lines.empty() || s_->senders == 0; });
  if (timed_out || s_->lines.empty()) return std::nullopt;
  std::string line = std::move(s_->lines.front());
  s_->lines.pop_front();
  return line;
}

bool forward_line(LineChannel::Sender& tx, std::string& line) {
  std::string text(util::trim(util::lossy_utf8(line)));
  line.clear();
  if (text.empty()) return true;
  return tx.send(std::move(text));
}

void output_reader(util::Fd stream, LineChannel::Sender tx) {
  std::string line;
  char buf[kChunk];
  for (;;) {
    ssize_t n = stream.read(buf, sizeof buf);
    if (n <= 0) break;  // the end, or a read error treated like it
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c == '\r' || c == '\n') {
        if (!forward_line(tx, line)) return;
        continue;
      }
      line.push_back(c);
      if (std::size_t m = glued_start(line)) {
        std::string next = line.substr(line.size() - m);
        line.resize(line.size() - m);
        if (!forward_line(tx, line)) return;
        line = std::move(next);
      }
    }
    // A read that emptied the pipe ends with whatever the tool wrote last;
    // yt-dlp writes each post-processor record whole and then waits for
    // the step, so the record is complete and its stage shows now.
    if (static_cast<std::size_t>(n) < sizeof buf && is_post_record(line) && !forward_line(tx, line))
      return;
  }
  forward_line(tx, line);
}

std::optional<std::string> last_error_line(std::string_view err) {
  std::optional<std::string_view> found;
  while (!err.empty()) {
    const auto end = err.find('\n');
    std::string_view line = err.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find("ERROR") != std::string_view::npos) found = line;
    if (end == std::string_view::npos) break;
    err.remove_prefix(end + 1);
  }
  if (!found) return std::nullopt;
  std::string text;
  constexpr std::string_view kTag = "ERROR: ";
  std::string_view rest = *found;
  for (auto at = rest.find(kTag); at != std::string_view::npos; at = rest.find(kTag)) {
    text.append(rest.substr(0, at));
    rest.remove_prefix(at + kTag.size());
  }
  text.append(rest);
  return text;
}

util::Result<util::json::Value> read_flat_listing(const Capture& run, const ListingTexts& texts,
                                                  int max_depth) {
  auto reason = [&]() -> util::Result<util::json::Value> {
    auto line = last_error_line(run.err);
    // A line that is nothing but the tag would read as an empty error.
    if (!line || util::is_blank(*line)) return util::Err(std::string(texts.failed));
    return util::Err(std::move(*line));
  };
  if (!run.success && util::is_blank(run.out)) return reason();
  auto doc = util::json::parse(util::trim(run.out), max_depth);
  if (!doc) return util::Err(std::string(texts.unreadable));
  if (!run.success && last_error_line(run.err)) {
    const auto entries = doc->is_object() ? doc->find("entries") : doc->end();
    const bool listed = entries != doc->end() && entries->is_array() &&
                        std::any_of(entries->begin(), entries->end(),
                                    [](const util::json::Value& e) { return e.is_object(); });
    if (!listed) return reason();
  }
  return doc;
}

util::Result<util::json::Value> run_flat_listing(const Engine& engine,
                                                 const std::vector<std::string>& args,
                                                 std::chrono::milliseconds limit,
                                                 const std::atomic<bool>* stop,
                                                 const ListingTexts& texts, int max_depth) {
  auto run = engine::run_capture(tool_command(engine, args), limit, stop);
  if (!run) return util::Err(run.error());
  return read_flat_listing(*run, texts, max_depth);
}

}  // namespace engine
