#include "app/app.h"

#include <boost/asio/post.hpp>
#include <thread>

namespace app {

namespace {
unsigned pool_size() {
  unsigned n = std::thread::hardware_concurrency();
  return n < 4 ? 4 : n;
}
}  // namespace

App::App(std::shared_ptr<shell::Shell> shell, AppOptions options)
    : shell_(std::move(shell)), options_(std::move(options)), pool_(pool_size()) {}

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

void App::spawn(std::function<void()> fn) {
  boost::asio::post(pool_, std::move(fn));
}

void App::shutdown() {
  std::call_once(shutdown_once_, [this] {
    if (auto st = state()) {
      // No new hand-over or cookie reaches an engine that is shutting down.
      if (st->bridge) st->bridge->stop();
      // Transfers and warm-ups end first so that joining below is quick.
      if (st->tools) st->tools->stop();
      if (st->tools_refresh) st->tools_refresh->stop();
      if (st->auto_update) st->auto_update->stop();
      if (st->follows) st->follows->stop();
      if (st->engine) st->engine->shutdown();
    }
    pool_.join();
  });
}

}  // namespace app
