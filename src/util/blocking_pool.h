#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace util {

// Threads for work that blocks (a tool run, a network wait, a dialog). A task
// never waits behind another: an idle thread takes it, or a new one is made
// while fewer than `max_threads` run; past that it is refused. Threads idle
// for `idle_time` end.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512,
                        std::chrono::milliseconds idle_time = std::chrono::seconds(30));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // False when the task was not taken: the pool is joined, every one of
  // `max_threads` is busy, or no thread could be made and none runs that
  // could take it later.
  bool post(std::function<void()> task);

  // Takes no more tasks and waits until every taken task has ended. Not
  // from a task of this pool.
  void join();

  std::size_t threads() const;

  // For a task on a pool thread: the rest of it runs at a lower priority, so
  // that it takes the processor only when nothing else wants it. The thread
  // ends with the task, as it could not take its priority back.
  static void lower_this_tasks_priority();

 private:
  void worker();
  void reap_finished();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_time_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable retired_;
  std::deque<std::function<void()>> queue_;
  std::list<std::thread> running_;
  std::vector<std::thread> finished_;
  std::size_t idle_ = 0;
  bool closing_ = false;
};

}  // namespace util
