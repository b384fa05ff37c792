#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.h"
#include "browsers/browsers.h"
#include "build_config.h"
#include "engine/engine.h"
#include "follow/follow.h"
#include "search/sites.h"
#include "shell/shell.h"
#include "tools/refresh.h"
#include "tools/tools.h"
#include "update/auto_update.h"
#include "util/blocking_pool.h"
#include "util/json.h"
#include "util/result.h"

namespace app {

namespace fs = std::filesystem;

// The shared application state, registered once by the setup step.
struct AppState {
  fs::path data_dir;
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<tools::Tools> tools;
  // Started as the last step of the setup; stopped and joined at quit.
  std::shared_ptr<tools::ToolsRefresh> tools_refresh;
  // The automatic update loop; stopped and joined at quit.
  std::shared_ptr<update::AutoUpdate> auto_update;
  // Followed channels; owns the channel checker, stopped at quit.
  std::shared_ptr<follow::Follows> follows;

  // Last contacts of the browser extension; the bridge records them.
  std::shared_ptr<browsers::Seen> seen;
  // The loopback bridge; stopped and joined at quit.
  std::shared_ptr<bridge::Bridge> bridge;

  std::mutex stores_mu;
  std::optional<std::map<std::string, std::string>> stores;

  std::mutex pending_mu;
  std::vector<util::json::Value> pending;

  std::optional<std::uint16_t> bridge_port;
};

struct TrayItem {
  std::string id;  // empty: a separator
  std::string text;
};
using TrayBuilder = std::function<util::Status(std::vector<TrayItem> items,
                                               std::function<void(const std::string& id)> chosen)>;

// What differs between the program and a test run of the same core.
struct AppOptions {
  // Empty: the platform's data folder.
  fs::path data_dir;
  // None: the platform's download folder.
  std::optional<fs::path> downloads_dir;
  tools::Config tools_config = tools::default_config();
  // Builds the menu-bar icon; without one there is no icon (tests).
  TrayBuilder build_tray;
  // The executable written into the login item; empty: the running one.
  fs::path exe_path;
  std::string version;
  // Ports the bridge tries in order (tests pass 0 for a free one).
  std::vector<std::uint16_t> bridge_ports = bridge::kPorts;
  // The bridge's socket timing (tests under a sanitizer lengthen it).
  bridge::Limits bridge_limits{};
  // The bundled resources (the browser extension); empty: the platform's.
  fs::path resource_dir;
  // Folders searched for installed browsers; none: the platform's.
  std::optional<std::vector<fs::path>> browser_dirs;
  // Where the searches send their requests; tests use loopback servers.
  search::Sites search_sites{};
  // Base64 of the minisign public-key file that every new build must match.
  std::string updater_pubkey = build::kUpdaterPubkey;
  // Starts the installed build in place of this process once every tool is
  // gone; empty: exec.
  std::function<util::Status(const fs::path& exe)> restart;
  // The automatic update loop's clock; none: the system's monotonic clock.
  std::shared_ptr<const util::LoopClock> update_clock;
};

// The application handle: the shell, the registered state and the blocking
// pool that commands hand their long work to.
class App : public std::enable_shared_from_this<App> {
 public:
  App(std::shared_ptr<shell::Shell> shell, AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  shell::Shell& shell() const { return *shell_; }
  const std::shared_ptr<shell::Shell>& shell_ptr() const { return shell_; }
  const AppOptions& options() const { return options_; }

  // None until the setup step has registered it.
  std::shared_ptr<AppState> state() const;
  void register_state(std::shared_ptr<AppState> state);

  // Runs `fn` on the blocking pool, never behind another task; false when
  // it will not run (quitting, or no thread could be made).
  bool spawn(std::function<void()> fn);

  // The first step of quitting, the same on every way the program ends, at
  // once and from any thread: every stop is set, the jobs are paused and
  // every tool run and transfer ends; threads waiting for the shell give up.
  // Idempotent.
  void begin_quit();
  bool quitting() const { return quitting_.load(); }

  // Quit path, idempotent: stops tool work and the engine, then joins the
  // pool. Never waits for a transfer.
  void shutdown();

 private:
  std::shared_ptr<shell::Shell> shell_;
  AppOptions options_;
  util::BlockingPool pool_;
  std::atomic<bool> quitting_{false};
  std::atomic<bool> quit_applied_{false};
  mutable std::mutex state_mu_;
  std::shared_ptr<AppState> state_;
  std::once_flag shutdown_once_;
};

// Window and menu-bar icon.
void show_main(App& app);
std::vector<TrayItem> tray_items();
void on_menu_event(App& app, const std::string& id);
void on_close_requested(App& app);
// Stops the jobs (when the state exists) and asks the shell to exit with 0.
void quit_app(App& app);

// Deep links and hand-overs.
void handle_open_args(App& app, const std::vector<std::string>& args);
// The hand-over item of one "rozivi://" link that names a web link to add,
// else none.
std::optional<util::json::Value> deep_link_item(std::string_view text);
void external_add(App& app, util::json::Value payload);
util::json::Value take_pending(AppState& st);

// Fills the encoder cache for later conversions after `delay`, on the
// blocking pool; quit ends the wait and the test encodes.
void probe_encoder_later(App& app, std::chrono::milliseconds delay);

// The automatic update loop over this application, not yet started.
std::shared_ptr<update::AutoUpdate> make_auto_update(App& app);

// The setup step; an error is fatal.
util::Status setup_app(App& app, const std::vector<std::string>& args);

// The page's command entry: false when the name is unknown.
using Responder = std::function<void(bool ok, std::string json_or_message)>;
bool invoke_handler(App& app, const std::string& name, const std::string& args_json,
                    Responder respond);

}  // namespace app
