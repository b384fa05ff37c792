#include "util/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <set>
#include <string_view>
#include <thread>

#include "util/file.h"

extern char** environ;

namespace util {

namespace {
void forget_child(pid_t pid);
}  // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

ssize_t Fd::read(void* buf, std::size_t n) const {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

std::string read_to_end(const Fd& fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = fd.read(buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}

Child::~Child() {
  if (pid_ > 0 && !status_) {
    // An owner that lets go of a running child must not leave it running
    // unobserved, nor leave a zombie behind.
    kill_tree(pid_);
    (void)wait();
  }
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      status_(std::exchange(o.status_, std::nullopt)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Child old(std::move(*this));
    pid_ = std::exchange(o.pid_, -1);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

namespace {

// Whether `pid` has ended, leaving it unreaped (its id stays reserved).
// `block` waits for the end. None when the question failed.
Result<bool> ended_unreaped(pid_t pid, bool block) {
  siginfo_t info{};
  const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) != 0) {
    if (errno != EINTR) return Err(errno_text(errno));
  }
  return info.si_pid == pid;
}

}  // namespace

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return Err(errno_text(ECHILD));
  auto ended = ended_unreaped(pid_, true);
  if (!ended) return Err(ended.error());
  return reap();
}

Result<ExitStatus> Child::reap() {
  // Out of end_children()'s reach before the id is free for reuse.
  forget_child(pid_);
  int raw = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &raw, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return Err(errno_text(errno));
  }
  status_ = ExitStatus{raw};
  return *status_;
}

Status Child::wait_exit() {
  if (status_) return {};
  if (pid_ <= 0) return Err(errno_text(ECHILD));
  auto ended = ended_unreaped(pid_, true);
  if (!ended) return Err(ended.error());
  return {};
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return std::optional<ExitStatus>(*status_);
  if (pid_ <= 0) return Err(errno_text(ECHILD));
  auto ended = ended_unreaped(pid_, false);
  if (!ended) return Err(ended.error());
  if (!*ended) return std::optional<ExitStatus>();
  auto status = reap();
  if (!status) return Err(status.error());
  return std::optional<ExitStatus>(*status);
}

void Child::disown() {
  if (pid_ > 0) forget_child(pid_);
  pid_ = -1;
}

Command& Command::env(std::string name, std::string value) {
  env_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Command& Command::env_remove(std::string name) {
  env_.emplace_back(std::move(name), std::nullopt);
  return *this;
}

std::optional<std::string> Command::env_value(const std::string& name) const {
  for (auto it = env_.rbegin(); it != env_.rend(); ++it)
    if (it->first == name) return it->second;
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

namespace {

// The child's environment: the inherited one with this command's changes.
std::vector<std::string> build_env(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool changed = false;
    for (const auto& c : changes)
      if (c.first == name) changed = true;
    if (!changed) out.emplace_back(entry);
  }
  for (std::size_t i = 0; i < changes.size(); ++i) {
    bool later = false;
    for (std::size_t j = i + 1; j < changes.size(); ++j)
      if (changes[j].first == changes[i].first) later = true;
    if (!later && changes[i].second) out.push_back(changes[i].first + "=" + *changes[i].second);
  }
  return out;
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// execvp's search, done in the parent so that the error is ours to word.
Result<std::string> resolve_program(const std::string& program,
                                    const std::optional<std::string>& path_var) {
  if (program.empty()) return Err(errno_text(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  std::string_view dirs = path_var ? std::string_view(*path_var) : "/bin:/usr/bin";
  int first_err = ENOENT;
  for (;;) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = dir.empty() ? program : std::string(dir) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (first_err == ENOENT && ::access(candidate.c_str(), F_OK) == 0) first_err = EACCES;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Err(errno_text(first_err));
}

// Pipe whose ends are both above 2, so that placing the write end on 1 or 2
// in the child always goes through a real dup2 (which clears close-on-exec).
int make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return err;
    }
    ::close(fds[i]);
    fds[i] = moved;
  }
  return 0;
}

// The mark in a child's environment that names its owner.
constexpr std::string_view kOwnerVariable = "ZORV_TOOL_OWNER";

// Every child started and not yet reaped, for end_children(). Never
// destroyed: a thread still reaping its child as the process exits must not
// find it gone.
struct Children {
  std::mutex mu;
  std::set<pid_t> pids;
  bool closed = false;
  std::string owner;
};

Children& children() {
  static auto* c = new Children;
  return *c;
}

void forget_child(pid_t pid) {
  std::lock_guard lock(children().mu);
  children().pids.erase(pid);
}

// What the child does between the clone and the exec.
struct SpawnPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // null: unchanged
  pid_t pgroup = 0;
  int out_fd = -1;  // a pipe's write end for 1, or -1
  bool out_null = false;
  int err_fd = -1;
  bool err_null = false;
  bool death_signal = true;
  pid_t parent = 0;
  unsigned close_limit = 1024;  // for kernels without close_range
  int error = 0;                // the child's errno when it could not exec
};

// The kernel's own sigaction layout, for the raw call.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

// Runs in the child, which shares the program's memory until its exec (the
// thread that cloned it waits meanwhile): raw system calls only, no
// allocation, no lock and nothing a sanitizer would track.
__attribute__((no_sanitize("address", "thread", "undefined"))) int child_main(void* arg) {
  auto* plan = static_cast<SpawnPlan*>(arg);
  const unsigned long no_signals = 0;
  const KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
  long fd = -1;
  // Every signal the program may have changed goes back to its default;
  // glibc's two internal ones (32 and 33) are its own.
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP || sig == 32 || sig == 33) continue;
    syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof no_signals);
  }
  if (syscall(SYS_setpgid, 0, plan->pgroup) != 0) goto failed;
  if (plan->death_signal) {
    if (syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) goto failed;
    // The program may have gone between the clone and the line above.
    if (syscall(SYS_getppid) != plan->parent) syscall(SYS_exit_group, 127);
  }
  fd = syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY);
  if (fd < 0 || (fd != 0 && syscall(SYS_dup3, fd, 0, 0) != 0)) goto failed;
  if (plan->out_fd >= 0) {
    if (syscall(SYS_dup3, plan->out_fd, 1, 0) != 1) goto failed;
  } else if (plan->out_null) {
    fd = syscall(SYS_openat, AT_FDCWD, "/dev/null", O_WRONLY);
    if (fd < 0 || (fd != 1 && syscall(SYS_dup3, fd, 1, 0) != 1)) goto failed;
  }
  if (plan->err_fd >= 0) {
    if (syscall(SYS_dup3, plan->err_fd, 2, 0) != 2) goto failed;
  } else if (plan->err_null) {
    fd = syscall(SYS_openat, AT_FDCWD, "/dev/null", O_WRONLY);
    if (fd < 0 || (fd != 2 && syscall(SYS_dup3, fd, 2, 0) != 2)) goto failed;
  }
  if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    for (unsigned i = 3; i < plan->close_limit; ++i)
      syscall(SYS_close, i);
  }
  if (plan->cwd && syscall(SYS_chdir, plan->cwd) != 0) goto failed;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, sizeof no_signals);
  syscall(SYS_execve, plan->path, plan->argv, plan->envp);
failed:
  plan->error = errno;
  syscall(SYS_exit_group, 127);
  return 127;
}

// The thread every child is cloned from. A death signal is tied to the
// thread that made the child, not to the process, so children are made on
// one thread that lives as long as the program; it is left running on
// purpose and blocks every signal, so no handler of the program runs in a
// child before its exec.
class Keeper {
 public:
  static Keeper& get() {
    static auto* k = new Keeper;
    return *k;
  }

  // Runs `fn` on the keeper thread and waits for it. Its argument is false
  // when no such thread could be made and it runs on the calling thread.
  // A caller in another network namespace than the keeper's runs `fn`
  // itself, with true: only tests move a thread into one.
  void run(const std::function<void(bool on_keeper)>& fn) {
    // Namespaces belong to threads: a caller that entered a network
    // namespace of its own (a test's private loopback) starts its child
    // itself, or the child would land in the keeper's.
    const ino_t caller_net = network_namespace();
    std::unique_lock lock(mu_);
    if (!started_) {
      started_ = true;
      try {
        std::thread([this] { loop(); }).detach();
        running_ = true;
        net_ = caller_net;
      } catch (const std::system_error&) {
        running_ = false;
      }
    }
    if (!running_ || caller_net != net_) {
      lock.unlock();
      fn(running_);
      return;
    }
    Request r{&fn};
    queue_.push_back(&r);
    work_.notify_one();
    done_.wait(lock, [&] { return r.done; });
  }

 private:
  struct Request {
    const std::function<void(bool)>* fn;
    bool done = false;
  };

  void loop() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return !queue_.empty(); });
      Request* r = queue_.front();
      queue_.pop_front();
      lock.unlock();
      (*r->fn)(true);
      lock.lock();
      r->done = true;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Request*> queue_;
  bool started_ = false;
  bool running_ = false;
  ino_t net_ = 0;  // the keeper's network namespace

  static ino_t network_namespace() {
    struct stat st;
    return ::stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
  }
};

constexpr std::size_t kChildStack = 256 * 1024;

// Clones the child and lists it, under the list's lock so that
// end_children() either finds it or stops it from starting.
int clone_child(SpawnPlan& plan, bool listed, pid_t& pid) {
  std::lock_guard lock(children().mu);
  if (listed && children().closed) return -1;
  // Used by one clone at a time: the keeper makes them in turn, and the
  // calling thread only without a keeper (under the lock either way).
  static char* stack = [] {
    void* p = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  }();
  if (!stack) return ENOMEM;
  plan.error = 0;
  pid = ::clone(child_main, stack + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  if (pid < 0) return errno;
  if (plan.error != 0) {
    // It ended before its exec; reaped here, as nobody else knows it.
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return plan.error;
  }
  if (listed) children().pids.insert(pid);
  return 0;
}

}  // namespace

Result<Child> Command::start() const {
  std::vector<std::pair<std::string, std::optional<std::string>>> changes = env_;
  if (!outlives_) {
    std::string owner;
    {
      std::lock_guard lock(children().mu);
      owner = children().owner;
    }
    if (!owner.empty()) changes.emplace_back(std::string(kOwnerVariable), owner);
  }
  auto path = resolve_program(program_, env_value("PATH"));
  if (!path) return Err(path.error());

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (out_ == Stdio::pipe) {
    if (int e = make_pipe(out_pipe)) return Err(errno_text(e));
  }
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (err_ == Stdio::pipe) {
    if (int e = make_pipe(err_pipe)) return Err(errno_text(e));
  }
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  std::string program_path = *path;
  if (!cwd_.empty() && program_path.front() != '/') {
    // The program is looked up after the change of folder.
    std::error_code ec;
    auto abs = std::filesystem::absolute(program_path, ec);
    if (!ec) program_path = abs.string();
  }

  std::vector<std::string> env = build_env(changes);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string arg0 = program_;
  std::vector<std::string> args = args_;
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(arg0.data());
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnPlan plan;
  plan.path = program_path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = cwd_.empty() ? nullptr : cwd_.c_str();
  plan.pgroup = pgroup_;
  plan.out_fd = out_ == Stdio::pipe ? out_write.get() : -1;
  plan.out_null = out_ == Stdio::null;
  plan.err_fd = err_ == Stdio::pipe ? err_write.get() : -1;
  plan.err_null = err_ == Stdio::null;
  plan.parent = ::getpid();
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    plan.close_limit = static_cast<unsigned>(std::min<rlim_t>(files.rlim_cur, 1u << 20));

  pid_t pid = -1;
  int rc = 0;
  Keeper::get().run([&](bool on_keeper) {
    // Without a keeper the death signal would follow the calling thread,
    // which may end long before the program does.
    plan.death_signal = on_keeper && !outlives_;
    rc = clone_child(plan, !outlives_, pid);
  });
  if (rc < 0) return Err("The program is closing.");
  if (rc != 0) return Err(errno_text(rc));

  Child child;
  child.pid_ = pid;
  child.out_ = std::move(out_read);
  child.err_ = std::move(err_read);
  return child;
}

void mark_cloexec_from(int lowest) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0U, CLOSE_RANGE_CLOEXEC) == 0)
    return;
  // Kernels before 5.11: one by one from the descriptor list.
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    int fd = 0;
    const char* end = e->d_name + std::strlen(e->d_name);
    auto [ptr, ec] = std::from_chars(e->d_name, end, fd);
    if (ec != std::errc() || ptr != end || fd < lowest || fd == own) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

void kill_tree(int pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

Result<Child> GroupKiller::start_armed(const Command& cmd, const std::function<bool()>& stopped) {
  std::lock_guard lock(mu_);
  if (stopped()) return Err("Stopped.");
  auto child = cmd.start();
  if (child && pgid_ <= 0) pgid_ = child->pid();
  return child;
}

void GroupKiller::arm(pid_t pgid) {
  std::lock_guard lock(mu_);
  pgid_ = pgid;
}

void GroupKiller::disarm() {
  std::lock_guard lock(mu_);
  pgid_ = 0;
}

void GroupKiller::kill() {
  std::lock_guard lock(mu_);
  kill_tree(pgid_);
}

pid_t GroupKiller::group() const {
  std::lock_guard lock(mu_);
  return pgid_;
}

}  // namespace util

namespace util {

void end_children() {
  std::lock_guard lock(children().mu);
  children().closed = true;
  for (pid_t pid : children().pids)
    kill_tree(pid);
}

void kill_children(std::chrono::milliseconds reaped_within) {
  {
    // Killed under the lock: a child leaves the list under it before it is
    // reaped, so no id here can have been reused.
    std::lock_guard lock(children().mu);
    for (pid_t pid : children().pids)
      kill_tree(pid);
  }
  const auto until = std::chrono::steady_clock::now() + reaped_within;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(children().mu);
      if (children().pids.empty()) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void set_tool_owner(std::string owner) {
  std::lock_guard lock(children().mu);
  children().owner = std::move(owner);
}

int end_leftover_tools() {
  std::string mark;
  std::set<pid_t> ours;
  {
    std::lock_guard lock(children().mu);
    if (children().owner.empty()) return 0;
    mark = std::string(kOwnerVariable) + "=" + children().owner;
    ours = children().pids;
  }
  const pid_t self = ::getpid();
  std::vector<pid_t> found;
  DIR* dir = ::opendir("/proc");
  if (!dir) return 0;
  while (const dirent* e = ::readdir(dir)) {
    pid_t pid = 0;
    const char* end = e->d_name + std::strlen(e->d_name);
    auto [ptr, ec] = std::from_chars(e->d_name, end, pid);
    if (ec != std::errc() || ptr != end || pid <= 0 || pid == self || ours.count(pid)) continue;
    // Readable only for this user's own processes.
    std::ifstream in(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
    if (!in) continue;
    std::string entry;
    while (std::getline(in, entry, '\0')) {
      if (entry == mark) {
        found.push_back(pid);
        break;
      }
    }
  }
  ::closedir(dir);
  for (pid_t pid : found)
    kill_tree(pid);
  // Those left by the image this process replaced are its own children.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (pid_t pid : found) {
    int raw = 0;
    for (;;) {
      pid_t r = ::waitpid(pid, &raw, WNOHANG);
      if (r != 0 || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return static_cast<int>(found.size());
}

}  // namespace util
