#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/asset_scope.h"
#include "shell/asset_server.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/config.h"
#include "shell/shell.h"

// The desktop shell over GTK 3 and WebKitGTK: the window "main" with the
// page, the command bridge and events, the player's file listener, the
// menu-bar icon, dialogs, clipboard, notifications, opener, single-instance
// forwarding and signal handling. GTK is touched on the main thread only;
// every call from elsewhere is queued to the main loop in call order.
namespace shell {

struct MainQueue;

struct MenuItem {
  std::string id;  // empty: a separator
  std::string text;
};

struct TrayOptions {
  std::string icon_name;        // icon-theme name of the menu-bar image
  std::string icon_theme_path;  // folder holding it; empty for the system theme
  std::string tooltip;
  std::vector<MenuItem> items;
};

struct GtkShellOptions {
  AppConfig config;
  // The GApplication id; a second launch with the same id hands over.
  std::string app_id;
  // Website data (local storage and the like) lives in this folder.
  std::filesystem::path web_data_dir;
  std::filesystem::path web_cache_dir;
  const AssetTable* assets = nullptr;  // the embedded table when null
};

class GtkShell : public Shell {
 public:
  // Called for every page call that carries the start script's token; returns
  // false for a name it does not know (the call is then rejected with
  // "Unknown command: <name>"). May answer later, from any thread.
  using CommandHandler =
      std::function<bool(const std::string& name, const std::string& args_json, Reply reply)>;

  explicit GtkShell(GtkShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Handlers; set before run(). All run on the main thread.
  void on_command(CommandHandler handler);
  // Runs once the loop is ready and the window exists (hidden); an error is
  // printed and ends the run with code 1.
  void on_setup(std::function<util::Status(const std::vector<std::string>& args)> setup);
  // A second launch handed its arguments (program path first).
  void on_second_launch(std::function<void(const std::vector<std::string>& args)> handler);
  // The desktop asked to activate the running program without arguments.
  void on_reopen(std::function<void()> handler);
  // The user closed the window; the owner hides it or exits. Without a
  // handler the program exits.
  void on_close_requested(std::function<void()> handler);
  void on_focus_changed(std::function<void(bool focused)> handler);
  // The loop is ending (exit(), a signal, or the last hold released).
  void on_exit(std::function<void()> handler);
  // The display went away (logout, X server gone): the toolkit cannot go on,
  // and the process ends with status 1 once `handler` returns. It runs on
  // the main thread inside the toolkit, so it must not touch the window.
  void on_display_lost(std::function<void()> handler);

  // Builds the menu-bar icon; `chosen` receives the item id. Main thread
  // (call it from the setup step). Its menu is there at once; the icon
  // itself comes once the page has loaded (at the latest a few seconds
  // after start), and a failure then ends the program with status 1.
  util::Status set_tray(TrayOptions options, std::function<void(const std::string& id)> chosen);

  // Runs the application on the calling (main) thread and returns the exit
  // code. "--automation" among the arguments lets WebDriver drive the window.
  int run(int argc, char** argv);

  bool automation() const { return automation_; }

  // Test hooks, refused unless started with --automation.
  util::Status automation_choose_menu(const std::string& id);
  util::Status automation_close_window();
  // Answers the next pick() without showing a chooser: the given paths, or
  // cancel when none.
  util::Status automation_answer_next_dialog(std::optional<std::vector<std::string>> paths);

  // The player's listener origin ("http://127.0.0.1:PORT"), empty when it
  // could not start.
  std::string asset_origin() const;

  // Shell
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

  struct Native;  // GTK and WebKit objects, main thread only

 private:
  // Queues `fn` to run on the main loop after everything queued before it.
  void post(std::function<void()> fn);

  GtkShellOptions options_;
  bool automation_ = false;
  std::string token_;
  AssetScope scope_;
  AssetServer asset_server_{scope_};

  CommandHandler command_;
  std::function<util::Status(const std::vector<std::string>&)> setup_;
  std::function<void(const std::vector<std::string>&)> second_launch_;
  std::function<void()> reopen_;
  std::function<void()> close_requested_;
  std::function<void(bool)> focus_changed_;
  std::function<void()> exit_handler_;
  std::function<void()> display_lost_;

  // Shared with replies that may outlive the shell.
  std::shared_ptr<MainQueue> queue_;

  std::atomic<int> focused_{-1};  // -1 unknown, 0, 1
  std::atomic<int> exit_code_{0};

  std::mutex hooks_mu_;
  std::optional<std::optional<std::vector<std::string>>> next_dialog_answer_;

  std::unique_ptr<Native> native_;

  friend struct ShellCallbacks;
};

}  // namespace shell
