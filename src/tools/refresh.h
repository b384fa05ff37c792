#pragma once

#include <chrono>
#include <memory>

#include "tools/tools.h"
#include "util/clock.h"
#include "util/loop.h"

namespace shell {
class Shell;
}

namespace tools {

struct RefreshTiming {
  std::chrono::milliseconds first{std::chrono::seconds(20)};
  std::chrono::milliseconds period{std::chrono::seconds(21600)};
};

// The background tools refresh: once the tools are ready, installs what the
// manifest has newer, 20 s after start and then every 6 hours, and sends
// "tools-updated" with the ids a pass installed. Its thread is owned: stop()
// wakes and joins it.
class ToolsRefresh {
 public:
  ToolsRefresh(std::shared_ptr<shell::Shell> events, std::shared_ptr<Tools> tools,
               RefreshTiming timing = {},
               std::shared_ptr<const util::LoopClock> clock = util::system_loop_clock());
  ~ToolsRefresh();
  ToolsRefresh(const ToolsRefresh&) = delete;
  ToolsRefresh& operator=(const ToolsRefresh&) = delete;

  // Starts the thread; the first pass comes `timing.first` later. Does
  // nothing once stopped or when already started.
  void start();
  // Wakes the wait and joins the thread. A pass in flight ends quickly only
  // after Tools::stop(), which the quit path calls first. Idempotent.
  void stop();
  // The stop alone, without waiting for the thread.
  void request_stop() { loop_.request_stop(); }

 private:
  void tools_refresh_task();
  void pass();

  std::shared_ptr<shell::Shell> events_;
  std::shared_ptr<Tools> tools_;
  RefreshTiming timing_;
  util::LoopThread loop_;
};

}  // namespace tools
