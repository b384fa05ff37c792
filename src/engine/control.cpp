#include <unistd.h>

#include "engine/engine.h"
#include "engine/temp.h"
#include "util/process.h"

namespace engine {

// Every operation below decides and changes under one hold of the state lock,
// so a job cannot start (or end) between the look at `running` and the
// change; kills, events and file work follow after the lock is released.

namespace {

// Under the state lock: the stop request for a job that runs, and its pid.
std::optional<std::uint32_t> stop_if_running(State& s, std::string_view id, std::uint8_t value) {
  auto it = s.running.find(std::string(id));
  if (it == s.running.end()) return std::nullopt;
  it->second.stop->exchange(value);
  return it->second.pid;
}

}  // namespace

bool Engine::signal_running(std::string_view id, std::uint8_t value) {
  std::optional<std::uint32_t> pid;
  {
    std::lock_guard lock(state_mu_);
    pid = stop_if_running(state_, id, value);
  }
  if (!pid) return false;
  util::kill_tree(static_cast<int>(*pid));
  return true;
}

void Engine::pause(std::string_view id) {
  std::optional<std::uint32_t> kill_pid;
  std::optional<Job> copy;
  {
    std::lock_guard lock(state_mu_);
    kill_pid = stop_if_running(state_, id, kStopPause);
    int i = kill_pid ? -1 : find(state_, id);
    if (i >= 0) {
      auto& j = state_.jobs[static_cast<std::size_t>(i)];
      if (j.status == Status::queued) j.status = Status::paused;
      copy = j;
    }
  }
  if (kill_pid) {
    util::kill_tree(static_cast<int>(*kill_pid));
    return;
  }
  if (copy) emit_job(*copy);
  save_jobs();
}

void Engine::resume(std::string_view id) {
  std::optional<Job> copy;
  {
    std::lock_guard lock(state_mu_);
    int i = find(state_, id);
    if (i >= 0 && !state_.running.contains(std::string(id))) {
      auto& j = state_.jobs[static_cast<std::size_t>(i)];
      switch (j.status) {
        case Status::paused:
        case Status::error:
        case Status::canceled:
        case Status::scheduled:
          j.status = Status::queued;
          j.error.clear();
          j.stage.clear();
          break;
        default:
          break;
      }
      copy = j;
    }
  }
  if (copy) emit_job(*copy);
  save_jobs();
  schedule();
}

void Engine::cancel(std::string_view id) {
  std::optional<std::uint32_t> kill_pid;
  std::optional<Job> copy;
  {
    std::lock_guard lock(state_mu_);
    kill_pid = stop_if_running(state_, id, kStopCancel);
    int i = kill_pid ? -1 : find(state_, id);
    if (i >= 0) {
      auto& j = state_.jobs[static_cast<std::size_t>(i)];
      if (j.status != Status::done) {
        j.status = Status::canceled;
        j.speed = 0;
        j.progress = 0;
        j.downloaded = 0;
      }
      copy = j;
    }
  }
  if (kill_pid) {
    util::kill_tree(static_cast<int>(*kill_pid));
    return;
  }
  if (copy) {
    remove_job_temp(*copy, info_dir());
    emit_job(*copy);
  }
  save_jobs();
}

void Engine::remove(std::string_view id, bool delete_file) {
  std::optional<std::uint32_t> kill_pid;
  std::optional<Job> removed;
  {
    std::lock_guard lock(state_mu_);
    kill_pid = stop_if_running(state_, id, kStopRemove);
    int i = kill_pid ? -1 : find(state_, id);
    if (i >= 0) {
      auto pos = state_.jobs.begin() + i;
      removed = std::move(*pos);
      state_.jobs.erase(pos);
    }
  }
  if (kill_pid) {
    util::kill_tree(static_cast<int>(*kill_pid));
    return;
  }
  if (removed) {
    if (delete_file && !removed->file.empty()) ::unlink(removed->file.c_str());
    if (removed->status != Status::done) remove_job_temp(*removed, info_dir());
    emit_removed(removed->id);
  }
  save_jobs();
}

void Engine::pause_all() {
  for (const auto& j : jobs())
    if (is_active(j.status)) pause(j.id);
}

void Engine::resume_all() {
  for (const auto& j : jobs())
    if (j.status == Status::paused || j.status == Status::error) resume(j.id);
}

void Engine::clear_finished() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(state_mu_);
    std::vector<Job> kept;
    kept.reserve(state_.jobs.size());
    for (auto& j : state_.jobs) {
      if (is_finished(j.status))
        ids.push_back(j.id);
      else
        kept.push_back(std::move(j));
    }
    state_.jobs = std::move(kept);
  }
  for (const auto& id : ids)
    emit_removed(id);
  save_jobs();
}

void Engine::shutdown() {
  stop_tool_runs();
  stop_timer();
  std::vector<std::uint32_t> pids;
  {
    std::lock_guard lock(state_mu_);
    stopped_ = true;
    for (auto& [id, r] : state_.running) {
      r.stop->exchange(kStopPause);
      pids.push_back(r.pid);
    }
    for (auto& j : state_.jobs) {
      if (j.status == Status::running || j.status == Status::processing) {
        j.status = Status::paused;
        j.speed = 0;
      }
    }
  }
  for (auto pid : pids)
    util::kill_tree(static_cast<int>(pid));
  save_jobs();
}

void Engine::reopen() {
  {
    std::lock_guard lock(state_mu_);
    stopped_ = false;
  }
  tool_stop_ = false;
  std::optional<std::chrono::milliseconds> period;
  {
    std::lock_guard lock(timer_mu_);
    period = timer_period_;
  }
  if (period) start_timer(*period);
  resume_after_update(*this);
  schedule();
}

void Engine::fail_job(std::string_view id, std::string message) {
  static constexpr std::string_view kPrefix = "ERROR: ";
  std::string_view m = message;
  while (m.starts_with(kPrefix))
    m.remove_prefix(kPrefix.size());
  std::optional<Job> copy;
  {
    std::lock_guard lock(state_mu_);
    state_.running.erase(std::string(id));
    if (int i = find(state_, id); i >= 0) {
      auto& j = state_.jobs[static_cast<std::size_t>(i)];
      j.status = Status::error;
      j.stage.clear();
      j.speed = 0;
      j.eta = -1;
      j.error = std::string(m);
      copy = j;
    }
  }
  if (!copy) return;
  emit_job(*copy);
  notify_user("Download failed", copy->title);
}

}  // namespace engine
