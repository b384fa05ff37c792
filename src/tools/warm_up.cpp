/*
 * Runs the listed tools one after another with `--version` and their output thrown away, and polls
 * each child until it ends or its time is up. A tool that does not start is skipped; a set stop
 * flag ends the whole run.
 */
#include <thread>

#include "tools/extract.h"
#include "util/process.h"

namespace tools {

void warm_up(const fs::path& folder, const std::vector<std::string>& files,
             std::chrono::milliseconds limit, const std::atomic<bool>* stop) {
  using Clock = std::chrono::steady_clock;
  for (const auto& f : files) {
    if (stop && stop->load()) return;
    auto started = util::new_tool_command((folder / f).string())
                       .arg("--version")
                       .set_stdout(util::Stdio::null)
                       .set_stderr(util::Stdio::null)
                       .start();
    if (!started) continue;
    util::Child child = std::move(*started);
    const auto begin = Clock::now();
    for (;;) {
      auto done = child.try_wait();
      if (!done || done->has_value()) break;
      // The limit counts from each tool's own start and is looked at about every 100 ms.
      if (Clock::now() - begin > limit || (stop && stop->load())) {
        util::kill_tree(child.pid());
        // Reaped here so no zombie outlives the warm-up.
        (void)child.wait();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

}  // namespace tools
