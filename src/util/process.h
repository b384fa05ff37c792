#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace util {

// An owned file descriptor, closed by the destructor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

  // read(2) retried on EINTR: bytes read, 0 at the end, -1 on error.
  ssize_t read(void* buf, std::size_t n) const;

 private:
  int fd_ = -1;
};

// Reads `fd` to its end. A read error ends the text early.
std::string read_to_end(const Fd& fd);

// How a standard output stream of the child is set up. Standard input is
// always the null device.
enum class Stdio { inherit, pipe, null };

// How a child ended, from waitpid's status.
struct ExitStatus {
  int raw = 0;

  // Ended by itself with exit code 0.
  bool success() const { return raw == 0; }
  // The exit code when it ended by itself.
  std::optional<int> code() const;
  // The signal that ended it.
  std::optional<int> signal() const;
};

// A started child process. The owner reaps it with wait() or try_wait();
// a Child dropped before it was reaped has its process group killed and is
// reaped then, so no zombie is left behind.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The process id, which is also its process-group id.
  pid_t pid() const { return pid_; }

  // Read ends of the pipes (close-on-exec); invalid when the stream was not
  // piped or was already taken.
  Fd& stdout_pipe() { return out_; }
  Fd& stderr_pipe() { return err_; }
  Fd take_stdout() { return std::move(out_); }
  Fd take_stderr() { return std::move(err_); }

  // Blocks until the child ends and reaps it. After a reap the status is
  // kept and returned again.
  Result<ExitStatus> wait();
  // Blocks until the child has ended but leaves it unreaped, so its id (and
  // group id) cannot be reused while another thread may still kill_tree it:
  // clear the id wherever it was shared, then wait() to reap.
  Status wait_exit();
  // Reaps the child if it has ended; none while it still runs.
  Result<std::optional<ExitStatus>> try_wait();
  bool reaped() const { return status_.has_value(); }
  // Lets the child run on unobserved, for a program meant to outlive this
  // one (which ends soon after and leaves the reaping to the system).
  void disown();

 private:
  friend class Command;
  Result<ExitStatus> reap();
  pid_t pid_ = -1;
  Fd out_;
  Fd err_;
  std::optional<ExitStatus> status_;
};

// A process description, not yet started: program, arguments, environment
// changes on top of the inherited environment and the set-up of standard
// output and standard error. Started, the child leads its own process group,
// every signal the program may have changed (SIGPIPE among them) is back at
// its default, no signal is blocked, and no descriptor but 0, 1 and 2 is
// passed on. The program is run directly from an argument vector, never
// through a shell.
//
// Every child dies with the program, however the program ends: it is killed
// when the program's process goes (a death signal set before its exec), it
// is listed until it is reaped so that end_children() reaches its group, and
// it carries the owner mark (set_tool_owner) by which a later start of the
// program finds what an earlier one left behind.
class Command {
 public:
  explicit Command(std::string program) : program_(std::move(program)) {}

  Command& arg(std::string a) {
    args_.push_back(std::move(a));
    return *this;
  }
  Command& args(const std::vector<std::string>& more) {
    args_.insert(args_.end(), more.begin(), more.end());
    return *this;
  }
  // Sets a variable for the child; a later call for the same name wins.
  Command& env(std::string name, std::string value);
  // Removes a variable from the child's environment.
  Command& env_remove(std::string name);
  Command& set_stdout(Stdio s) {
    out_ = s;
    return *this;
  }
  Command& set_stderr(Stdio s) {
    err_ = s;
    return *this;
  }
  // Starts the child in `dir` instead of the program's working folder.
  Command& cwd(std::string dir) {
    cwd_ = std::move(dir);
    return *this;
  }
  const std::string& working_dir() const { return cwd_; }
  // Starts the child in the existing process group `pgid` instead of a new
  // one, so that one kill_tree of the group ends every member. The group's
  // leader must not have been reaped yet.
  Command& join_group(pid_t pgid) {
    pgroup_ = pgid;
    return *this;
  }
  // A child meant to outlive this program (a browser, a new instance of it):
  // it gets no death signal, carries no owner mark and is left out of
  // end_children().
  Command& outlive_program() {
    outlives_ = true;
    return *this;
  }

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  // The value this command gives `name` in the child: its own setting, the
  // inherited value, or none (removed or not set).
  std::optional<std::string> env_value(const std::string& name) const;

  // Starts the child. A program name without "/" is looked up in the PATH the
  // child will have. Failure (missing program, not executable, no pipes)
  // gives the system's text, e.g. "No such file or directory".
  Result<Child> start() const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  // (name, value); none removes the variable.
  std::vector<std::pair<std::string, std::optional<std::string>>> env_;
  Stdio out_ = Stdio::inherit;
  Stdio err_ = Stdio::inherit;
  pid_t pgroup_ = 0;  // 0: a group of its own
  std::string cwd_;   // empty: the program's own
  bool outlives_ = false;
};

// A command for `program` with no arguments that, started, leads its own
// process group, so that kill_tree ends it with everything it started.
inline Command new_tool_command(std::string program) {
  return Command(std::move(program));
}

// Marks every open descriptor from `lowest` up close-on-exec, for a program
// that replaces itself: they keep working until the exec succeeds.
void mark_cloexec_from(int lowest);

// SIGKILL to the process group `pid`, then to the process `pid`; nothing for
// pid <= 0. Errors are ignored.
void kill_tree(int pid);

// The program's last step before it exits: no child starts any more (a start
// fails with "The program is closing."), and the group of every child not
// yet reaped is killed. A start racing this call either fails or is killed.
void end_children();

// Kills the group of every child not yet reaped, and lets new ones start: for
// a program about to replace itself, whose new image would not know them.
// Waits up to `reaped_within` for their owners to reap them, so the new image
// inherits no zombie.
void kill_children(std::chrono::milliseconds reaped_within);

// The mark every later child carries in its environment, naming what the
// program's tools work on (its data folder); empty: none.
void set_tool_owner(std::string owner);

// Ends every process of this user that carries the current owner mark and is
// not a child of this run: tools an earlier run of the program left behind
// (it was killed, or its display went) that may still write to the files a
// resumed job is about to use. Those that are this process's own children
// (left by the image it replaced) are reaped. The number ended.
int end_leftover_tools();

// The process group of a started child that other threads may kill while its
// owner still runs it. The owner arms it with the child's id and disarms it
// before it reaps the child; kill() holds the same lock, so a kill lands
// before the reap or not at all, and never reaches a process that reused
// the id.
class GroupKiller {
 public:
  // Starts `cmd` in one hold of the lock that kill() takes, unless
  // `stopped()` holds by then, and arms the child's group when none is armed
  // (a command joining the armed group needs no arming). A stopper sets its
  // stop before it kills: a start either sees the stop and fails with
  // "Stopped." or is armed before the kill, which then ends it.
  Result<Child> start_armed(const Command& cmd, const std::function<bool()>& stopped);
  void arm(pid_t pgid);
  void disarm();
  // kill_tree of the armed group; nothing when not armed. Either way the
  // run's transfers stop too: stopped() holds from here on.
  void kill();
  pid_t group() const;
  // The stop of the run's own transfers (a lookup before its tool starts).
  const std::atomic<bool>& stopped() const { return stopped_; }

 private:
  mutable std::mutex mu_;
  pid_t pgid_ = 0;
  std::atomic<bool> stopped_{false};
};

}  // namespace util
