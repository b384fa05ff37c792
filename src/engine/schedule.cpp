#include <exception>

#include "engine/engine.h"
#include "util/json.h"

namespace engine {

namespace {

constexpr std::string_view kStarting = "Starting\u2026";

}  // namespace

bool Engine::start_worker(const Job& job, const StopFlag& stop) {
  Runner runner;
  ThreadStarter starter;
  {
    std::lock_guard lock(state_mu_);
    runner = runner_;
    starter = starter_;
  }
  auto self = shared_from_this();
  std::string id = job.id;
  auto body = [self, runner, job, stop] {
    try {
      runner(self, job, stop);
    } catch (const std::exception& e) {
      // The run could not record its own end; do it for it.
      self->fail_job(job.id, e.what());
      self->save_jobs();
      self->schedule();
    }
  };
  if (auto st = starter(std::move(body)); !st) {
    fail_job(id, "Could not start the download: " + st.error());
    return false;
  }
  return true;
}

void Engine::schedule() {
  const std::uint32_t max = settings().maxConcurrent;
  std::unique_lock lock(state_mu_);
  bool failed_start = false;
  while (!stopped_ && runner_ && state_.running.size() < max) {
    Job* next = nullptr;
    for (std::size_t i = 0; i < state_.jobs.size(); ++i) {
      const Job& j = state_.jobs[i];
      // A job handed back to the queue by a run that has not ended yet still
      // owns its slot entry; starting it again would orphan that run.
      if (j.status == Status::queued && !state_.running.contains(j.id)) {
        next = &state_.jobs.edit(i);
        break;
      }
    }
    if (!next) break;
    next->status = Status::running;
    next->stage = std::string(kStarting);
    next->error.clear();
    Snapshot copy = stamp(*next);
    auto stop = std::make_shared<std::atomic<std::uint8_t>>(kRunOn);
    state_.running[copy.id] = Running{stop};
    lock.unlock();
    emit_job(copy);
    if (!start_worker(copy, stop)) failed_start = true;
    lock.lock();
  }
  lock.unlock();
  if (failed_start) save_jobs();
  taskbar_progress();

  bool went_idle = false;
  lock.lock();
  // The jobs that a shutdown paused are not done: after an update's failed
  // restart they run again, and only their end is the end of the downloads.
  if (stopped_) return;
  bool has_work = !state_.running.empty();
  for (const auto& j : state_.jobs) {
    if (has_work) break;
    has_work = j.status == Status::queued;
  }
  // Decided under the lock so that two passes cannot both see the same
  // busy-to-idle change.
  if (has_work) {
    busy_.store(true);
    all_done_sent_.store(false);
  } else {
    went_idle = busy_.exchange(false);
  }
  lock.unlock();
  if (!went_idle) return;

  std::string after = settings().afterDone;
  if (after.empty()) return;
  // Until the action is taken or called off, an update must not restart the
  // program under the countdown (the update loop looks again after its last
  // 2-s delay, so this may come a moment after the queue turned idle).
  all_done_sent_.store(true);
  std::function<void()> show;
  {
    std::lock_guard hooks(hooks_mu_);
    show = show_main_;
  }
  if (show) show();
  app_->emit("all-done", util::json::quote(after));
}

void Engine::release_scheduled(std::string_view id) {
  std::optional<Snapshot> copy;
  {
    std::lock_guard lock(state_mu_);
    int i = find(state_, id);
    if (i < 0) return;
    // The timer picked it as scheduled; the user may have changed it since.
    if (state_.jobs[static_cast<std::size_t>(i)].status != Status::scheduled) return;
    auto& j = state_.jobs.edit(static_cast<std::size_t>(i));
    j.status = Status::queued;
    j.stage.clear();
    copy = stamp(j);
  }
  emit_job(*copy);
}

void Engine::timer_pass() {
  const std::int64_t now_ms = now();
  std::vector<std::string> due;
  {
    std::lock_guard lock(state_mu_);
    for (const auto& j : state_.jobs)
      if (j.status == Status::scheduled && j.startAt <= now_ms) due.push_back(j.id);
  }
  if (due.empty()) return;
  for (const auto& id : due)
    release_scheduled(id);
  save_jobs();
  schedule();
}

void Engine::start_timer(std::chrono::milliseconds period) {
  std::lock_guard lock(timer_mu_);
  if (timer_.joinable()) return;
  {
    std::lock_guard state(state_mu_.now());
    if (stopped_ || tool_stop_) return;
  }
  timer_period_ = period;
  auto ts = std::make_shared<TimerState>();
  timer_state_ = ts;
  std::weak_ptr<Engine> weak = weak_from_this();
  timer_ = std::thread([ts, weak, period] {
    for (;;) {
      {
        std::unique_lock l(ts->mu);
        if (ts->cv.wait_for(l, period, [&] { return ts->stop; })) return;
      }
      auto self = weak.lock();
      if (!self) return;
      try {
        self->timer_pass();
      } catch (const std::exception&) {
        // A failed pass is retried at the next wake.
      }
    }
  });
}

void Engine::stop_timer() {
  std::thread t;
  std::shared_ptr<TimerState> ts;
  {
    std::lock_guard lock(timer_mu_);
    t = std::move(timer_);
    ts = std::move(timer_state_);
  }
  if (!ts) return;
  {
    std::lock_guard l(ts->mu);
    ts->stop = true;
  }
  ts->cv.notify_all();
  if (!t.joinable()) return;
  // The timer's own last reference may be what destroys the engine.
  if (t.get_id() == std::this_thread::get_id())
    t.detach();
  else
    t.join();
}

}  // namespace engine
