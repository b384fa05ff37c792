#include "util/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string_view>
#include <thread>

#include "build_config.h"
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

// The starter's file name; its folder is found from the program's.
constexpr std::string_view kToolStarter = "zorv-tool-start";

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

// Every signal a program can change, leaving out glibc's two internal ones
// (32 and 33), which it keeps for itself.
sigset_t default_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig = 1; sig < SIGRTMIN; ++sig) {
    if (sig < 32 && sig != SIGKILL && sig != SIGSTOP) sigaddset(&set, sig);
  }
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
    sigaddset(&set, sig);
  return set;
}

struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The program's own small starter (see tool_start/), which sets the death
// signal that posix_spawn cannot and then becomes the tool: beside the
// executable in the build tree, in libexec/<app id> once installed. Empty
// when it is missing. Never destroyed: a run's thread may start a tool while
// the process is ending.
const std::string& tool_starter() {
  static const std::string& path = *new std::string([] {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::string();
    const auto dir = exe.parent_path();
    for (const auto& candidate :
         {dir / kToolStarter,
          (dir / ".." / "libexec" / build::kAppId / kToolStarter).lexically_normal()}) {
      if (is_executable_file(candidate.string())) return candidate.string();
    }
    return std::string();
  }());
  return path;
}

// The thread every tied child is started from. A death signal is tied to
// the thread that made the child, not to the process, so children are made
// on one thread that lives as long as the program; it is left running on
// purpose and blocks every signal, so no handler of the program runs on it.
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
  // A path through /proc/self names this process's own files, which the
  // starter would read as its own.
  constexpr std::string_view self = "/proc/self/";
  if (program_path.starts_with(self))
    program_path = "/proc/" + std::to_string(::getpid()) + "/" + program_path.substr(self.size());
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

  // A tied child starts through the starter, which takes the death signal
  // and then becomes the tool; a child meant to outlive the program (or one
  // started where no starter is installed) starts directly.
  const std::string& starter = outlives_ ? std::string() : tool_starter();
  const bool through_starter = !starter.empty();
  const std::string parent = std::to_string(::getpid());
  std::vector<char*> starter_argv;
  if (through_starter) {
    starter_argv.reserve(argv.size() + 3);
    starter_argv.push_back(const_cast<char*>(starter.c_str()));
    starter_argv.push_back(const_cast<char*>(parent.c_str()));
    starter_argv.push_back(program_path.data());
    starter_argv.insert(starter_argv.end(), argv.begin(), argv.end());
  }
  // The starter's exec failure comes back on this pipe; its end reaching
  // end-of-file means the tool runs.
  int report_pipe[2] = {-1, -1};
  if (through_starter) {
    if (int e = make_pipe(report_pipe)) return Err(errno_text(e));
  }
  Fd report_read(report_pipe[0]), report_write(report_pipe[1]);

  SpawnSetup s;
  posix_spawnattr_setflags(&s.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&s.attr, pgroup_);
  sigset_t defaults = default_signals();
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&s.attr, &none);

  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  auto place = [&](Stdio mode, const Fd& write_end, int target) {
    if (mode == Stdio::pipe)
      posix_spawn_file_actions_adddup2(&s.actions, write_end.get(), target);
    else if (mode == Stdio::null)
      posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null", O_WRONLY, 0);
  };
  place(out_, out_write, 1);
  place(err_, err_write, 2);
  if (through_starter) posix_spawn_file_actions_adddup2(&s.actions, report_write.get(), 3);
  posix_spawn_file_actions_addclosefrom_np(&s.actions, through_starter ? 4 : 3);
  if (!cwd_.empty()) posix_spawn_file_actions_addchdir_np(&s.actions, cwd_.c_str());

  const char* exec_path = through_starter ? starter.c_str() : program_path.c_str();
  char* const* exec_argv = through_starter ? starter_argv.data() : argv.data();
  pid_t pid = -1;
  int rc = 0;
  auto spawn = [&] {
    rc = ::posix_spawn(&pid, exec_path, &s.actions, &s.attr, exec_argv, envp.data());
  };
  if (outlives_) {
    spawn();
  } else {
    Keeper::get().run([&](bool on_keeper) {
      if (!on_keeper && through_starter) {
        // Without a keeper the death signal would follow the calling
        // thread, which may end long before the program does.
        exec_path = program_path.c_str();
        exec_argv = argv.data();
      }
      // Started and listed under the list's lock, so that end_children()
      // either finds it or stops it from starting.
      std::lock_guard lock(children().mu);
      if (children().closed) {
        rc = -1;
        return;
      }
      spawn();
      if (rc == 0) children().pids.insert(pid);
    });
  }
  if (rc < 0) return Err("The program is closing.");
  if (rc != 0) return Err(errno_text(rc));

  Child child;
  child.pid_ = pid;
  child.out_ = std::move(out_read);
  child.err_ = std::move(err_read);
  if (report_write) {
    report_write.reset();
    int exec_error = 0;
    if (report_read.read(&exec_error, sizeof exec_error) == sizeof exec_error) {
      (void)child.wait();
      return Err(errno_text(exec_error));
    }
  }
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
  stopped_ = true;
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
