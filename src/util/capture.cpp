#include "util/capture.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace util {

namespace {

// How often a run still going looks at its stop and its time limit. Its
// end is seen at once: the wait wakes when the child ends and when each of
// its pipes closes.
constexpr auto kPoll = std::chrono::milliseconds(50);

// A descriptor that becomes readable when the child ends; none where the
// kernel has no pidfd (then the wait falls back to the slice).
Fd child_end_fd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return Fd(static_cast<int>(fd));
#endif
  (void)pid;
  return Fd();
}

// Wakes the waiting run when a pipe reader is done.
struct Wake {
  std::mutex mu;
  std::condition_variable cv;
};

// Whether the child has ended, without reaping it: its id stays reserved so a
// later kill of its group cannot reach a stranger. None when the question
// itself failed.
std::optional<bool> has_ended(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
      return info.si_pid == pid;
    if (errno != EINTR) return std::nullopt;
  }
}

// Leaders of the groups that run_capture has started and not yet reaped.
struct Live {
  std::mutex mu;
  std::set<pid_t> pids;
};

// Never destroyed: a worker still ending its run when the process exits
// must not find the set gone.
Live& live() {
  static Live* l = new Live;
  return *l;
}

// Registered from start to just before the reap, so a group id in the set
// can never belong to a stranger.
class LiveEntry {
 public:
  explicit LiveEntry(pid_t pid) : pid_(pid) {
    std::lock_guard lock(live().mu);
    live().pids.insert(pid_);
  }
  ~LiveEntry() { release(); }
  LiveEntry(const LiveEntry&) = delete;
  LiveEntry& operator=(const LiveEntry&) = delete;

  void release() {
    if (pid_ <= 0) return;
    std::lock_guard lock(live().mu);
    live().pids.erase(pid_);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

struct Reader {
  explicit Reader(Wake& w) : wake(w) {}
  Wake& wake;
  std::string bytes;
  std::atomic<bool> done{false};
  std::thread thread;

  void finish() {
    {
      std::lock_guard lock(wake.mu);
      done = true;
    }
    wake.cv.notify_all();
  }

  ~Reader() { join(); }

  void join() {
    if (thread.joinable()) thread.join();
  }

  // False when no thread could be started; the stream is closed then.
  bool start(Fd fd) {
    if (!fd) {
      done = true;
      return true;
    }
    try {
      thread = std::thread([this, fd = std::move(fd)]() mutable {
        try {
          bytes = read_to_end(fd);
        } catch (...) {
          bytes.clear();
        }
        fd.reset();
        finish();
      });
    } catch (const std::system_error&) {
      done = true;
      return false;
    }
    return true;
  }
};

}  // namespace

Captured run_capture(const Command& cmd, std::chrono::milliseconds timeout,
                     const std::atomic<bool>* stop) {
  Captured c;
  if (stop && stop->load()) {
    c.end = CaptureEnd::stopped;
    return c;
  }
  auto started = cmd.start();
  if (!started) {
    c.end = CaptureEnd::start_failed;
    c.error = started.error();
    return c;
  }
  Child child = std::move(started).value();
  const pid_t pid = child.pid();
  LiveEntry entry(pid);

  // Declared after the child: on every way out the readers are joined
  // (their pipes end once the group is killed) before the child is reaped.
  Wake wake;
  Reader out(wake), err(wake);
  if (!out.start(child.take_stdout()) || !err.start(child.take_stderr())) {
    kill_tree(pid);
    out.join();
    err.join();
    entry.release();
    (void)child.wait();
    c.end = CaptureEnd::no_thread;
    return c;
  }

  const Fd end_fd = child_end_fd(pid);
  const auto t0 = std::chrono::steady_clock::now();
  auto overrun = [&]() -> std::optional<CaptureEnd> {
    if (stop && stop->load()) return CaptureEnd::stopped;
    if (std::chrono::steady_clock::now() - t0 > timeout) return CaptureEnd::timed_out;
    return std::nullopt;
  };

  std::optional<CaptureEnd> cut;
  for (;;) {
    auto ended = has_ended(pid);
    if (!ended) {
      cut = CaptureEnd::timed_out;
      break;
    }
    // The leader is still unreaped here, so its group id cannot have been
    // reused: a grandchild that kept the pipes open is ended through it.
    if (*ended && out.done && err.done) break;
    if ((cut = overrun())) break;
    if (!*ended && end_fd) {
      pollfd p{end_fd.get(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(kPoll.count()));
    } else if (*ended) {
      std::unique_lock lock(wake.mu);
      wake.cv.wait_for(lock, kPoll, [&] { return out.done && err.done; });
    } else {
      std::this_thread::sleep_for(kPoll);
    }
  }
  if (cut) kill_tree(pid);
  out.join();
  err.join();
  entry.release();
  auto status = child.wait();
  if (cut) {
    c.end = *cut;
    return c;
  }
  if (status) c.status = *status;
  c.out = std::move(out.bytes);
  c.err = std::move(err.bytes);
  return c;
}

void kill_captured_runs() {
  // The kill happens under the lock on purpose: a run deregisters under it
  // before it reaps, so no id killed here can have been reused.
  std::lock_guard lock(live().mu);
  for (pid_t pid : live().pids)
    kill_tree(pid);
}

}  // namespace util
