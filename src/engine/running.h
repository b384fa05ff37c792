#pragma once

#include <sys/types.h>

#include <exception>
#include <memory>
#include <string>

#include "engine/engine.h"

namespace engine {

// A run's hold on its job, from its start by the scheduler until its outcome
// is recorded. While the run holds it, pause, cancel and remove only leave
// their request in the entry and kill the run's tool; the outcome is recorded
// in the same hold of the state lock that reads the request and drops the
// entry (Engine::end_run), so no control acts on a run that is still saving
// its file, and none is lost. Every run (download, torrent, conversion) ends
// through one of these.
class RunningEntry {
 public:
  RunningEntry(std::shared_ptr<Engine> engine, std::string id, StopFlag stop);
  // A run that returns still holding its entry without an outcome ends as
  // failed; one left by an exception is recorded by the worker's catch.
  ~RunningEntry();
  RunningEntry(const RunningEntry&) = delete;
  RunningEntry& operator=(const RunningEntry&) = delete;

  Engine& engine() const { return *engine_; }
  const std::string& id() const { return id_; }
  std::uint8_t request() const { return stop_->load(); }
  bool stopped() const { return request() != kRunOn; }

  // Starts the run's tool, its group within reach of the controls, unless
  // the run was stopped: no control's kill can fall between the start and
  // the arming, so a stop (quit's included) never leaves a tool running.
  util::Result<util::Child> start(const util::Command& cmd);
  // Set by every stop of the run (quit's included): the stop of its own
  // transfers, which have no tool to kill.
  const std::atomic<bool>& transfer_stop() const { return target_->stopped(); }
  // Puts the started tool's process group within reach of the controls; a
  // stop that came before kills it at once.
  void attach(pid_t group);
  // Takes it out of their reach; call before reaping the group's leader.
  void detach();

  void end(Outcome natural);
  void fail(std::string message) { end({Outcome::Kind::failed, std::move(message)}); }

 private:
  std::shared_ptr<Engine> engine_;
  std::string id_;
  StopFlag stop_;
  std::shared_ptr<util::GroupKiller> target_;
  bool ended_ = false;
  int exceptions_ = std::uncaught_exceptions();
};

}  // namespace engine
