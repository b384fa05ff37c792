#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "util/process.h"
#include "util/result.h"

namespace util {

// Why a captured run did not end by itself.
enum class CaptureEnd { exited, start_failed, timed_out, stopped, no_thread };

// What a tool run printed (bytes as they came) and how it ended.
struct Captured {
  CaptureEnd end = CaptureEnd::exited;
  // The system's text when the run could not be started.
  std::string error;
  ExitStatus status;
  std::string out;
  std::string err;

  bool exited() const { return end == CaptureEnd::exited; }
};

// Starts `cmd` and waits for it, reading whatever streams it pipes. A run
// still going after `timeout`, or once `*stop` holds true, has its whole
// process group killed and is reaped before the call returns, so no tool
// outlives the call. Output kept open past the end by a grandchild counts as
// the same overrun. This is the one way a bounded tool run is waited for:
// the program's quit sets the stop that every such run was given.
Captured run_capture(const Command& cmd, std::chrono::milliseconds timeout,
                     const std::atomic<bool>* stop);

// Kills the process group of every run_capture still running, for quit:
// their own stops end them too, but a run on a thread that the exit does not
// wait for would otherwise leave its tool behind.
void kill_captured_runs();

}  // namespace util
