#include "util/blocking_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <system_error>

namespace util {

namespace {
thread_local bool retire_after_task = false;
}  // namespace

void BlockingPool::lower_this_tasks_priority() {
  retire_after_task = true;
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_time)
    : max_threads_(max_threads < 1 ? 1 : max_threads), idle_time_(idle_time) {}

BlockingPool::~BlockingPool() {
  join();
}

bool BlockingPool::post(std::function<void()> task) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    if (closing_) return false;
    queue_.push_back(std::move(task));
    done.swap(finished_);
    if (queue_.size() <= idle_) {
      cv_.notify_one();
    } else if (running_.size() >= max_threads_) {
      // Every thread is busy, and a task queued here would wait for one of
      // them as long as that one blocks: its caller hears so at once.
      queue_.pop_back();
      for (auto& t : done)
        finished_.push_back(std::move(t));
      return false;
    } else {
      try {
        running_.emplace_back();
        running_.back() = std::thread([this] { worker(); });
      } catch (const std::system_error&) {
        running_.pop_back();
        // A running thread takes the task when it is free; with none, the
        // task would never run.
        if (running_.empty()) {
          queue_.pop_back();
          for (auto& t : done)
            finished_.push_back(std::move(t));
          return false;
        }
      }
    }
  }
  for (auto& t : done)
    t.join();
  return true;
}

void BlockingPool::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool woken =
        cv_.wait_for(lock, idle_time_, [this] { return !queue_.empty() || closing_; });
    --idle_;
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // A task's failure is its own; the thread serves the next one.
      }
      task = nullptr;
      lock.lock();
      if (retire_after_task) break;
      continue;
    }
    if (closing_ || !woken) break;
  }
  // Handed to whoever joins next; a thread cannot join itself.
  const auto self = std::this_thread::get_id();
  for (auto it = running_.begin(); it != running_.end(); ++it) {
    if (it->get_id() == self) {
      finished_.push_back(std::move(*it));
      running_.erase(it);
      break;
    }
  }
  retired_.notify_all();
}

void BlockingPool::join() {
  std::unique_lock lock(mu_);
  closing_ = true;
  cv_.notify_all();
  for (;;) {
    std::vector<std::thread> done;
    done.swap(finished_);
    if (done.empty() && running_.empty()) return;
    if (done.empty()) {
      // A worker still runs: it lands in finished_ when it ends.
      retired_.wait(lock);
      continue;
    }
    lock.unlock();
    for (auto& t : done)
      t.join();
    lock.lock();
  }
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

}  // namespace util
