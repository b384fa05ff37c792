#include "tools/refresh.h"

#include "shell/shell.h"
#include "util/json.h"

namespace tools {

ToolsRefresh::ToolsRefresh(std::shared_ptr<shell::Shell> events, std::shared_ptr<Tools> tools,
                           RefreshTiming timing, std::shared_ptr<const util::LoopClock> clock)
    : events_(std::move(events)),
      tools_(std::move(tools)),
      timing_(timing),
      loop_(std::move(clock)) {}

ToolsRefresh::~ToolsRefresh() {
  stop();
}

void ToolsRefresh::start() {
  (void)loop_.start([this] { tools_refresh_task(); });
}

void ToolsRefresh::stop() {
  loop_.stop();
}

void ToolsRefresh::tools_refresh_task() {
  auto next = loop_.clock().now() + timing_.first;
  while (loop_.sleep_until(next)) {
    try {
      pass();
    } catch (...) {
      // Dropped like an installation error; the next pass comes as usual.
    }
    next = loop_.clock().now() + timing_.period;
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
