#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

// The desktop shell as the rest of the program sees it. The GTK build
// implements it over GTK and WebKitGTK; tests use RecordingShell. Every
// method may be called from any thread: the implementation marshals to the
// UI thread itself and keeps the order of events.
namespace shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot, lower case
};

struct DialogOptions {
  enum class Kind { Folder, File, Files };
  Kind kind = Kind::File;
  std::string title;
  std::vector<FileFilter> filters;
  // The folder the chooser opens in; empty leaves it to the toolkit.
  std::string folder;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends a named event to the page; `payload_json` is serialised JSON.
  // Queued to the UI loop in call order, also when called on the UI thread.
  virtual void emit(std::string_view event, std::string payload_json) = 0;

  // The main window. Errors are not reported: callers ignore them.
  virtual void show_window() = 0;
  virtual void unminimize_window() = 0;
  virtual void focus_window() = 0;
  virtual void hide_window() = 0;
  // None when the window does not exist or cannot tell.
  virtual std::optional<bool> window_focused() = 0;

  // Desktop notification; best effort.
  virtual void notify(std::string title, std::string body) = 0;
  // Progress indicator of the window: a whole percentage, or none to remove it.
  virtual void set_progress(std::optional<int> percent) = 0;

  // Opens a link or path with the desktop's default handler.
  virtual util::Status open(std::string target) = 0;
  // Shows the file selected in the file manager.
  virtual util::Status reveal(std::string path) = 0;

  virtual util::Status write_clipboard(std::string text) = 0;
  // Calls `done` with the clipboard text, or none when there is no text.
  // The callback may run on another thread.
  virtual void read_clipboard(std::function<void(std::optional<std::string>)> done) = 0;

  // Runs a native chooser; `done` receives the chosen paths, empty when the
  // user cancelled. The callback may run on another thread.
  virtual void pick(DialogOptions options, std::function<void(std::vector<std::string>)> done) = 0;

  // Lets the page's player read exactly this file.
  virtual util::Status allow_asset(std::string path) = 0;

  // Ends the main loop; the process then leaves with `code`.
  virtual void exit(int code) = 0;
};

}  // namespace shell
