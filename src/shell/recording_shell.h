/*
 * Declares a Shell that keeps its state in memory, so code driving a shell can be checked without
 * a window. A caller sets the preset answers, runs the code under test, then reads the snapshots
 * or waits for an event. One mutex guards the histories, the presets and the simulated window
 * state.
 */
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace shell {

// Records every call, answers from preset values. For tests and headless runs.
class RecordingShell : public Shell {
 public:
  struct Event {
    std::string name;
    // The JSON text as passed to emit(), neither parsed nor checked.
    std::string payload;
  };

  void emit(std::string_view event, std::string payload_json) override;
  void show_window() override;
  void unminimize_window() override;
  void focus_window() override;
  void hide_window() override;
  std::optional<bool> window_focused() override;
  void notify(std::string title, std::string body) override;
  void set_progress(std::optional<int> percent) override;
  util::Status open(std::string target) override;
  util::Status reveal(std::string path) override;
  util::Status write_clipboard(std::string text) override;
  void read_clipboard(std::function<void(std::optional<std::string>)> done) override;
  void pick(DialogOptions options, std::function<void(std::vector<std::string>)> done) override;
  util::Status allow_asset(std::string path) override;
  void exit(int code) override;

  // Snapshots, safe from any thread.
  std::vector<Event> events() const;
  std::vector<Event> events_named(std::string_view name) const;
  std::vector<std::string> calls() const;
  std::vector<std::pair<std::string, std::string>> notifications() const;
  std::vector<std::optional<int>> progress() const;
  std::vector<std::string> opened() const;
  std::vector<std::string> allowed_assets() const;
  // Empty until exit() has been called, which sets "not exited" apart from code 0.
  std::optional<int> exit_code() const;
  std::optional<std::string> clipboard() const;
  bool visible() const;
  void clear();

  // Waits until an event with this name has been emitted `count` times.
  bool wait_for_event(std::string_view name, std::size_t count, int timeout_ms) const;

  // Preset answers.
  void set_focused(std::optional<bool> focused);
  void set_clipboard(std::optional<std::string> text);
  void set_pick_answer(std::vector<std::string> paths);
  void set_open_error(std::optional<std::string> error);

 private:
  void record(std::string call);

  // Mutable because the const snapshot methods and wait_for_event lock it too.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
  // One text line per logged call, such as "show" or "open " followed by the target, in the order
  // the calls took the lock.
  std::vector<std::string> calls_;
  std::vector<std::pair<std::string, std::string>> notes_;
  std::vector<std::optional<int>> progress_;
  std::vector<std::string> opened_;
  std::vector<std::string> assets_;
  std::optional<int> exit_code_;
  // Starts as known and unfocused; an empty value has to be set explicitly.
  std::optional<bool> focused_ = false;
  // Both the preset for reads and the target of writes, so a read returns the latest of either.
  std::optional<std::string> clipboard_;
  std::vector<std::string> pick_answer_;
  // While set, open() and reveal() fail with this text.
  std::optional<std::string> open_error_;
  bool visible_ = false;
};

}  // namespace shell
