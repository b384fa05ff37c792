/*
 * Acts on the tray menu and the window's close button. The handler on_menu_event matches the ids
 * that tray_items lists, so the two must agree; an unknown id does nothing. Menu quit and a close
 * without closeToTray both end in quit_app.
 */
#include <atomic>

#include "app/app.h"
#include "update/signals.h"

namespace app {

namespace {
std::atomic<bool> CLOSE_HINT_SHOWN{false};
}

void show_main(App& app) {
  update::UPDATE_POKE.exchange(true);
  update::UPDATE_NOTIFY().notify_one();
  auto& sh = app.shell();
  sh.show_window();
  sh.unminimize_window();
  sh.focus_window();
}

std::vector<TrayItem> tray_items() {
  return {
      {"open", "Open ZORV Video Downloader"},
      {"pause_all", "Pause all downloads"},
      {"resume_all", "Resume all downloads"},
      {"", ""},
      {"quit", "Quit"},
  };
}

void on_menu_event(App& app, const std::string& id) {
  if (id == "open") {
    show_main(app);
  } else if (id == "pause_all" || id == "resume_all") {
    // Off the window's thread, like the page's commands for the whole list.
    auto st = app.state();
    if (!st) return;
    // Engine and choice are captured by value because the task may run after `id` is gone.
    auto act = [engine = st->engine, pause = id == "pause_all"] {
      pause ? engine->pause_all() : engine->resume_all();
    };
    // With every thread of the pool held up, the click still acts.
    if (!app.spawn(act) && !app.quitting()) act();
  } else if (id == "quit") {
    quit_app(app);
  }
}

void on_close_requested(App& app) {
  // Without a state there is no setting to read, so the window just hides.
  if (auto st = app.state()) {
    if (!st->engine->settings().closeToTray) {
      quit_app(app);
      return;
    }
  }
  app.shell().hide_window();
  // The exchange lets only the first hiding in a run show the hint.
  if (!CLOSE_HINT_SHOWN.exchange(true)) {
    app.shell().notify("ZORV is still running",
                       "Downloads continue in the background. Quit with Ctrl+Q or from the ZORV "
                       "icon in the panel.");
  }
}

void quit_app(App& app) {
  app.begin_quit();
  app.shell().exit(0);
}

}  // namespace app
