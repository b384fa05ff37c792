/*
 * Turns shell calls into entries in in-memory lists and answers queries from stored values,
 * without touching a desktop. Each method takes mu_ for its access to the state, so calls may come
 * from several threads. Getters return copies, which stay valid while recording goes on. Emitting
 * an event also wakes threads blocked in wait_for_event, which recount the recorded events.
 */
#include "shell/recording_shell.h"

#include <chrono>

namespace shell {

// Takes mu_ itself and the mutex is not recursive, so methods that already hold the lock append to
// calls_ directly instead of calling this.
void RecordingShell::record(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

void RecordingShell::emit(std::string_view event, std::string payload_json) {
  {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), std::move(payload_json)});
    calls_.push_back("emit " + std::string(event));
  }
  // Notifies after the lock is released, so a woken waiter does not immediately block on mu_
  // again.
  cv_.notify_all();
}

void RecordingShell::show_window() {
  std::lock_guard lock(mu_);
  visible_ = true;
  calls_.push_back("show");
}

void RecordingShell::unminimize_window() {
  record("unminimize");
}

void RecordingShell::focus_window() {
  std::lock_guard lock(mu_);
  calls_.push_back("focus");
}

void RecordingShell::hide_window() {
  std::lock_guard lock(mu_);
  visible_ = false;
  calls_.push_back("hide");
}

std::optional<bool> RecordingShell::window_focused() {
  std::lock_guard lock(mu_);
  return focused_;
}

void RecordingShell::notify(std::string title, std::string body) {
  std::lock_guard lock(mu_);
  // The title is copied into the log before the next line moves it away; in the other order the
  // log could lose it.
  calls_.push_back("notify " + title);
  notes_.emplace_back(std::move(title), std::move(body));
}

void RecordingShell::set_progress(std::optional<int> percent) {
  std::lock_guard lock(mu_);
  // An empty value is kept as an entry of its own. Progress goes only into this list, not into
  // calls_.
  progress_.push_back(percent);
}

util::Status RecordingShell::open(std::string target) {
  std::lock_guard lock(mu_);
  calls_.push_back("open " + target);
  // The attempt is already in calls_ at this point, but opened_ receives only targets that
  // succeeded.
  if (open_error_) return util::Err(*open_error_);
  opened_.push_back(std::move(target));
  return {};
}

util::Status RecordingShell::reveal(std::string path) {
  std::lock_guard lock(mu_);
  calls_.push_back("reveal " + path);
  if (open_error_) return util::Err(*open_error_);
  // Shares opened_ and the preset error with open(), so the list mixes both kinds in call order;
  // calls_ tells them apart by prefix.
  opened_.push_back(std::move(path));
  return {};
}

util::Status RecordingShell::write_clipboard(std::string text) {
  std::lock_guard lock(mu_);
  calls_.push_back("clipboard-write");
  clipboard_ = std::move(text);
  return {};
}

void RecordingShell::read_clipboard(std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> text;
  {
    std::lock_guard lock(mu_);
    calls_.push_back("clipboard-read");
    text = clipboard_;
  }
  // Runs on the calling thread before this method returns, but outside the lock, so the callback
  // may call back into this object without deadlocking.
  done(std::move(text));
}

void RecordingShell::pick(DialogOptions options,
                          std::function<void(std::vector<std::string>)> done) {
  std::vector<std::string> answer;
  {
    std::lock_guard lock(mu_);
    calls_.push_back("pick " + options.title);
    // Copied rather than moved out, so later picks get the same answer until it is replaced.
    answer = pick_answer_;
  }
  done(std::move(answer));
}

util::Status RecordingShell::allow_asset(std::string path) {
  std::lock_guard lock(mu_);
  assets_.push_back(std::move(path));
  return {};
}

void RecordingShell::exit(int code) {
  std::lock_guard lock(mu_);
  calls_.push_back("exit");
  // Only stores the code and returns, so the caller keeps running; a second call overwrites the
  // first code.
  exit_code_ = code;
}

std::vector<RecordingShell::Event> RecordingShell::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<RecordingShell::Event> RecordingShell::events_named(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

std::vector<std::string> RecordingShell::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::pair<std::string, std::string>> RecordingShell::notifications() const {
  std::lock_guard lock(mu_);
  return notes_;
}

std::vector<std::optional<int>> RecordingShell::progress() const {
  std::lock_guard lock(mu_);
  return progress_;
}

std::vector<std::string> RecordingShell::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

std::vector<std::string> RecordingShell::allowed_assets() const {
  std::lock_guard lock(mu_);
  return assets_;
}

std::optional<int> RecordingShell::exit_code() const {
  std::lock_guard lock(mu_);
  return exit_code_;
}

std::optional<std::string> RecordingShell::clipboard() const {
  std::lock_guard lock(mu_);
  return clipboard_;
}

bool RecordingShell::visible() const {
  std::lock_guard lock(mu_);
  return visible_;
}

// Empties the recorded histories except assets_. The exit code, visibility, clipboard and preset
// answers also keep their values.
void RecordingShell::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
  calls_.clear();
  notes_.clear();
  progress_.clear();
  opened_.clear();
}

bool RecordingShell::wait_for_event(std::string_view name, std::size_t count,
                                    int timeout_ms) const {
  std::unique_lock lock(mu_);
  // The predicate counts from the start of events_, so events emitted before the wait count too.
  // With two matches recorded, a count of 2 returns true at once, while 3 waits for one more and
  // gives false if the timeout passes first.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    std::size_t n = 0;
    for (const auto& e : events_)
      if (e.name == name) ++n;
    return n >= count;
  });
}

void RecordingShell::set_focused(std::optional<bool> focused) {
  std::lock_guard lock(mu_);
  focused_ = focused;
}

void RecordingShell::set_clipboard(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  clipboard_ = std::move(text);
}

void RecordingShell::set_pick_answer(std::vector<std::string> paths) {
  std::lock_guard lock(mu_);
  pick_answer_ = std::move(paths);
}

void RecordingShell::set_open_error(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  open_error_ = std::move(error);
}

}  // namespace shell
