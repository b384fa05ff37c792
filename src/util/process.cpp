#include "util/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "util/file.h"

extern char** environ;

namespace util {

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

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return Err(errno_text(ECHILD));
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
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return Err(errno_text(errno));
  }
  return {};
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return std::optional<ExitStatus>(*status_);
  if (pid_ <= 0) return Err(errno_text(ECHILD));
  int raw = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>();
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return Err(errno_text(errno));
  }
  status_ = ExitStatus{raw};
  return std::optional<ExitStatus>(*status_);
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

}  // namespace

Result<Child> Command::start() const {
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
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  std::string program_path = *path;
  if (!cwd_.empty()) {
    posix_spawn_file_actions_addchdir_np(&s.actions, cwd_.c_str());
    // The program is looked up after the change of folder.
    if (program_path.front() != '/') {
      std::error_code ec;
      auto abs = std::filesystem::absolute(program_path, ec);
      if (!ec) program_path = abs.string();
    }
  }

  std::vector<std::string> env = build_env(env_);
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

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program_path.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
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
