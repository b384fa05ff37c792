#include "app/app.h"

#include "util/capture.h"

namespace app {

App::App(std::shared_ptr<shell::Shell> shell, AppOptions options)
    : shell_(std::move(shell)), options_(std::move(options)) {}

App::~App() {
  shutdown();
}

std::shared_ptr<AppState> App::state() const {
  std::lock_guard lock(state_mu_);
  return state_;
}

void App::register_state(std::shared_ptr<AppState> state) {
  std::lock_guard lock(state_mu_);
  state_ = std::move(state);
}

bool App::spawn(std::function<void()> fn) {
  return pool_.post(std::move(fn));
}

void App::begin_quit() {
  // Every owner learns of the quit here, at once and before anything is
  // killed, so that what ends now reads as stopped, not failed: the quit
  // stop of every tool run outside the jobs, the tools' transfers and the
  // loops. The jobs stop and record their pause.
  quitting_ = true;
  auto st = state();
  if (st && !quit_applied_.exchange(true)) {
    if (st->engine) st->engine->stop_tool_runs();
    if (st->tools) st->tools->stop();
    if (st->tools_refresh) st->tools_refresh->request_stop();
    if (st->auto_update) st->auto_update->request_stop();
    if (st->follows) st->follows->request_stop();
    if (st->engine) st->engine->shutdown();
  }
  util::kill_captured_runs();
}

void App::shutdown() {
  std::call_once(shutdown_once_, [this] {
    begin_quit();
    if (auto st = state()) {
      // No new hand-over or cookie reaches an engine that is shutting down.
      if (st->bridge) st->bridge->stop();
      if (st->tools_refresh) st->tools_refresh->stop();
      if (st->auto_update) st->auto_update->stop();
      if (st->follows) st->follows->stop();
    }
    pool_.join();
    // The list's writer saves in the background; quitting ends with the
    // newest list on the disk.
    if (auto st = state())
      if (st->engine) st->engine->flush_jobs();
  });
}

}  // namespace app
