#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>

#include <chrono>
#include <thread>

#include "engine/engine.h"
#include "engine/temp.h"
#include "util/paths.h"
#include "util/process.h"

namespace engine {

// Every operation below decides and changes under one hold of the state lock,
// so a job cannot start (or end) between the look at `running` and the
// change; kills, events and file work follow after the lock is released.

namespace {

using Target = std::shared_ptr<util::GroupKiller>;

void kill_all(const std::vector<Target>& targets) {
  for (const auto& t : targets)
    t->kill();
}

// Under the state lock. Pause of a job that is not running.
void pause_record(Job& j) {
  if (j.status == Status::queued) j.status = Status::paused;
}

// Under the state lock. Resume of a job that is not running.
void resume_record(Job& j) {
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
}

// The finished file of a removed job, when the user asked for it to go. A
// folder (a torrent of several files) goes only when it is a real folder
// inside the job's own download folder: both paths come from the stored list.
void delete_one(const Job& j, const std::string& path) {
  if (path.empty()) return;
  const fs::path file(path);
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(file.c_str());
    return;
  }
  std::error_code ec;
  const fs::path real = fs::canonical(file, ec);
  if (ec) return;
  const fs::path root = fs::canonical(fs::path(j.dir), ec);
  if (ec || j.dir.empty() || real == root || !util::is_within(real, root)) return;
  fs::remove_all(real, ec);
}

// A link that stood for several videos saved them all; each goes.
void delete_result(const Job& j) {
  if (j.files.empty()) {
    delete_one(j, j.file);
    return;
  }
  for (const auto& path : j.files)
    delete_one(j, path);
}

}  // namespace

std::optional<Target> Engine::stop_if_running(std::string_view id, std::uint8_t value) {
  auto it = state_.running.find(std::string(id));
  if (it == state_.running.end()) return std::nullopt;
  it->second.stop->exchange(value);
  return it->second.target;
}

void Engine::pause(std::string_view id) {
  std::optional<Target> target;
  std::optional<Snapshot> copy;
  {
    std::lock_guard lock(state_mu_);
    target = stop_if_running(id, kStopPause);
    int i = target ? -1 : find(state_, id);
    if (i >= 0) {
      auto& j = state_.jobs.edit(static_cast<std::size_t>(i));
      pause_record(j);
      copy = stamp(j);
    }
  }
  if (target) {
    (*target)->kill();
    return;
  }
  if (copy) emit_job(*copy);
  save_jobs();
}

void Engine::publish(const std::vector<Snapshot>& copies) {
  if (copies.size() == 1) {
    emit_job(copies.front());
  } else if (!copies.empty()) {
    emit_jobs(copies);
  }
  save_jobs();
}

void Engine::resume(std::string_view id) {
  resume_ids({std::string(id)});
}

void Engine::resume_ids(const std::vector<std::string>& ids) {
  std::vector<Snapshot> copies;
  {
    std::lock_guard lock(state_mu_);
    std::unordered_map<std::string_view, std::size_t> index;
    if (ids.size() > 1) {
      index.reserve(state_.jobs.size());
      for (std::size_t i = 0; i < state_.jobs.size(); ++i)
        index.emplace(state_.jobs[i].id, i);
    }
    for (const auto& id : ids) {
      int i = -1;
      if (ids.size() > 1) {
        if (auto it = index.find(id); it != index.end()) i = static_cast<int>(it->second);
      } else {
        i = find(state_, id);
      }
      if (i < 0 || state_.running.contains(id)) continue;
      auto& j = state_.jobs.edit(static_cast<std::size_t>(i));
      resume_record(j);
      copies.push_back(stamp(j));
    }
  }
  publish(copies);
  schedule();
}

void Engine::cancel(std::string_view id) {
  std::optional<Target> target;
  std::optional<Snapshot> copy;
  {
    std::lock_guard lock(state_mu_);
    target = stop_if_running(id, kStopCancel);
    int i = target ? -1 : find(state_, id);
    if (i >= 0) {
      auto& j = state_.jobs.edit(static_cast<std::size_t>(i));
      if (j.status != Status::done) {
        j.status = Status::canceled;
        j.speed = 0;
        j.progress = 0;
        j.downloaded = 0;
      }
      copy = stamp(j);
    }
  }
  if (target) {
    (*target)->kill();
    return;
  }
  if (copy) {
    remove_job_temp(*copy, info_dir());
    emit_job(*copy);
  }
  save_jobs();
}

void Engine::remove(std::string_view id, bool delete_file) {
  std::optional<Target> target;
  std::optional<Job> removed;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(state_mu_);
    target = stop_if_running(id, kStopRemove);
    int i = target ? -1 : find(state_, id);
    if (i >= 0) {
      removed = state_.jobs.take(static_cast<std::size_t>(i));
      seq = ++seq_;
    }
  }
  if (target) {
    (*target)->kill();
    return;
  }
  if (removed) {
    if (delete_file) delete_result(*removed);
    if (removed->status != Status::done) remove_job_temp(*removed, info_dir());
    emit_removed(removed->id, seq);
  }
  save_jobs();
}

void Engine::pause_all() {
  std::vector<Target> targets;
  std::vector<Snapshot> copies;
  {
    std::lock_guard lock(state_mu_);
    for (std::size_t i = 0; i < state_.jobs.size(); ++i) {
      const Job& was = state_.jobs[i];
      if (!is_active(was.status)) continue;
      if (auto t = stop_if_running(was.id, kStopPause)) {
        targets.push_back(std::move(*t));
        continue;
      }
      auto& j = state_.jobs.edit(i);
      pause_record(j);
      copies.push_back(stamp(j));
    }
  }
  kill_all(targets);
  publish(copies);
}

void Engine::resume_all() {
  std::vector<Snapshot> copies;
  {
    std::lock_guard lock(state_mu_);
    for (std::size_t i = 0; i < state_.jobs.size(); ++i) {
      const Job& was = state_.jobs[i];
      if (was.status != Status::paused && was.status != Status::error) continue;
      if (state_.running.contains(was.id)) continue;
      auto& j = state_.jobs.edit(i);
      resume_record(j);
      copies.push_back(stamp(j));
    }
  }
  publish(copies);
  schedule();
}

void Engine::clear_finished() {
  std::vector<std::pair<std::string, std::uint64_t>> gone;
  {
    std::lock_guard lock(state_mu_);
    state_.jobs.keep_if([](const Job& j) { return !is_finished(j.status); },
                        [&](const Job& j) { gone.emplace_back(j.id, ++seq_); });
  }
  emit_removed_all(gone);
  save_jobs();
}

void Engine::shutdown() {
  stop_timer();
  std::vector<Target> targets;
  {
    std::lock_guard lock(state_mu_);
    stopped_ = true;
    for (auto& [id, r] : state_.running) {
      r.stop->exchange(kStopPause);
      targets.push_back(r.target);
    }
    for (std::size_t i = 0; i < state_.jobs.size(); ++i) {
      const Status was = state_.jobs[i].status;
      if (was == Status::running || was == Status::processing) {
        auto& j = state_.jobs.edit(i);
        j.status = Status::paused;
        j.speed = 0;
      }
    }
  }
  kill_all(targets);
  save_jobs();
}

void Engine::reopen() {
  // The runs that shutdown stopped record their pause as they end; a resume
  // before that would be undone by it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(state_mu_);
      if (state_.running.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    // Read under the lock that quit sets it with: a quit that came while the
    // runs ended wins, and nothing starts again.
    std::lock_guard lock(state_mu_);
    if (quit_) return;
    stopped_ = false;
    tool_stop_ = false;
  }
  std::optional<std::chrono::milliseconds> period;
  {
    std::lock_guard lock(timer_mu_);
    period = timer_period_;
  }
  if (period) start_timer(*period);
  resume_after_update(*this);
  schedule();
}

void Engine::stop_tool_runs() {
  std::lock_guard lock(state_mu_.now());
  quit_ = true;
  tool_stop_ = true;
}

void Engine::stop_tool_runs_for_update() {
  std::lock_guard lock(state_mu_.now());
  tool_stop_ = true;
}

void Engine::fail_job(std::string_view id, std::string message) {
  end_run(id, nullptr, {Outcome::Kind::failed, std::move(message)});
}

}  // namespace engine
