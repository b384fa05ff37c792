#include "tools/refresh.h"

#include "shell/shell.h"
#include "util/json.h"

namespace tools {

ToolsRefresh::ToolsRefresh(std::shared_ptr<shell::Shell> events, std::shared_ptr<Tools> tools,
                           RefreshTiming timing, std::shared_ptr<const util::LoopClock> clock)
    : events_(std::move(events)),
      tools_(std::move(tools)),
      timing_(timing),
      clock_(std::move(clock)) {}

ToolsRefresh::~ToolsRefresh() {
  stop();
}

void ToolsRefresh::start() {
  std::lock_guard lock(mu_);
  if (stop_ || thread_.joinable()) return;
  thread_ = std::thread([this] { tools_refresh_task(); });
}

void ToolsRefresh::stop() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    thread = std::move(thread_);
  }
  cv_.notify_all();
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

bool ToolsRefresh::sleep_until(std::chrono::nanoseconds until) {
  std::unique_lock lock(mu_);
  while (!stop_) {
    const auto left = until - clock_->now();
    if (left <= std::chrono::nanoseconds::zero()) return true;
    cv_.wait_for(lock, clock_->to_real(left));
  }
  return false;
}

void ToolsRefresh::tools_refresh_task() {
  auto next = clock_->now() + timing_.first;
  while (sleep_until(next)) {
    try {
      pass();
    } catch (...) {
      // Dropped like an installation error; the next pass comes as usual.
    }
    next = clock_->now() + timing_.period;
  }
}

void ToolsRefresh::pass() {
  // Not ready means first-run setup has not finished (or a tool went
  // missing): that is for the setup page, not for a background pass.
  if (!tools_->ready()) return;
  auto installed = tools_->install_here(*events_);
  if (!installed || installed->empty()) return;
  util::json::Writer w;
  w.begin_array();
  for (const auto& id : *installed)
    w.value(id);
  w.end_array();
  events_->emit("tools-updated", w.take());
}

}  // namespace tools
