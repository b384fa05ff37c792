#include "util/process.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "support/fake_tool.h"
#include "support/sandbox.h"
#include "util/file.h"

namespace {

namespace fs = std::filesystem;
using testsupport::install_fake_tool;
using testsupport::Sandbox;

// Reads until `want` has arrived (or the stream ends).
std::string read_until(const util::Fd& fd, const std::string& want) {
  std::string got;
  char buf[256];
  while (got.find(want) == std::string::npos) {
    ssize_t n = fd.read(buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// True when the pipe reaches its end (every writer gone) within `ms`.
bool pipe_ends_within(const util::Fd& fd, int ms) {
  char buf[256];
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    if (fd.read(buf, sizeof buf) <= 0) return true;
  }
}

std::string proc_field(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 2);
  return "";
}

pid_t proc_pgrp(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name in parentheses: state ppid pgrp ...
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string state;
  pid_t ppid = 0, pgrp = 0;
  rest >> state >> ppid >> pgrp;
  return pgrp;
}

}  // namespace

TEST(Process, ArgvEnvironmentPipesAndExitCode) {
  Sandbox sb;
  auto tool = install_fake_tool(sb.root(), "tool",
                                "env PATH PYTHONIOENCODING KQZ_GONE\n"
                                "out hello {arg:1}\n"
                                "err oops\n"
                                "exit 3\n");
  ::setenv("KQZ_GONE", "present", 1);
  // Arguments reach the program untouched: no shell sees them.
  std::vector<std::string> args = {"a b", "\"q\"", "$HOME", "", ";rm -rf x", "*"};
  auto child = util::new_tool_command(tool.string())
                   .args(args)
                   .env("PATH", "/first:/usr/bin")
                   .env("PYTHONIOENCODING", "utf-8")
                   .env_remove("KQZ_GONE")
                   .set_stdout(util::Stdio::pipe)
                   .set_stderr(util::Stdio::pipe)
                   .start();
  ::unsetenv("KQZ_GONE");
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_EQ(util::read_to_end(child->stdout_pipe()), "hello a b\n");
  EXPECT_EQ(util::read_to_end(child->stderr_pipe()), "oops\n");
  auto st = child->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->success());
  EXPECT_EQ(st->code(), 3);
  EXPECT_EQ(st->signal(), std::nullopt);
  EXPECT_EQ(testsupport::fake_tool_runs(sb.root(), "tool"),
            std::vector<std::vector<std::string>>{args});
  EXPECT_EQ(testsupport::fake_tool_env(sb.root(), "tool"),
            std::vector<std::string>{
                R"({"PATH":"/first:/usr/bin","PYTHONIOENCODING":"utf-8","KQZ_GONE":null})"});
  // wait() after the reap answers the kept status.
  EXPECT_EQ(child->wait()->code(), 3);
}

TEST(Process, StartFailuresGiveTheSystemsText) {
  Sandbox sb;
  sb.write("plain.txt", "not a program");
  fs::create_directories(sb.path("dir"));
  struct Case {
    std::string program;
    int err;
  } cases[] = {
      {sb.path("missing").string(), ENOENT},
      {"kqz-no-such-tool-anywhere", ENOENT},
      {sb.path("dir").string(), EACCES},
  };
  for (const auto& c : cases) {
    auto r = util::new_tool_command(c.program).start();
    ASSERT_FALSE(r.ok()) << c.program;
    EXPECT_EQ(r.error(), util::errno_text(c.err)) << c.program;
  }
  if (::geteuid() != 0) {
    // Root may run anything that has some x bit; a file without one is
    // refused for everyone.
    auto r = util::new_tool_command(sb.path("plain.txt").string()).start();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), util::errno_text(EACCES));
  }
  ::chmod(sb.path("plain.txt").c_str(), 0755);
  auto noexec = util::new_tool_command(sb.path("plain.txt").string()).start();
  ASSERT_FALSE(noexec.ok());
  EXPECT_EQ(noexec.error(), util::errno_text(ENOEXEC));
}

TEST(Process, BareNameIsSearchedInTheChildsPath) {
  Sandbox sb;
  install_fake_tool(sb.path("bin"), "mytool", "out found\n");
  auto child = util::new_tool_command("mytool")
                   .env("PATH", "/nonexistent:" + sb.path("bin").string())
                   .set_stdout(util::Stdio::pipe)
                   .start();
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_EQ(util::read_to_end(child->stdout_pipe()), "found\n");
  EXPECT_TRUE(child->wait()->success());
}

TEST(Process, ChildLeadsItsGroupWithDefaultSignalsAndNoLeakedDescriptors) {
  Sandbox sb;
  auto tool = install_fake_tool(sb.root(), "tool", "out ready\nsleep 30000\n");

  // What a GUI program typically changed: SIGPIPE ignored, a signal blocked,
  // a descriptor opened without close-on-exec.
  struct sigaction old_pipe {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  util::Fd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky.valid());

  auto child = util::new_tool_command(tool.string()).set_stdout(util::Stdio::pipe).start();
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_EQ(read_until(child->stdout_pipe(), "ready\n"), "ready\n");

  pid_t pid = child->pid();
  EXPECT_EQ(proc_pgrp(pid), pid);
  EXPECT_NE(proc_pgrp(pid), ::getpgrp());
  // glibc keeps its two internal signals (32, 33) ignored in a spawned child
  // and will not let a signal set name them; every other signal is default.
  EXPECT_EQ(std::stoull(proc_field(pid, "SigIgn"), nullptr, 16) & ~0x180000000ull, 0u);
  EXPECT_EQ(proc_field(pid, "SigBlk"), "0000000000000000");
  std::error_code ec;
  std::set<std::string> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    fds.insert(e.path().filename().string());
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"})) << "leaked fd " << leaky.get();
  // Standard input is the null device.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0", ec), "/dev/null");
  // The pipe's read end is ours alone and does not leak into later children.
  EXPECT_EQ(::fcntl(child->stdout_pipe().get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  auto running = child->try_wait();
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running->has_value());
  util::kill_tree(pid);
  auto st = child->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->signal(), SIGKILL);
  EXPECT_FALSE(st->success());
}

TEST(Process, KillTreeEndsTheToolAndWhatItStarted) {
  Sandbox sb;
  auto tool = install_fake_tool(sb.root(), "tool", "grandchild 60\nout started\nsleep 60000\n");
  auto child = util::new_tool_command(tool.string()).set_stdout(util::Stdio::pipe).start();
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_EQ(read_until(child->stdout_pipe(), "started\n"), "started\n");
  util::kill_tree(child->pid());
  EXPECT_EQ(child->wait()->signal(), SIGKILL);
  // The grandchild held the pipe too: it ends only when both are gone.
  EXPECT_TRUE(pipe_ends_within(child->stdout_pipe(), 5000));
}

TEST(Process, WaitExitLeavesTheIdTakenUntilTheReap) {
  Sandbox sb;
  auto tool = install_fake_tool(sb.root(), "tool", "exit 5\n");
  auto child = util::new_tool_command(tool.string()).start();
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(child->wait_exit().ok());
  EXPECT_FALSE(child->reaped());
  // Still a zombie of ours: the id cannot have gone to another process.
  EXPECT_EQ(::kill(child->pid(), 0), 0);
  EXPECT_EQ(child->wait()->code(), 5);
  EXPECT_EQ(::kill(child->pid(), 0), -1);
}

TEST(Process, TryWaitReapsAnEndedChild) {
  Sandbox sb;
  auto tool = install_fake_tool(sb.root(), "tool", "kill 15\n");
  auto child = util::new_tool_command(tool.string()).start();
  ASSERT_TRUE(child.ok()) << child.error();
  std::optional<util::ExitStatus> st;
  ASSERT_TRUE(testsupport::wait_for([&] {
    auto r = child->try_wait();
    if (r.ok() && r->has_value()) st = **r;
    return st.has_value();
  }));
  EXPECT_EQ(st->signal(), SIGTERM);
  EXPECT_EQ(st->code(), std::nullopt);
  EXPECT_TRUE(child->reaped());
}

TEST(Process, DroppedChildIsKilledAndReaped) {
  Sandbox sb;
  auto tool = install_fake_tool(sb.root(), "tool", "sleep 60000\n");
  pid_t pid;
  {
    auto child = util::new_tool_command(tool.string()).start();
    ASSERT_TRUE(child.ok()) << child.error();
    pid = child->pid();
  }
  // Reaped: the pid no longer names any process of ours, not even a zombie.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// kill(2) ends the forked child through seccomp before any signal is sent,
// so a wrong kill_tree(0) or kill_tree(-1) cannot harm anything.
namespace {

int run_with_kill_trapped(const std::function<void()>& act) {
  pid_t child = ::fork();
  if (child == 0) {
#if defined(__x86_64__)
    constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_kill, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(77);
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) _exit(77);
    act();
    _exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

}  // namespace

TEST(Process, KillTreeSendsNothingForZeroOrNegativeIds) {
  int probe = run_with_kill_trapped([] { util::kill_tree(::getpid()); });
  if (WIFEXITED(probe) && WEXITSTATUS(probe) == 77) GTEST_SKIP() << "no seccomp here";
  ASSERT_TRUE(WIFSIGNALED(probe)) << "the trap does not see kill(2)";
  ASSERT_EQ(WTERMSIG(probe), SIGSYS);

  for (int pid : {0, -1, -12345}) {
    int status = run_with_kill_trapped([pid] { util::kill_tree(pid); });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "kill(2) was called for " << pid;
  }
}

// A control may still hold a run's group handle when the run reaps its
// child: once disarmed (which waits for a kill in progress), the handle sends
// nothing, so a reused id is never signalled.
TEST(Process, DisarmedGroupKillerSendsNothing) {
  auto trapped = [](bool disarm) {
    return run_with_kill_trapped([disarm] {
      util::GroupKiller k;
      k.arm(::getpid());
      if (disarm) k.disarm();
      k.kill();
    });
  };
  int armed = trapped(false);
  if (WIFEXITED(armed) && WEXITSTATUS(armed) == 77) GTEST_SKIP() << "no seccomp here";
  EXPECT_TRUE(WIFSIGNALED(armed) && WTERMSIG(armed) == SIGSYS);
  int disarmed = trapped(true);
  EXPECT_TRUE(WIFEXITED(disarmed) && WEXITSTATUS(disarmed) == 0);

  // Armed for a real child, the kill ends its whole group.
  auto child = util::new_tool_command("/bin/sh").arg("-c").arg("sleep 60 & wait").start();
  ASSERT_TRUE(child.ok()) << child.error();
  util::GroupKiller k;
  k.arm(child->pid());
  k.kill();
  auto st = child->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->signal(), std::optional<int>(SIGKILL));
}

bool alive(pid_t pid) {
  // A zombie counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Run by the test below in a process of its own (this test program started
// again): starts a tool that starts one of its own, says both ids, and waits
// to be killed.
TEST(ProgramEnd, Helper) {
  const char* owner = std::getenv("KQZ_PROGRAM_END_HELPER");
  if (!owner) GTEST_SKIP() << "run by ProgramEnd.ToolsGoWithTheProgram";
  util::set_tool_owner(owner);
  // Started from a thread that ends at once: the tool must not go with it.
  std::optional<util::Child> tool;
  std::thread([&] {
    auto started = util::Command("/bin/sh")
                       .args({"-c", "sleep 60 & echo $$ $!; wait"})
                       .set_stdout(util::Stdio::pipe)
                       .start();
    if (started) tool = std::move(started).value();
  }).join();
  ASSERT_TRUE(tool.has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::printf("ids %s\n", read_until(tool->stdout_pipe(), "\n").c_str());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

TEST(ProgramEnd, ToolsGoWithTheProgramAndLeftoversAtTheNextStart) {
  Sandbox box;
  const std::string owner = box.path("data").string();
  auto helper = util::Command("/proc/self/exe")
                    .arg("--gtest_filter=ProgramEnd.Helper")
                    .env("KQZ_PROGRAM_END_HELPER", owner)
                    .set_stdout(util::Stdio::pipe)
                    .start();
  ASSERT_TRUE(helper.ok()) << helper.error();
  // gtest's own lines come first.
  std::string said;
  char buf[256];
  while (said.find("ids ") == std::string::npos ||
         said.find('\n', said.find("ids ")) == std::string::npos) {
    const ssize_t n = helper->stdout_pipe().read(buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<std::size_t>(n));
  }
  int tool = 0, grandchild = 0;
  const auto at = said.find("ids ");
  ASSERT_NE(at, std::string::npos) << said;
  ASSERT_EQ(std::sscanf(said.c_str() + at, "ids %d %d", &tool, &grandchild), 2) << said;
  // The tool outlived the thread that started it.
  EXPECT_TRUE(alive(tool));

  // The program is killed: its tool goes at once, as a crash would take it.
  ::kill(helper->pid(), SIGKILL);
  (void)helper->wait();
  EXPECT_TRUE(gone_within(tool, std::chrono::seconds(1)));

  // What the tool started itself is left behind, until the next start with
  // the same owner ends it; another owner's next start leaves it alone.
  ASSERT_TRUE(alive(grandchild));
  util::set_tool_owner(box.path("other").string());
  EXPECT_EQ(util::end_leftover_tools(), 0);
  EXPECT_TRUE(alive(grandchild));
  util::set_tool_owner(owner);
  EXPECT_EQ(util::end_leftover_tools(), 1);
  EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds(1)));
  util::set_tool_owner("");
}

TEST(Process, AStopBeforeTheStartStartsNothingAndOneAfterItEndsTheTool) {
  util::GroupKiller target;
  std::atomic<bool> stop{true};
  auto refused =
      target.start_armed(util::Command("/bin/sleep").arg("60"), [&] { return stop.load(); });
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(target.group(), 0);

  stop = false;
  auto started =
      target.start_armed(util::Command("/bin/sleep").arg("60"), [&] { return stop.load(); });
  ASSERT_TRUE(started.ok()) << started.error();
  // Armed in the same step as the start: a stopper's kill cannot miss it.
  EXPECT_EQ(target.group(), started->pid());
  stop = true;
  target.kill();
  auto status = started->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal(), SIGKILL);

  // A stopper that comes between the look at the stop and the start waits
  // for the start, and its kill then ends the tool.
  util::GroupKiller raced;
  stop = false;
  std::thread stopper;
  auto late = raced.start_armed(util::Command("/bin/sleep").arg("60"), [&] {
    stopper = std::thread([&] {
      stop = true;
      raced.kill();
    });
    // Long enough for the stopper to reach its kill while the start runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return false;
  });
  stopper.join();
  ASSERT_TRUE(late.ok()) << late.error();
  EXPECT_TRUE(gone_within(late->pid(), std::chrono::seconds(2)));
  util::kill_tree(late->pid());
  (void)late->wait();
}

// The fake tool's script language, as later tests rely on it.
TEST(FakeTool, ScriptLanguage) {
  Sandbox sb;
  auto tool = install_fake_tool(sb.root(), "yt-dlp",
                                "# progress without line feeds\n"
                                "outcr 10%\n"
                                "outraw \\x66\\xFF\\x67\\n\n"
                                "when --version\n"
                                "out 2023.03.04\n"
                                "exit 0\n"
                                "end\n"
                                "unless -P\n"
                                "exit 2\n"
                                "end\n"
                                "file {after:-P}/My\\x20Clip.mp4 run {run} of {last} {{ok}}\n"
                                "whenrun 1\n"
                                "err first\n"
                                "end\n"
                                "whenrun 2\n"
                                "err second\n"
                                "end\n"
                                "pidfile {after:-P}/pid\n");
  fs::path out_dir = sb.path("out dir");
  auto run = [&](std::vector<std::string> args) {
    auto child = util::new_tool_command(tool.string())
                     .args(args)
                     .set_stdout(util::Stdio::pipe)
                     .set_stderr(util::Stdio::pipe)
                     .start();
    EXPECT_TRUE(child.ok());
    std::string out = util::read_to_end(child->stdout_pipe());
    std::string err = util::read_to_end(child->stderr_pipe());
    int code = child->wait()->code().value_or(-1);
    return std::make_tuple(out, err, code);
  };

  EXPECT_EQ(run({"--version"}), std::make_tuple("10%\rf\xFFg\n2023.03.04\n", "", 0));
  EXPECT_EQ(run({"-P", out_dir.string(), "URL"}), std::make_tuple("10%\rf\xFFg\n", "second\n", 0));
  EXPECT_EQ(testsupport::read_all(out_dir / "My Clip.mp4"), "run 2 of URL {ok}");
  EXPECT_FALSE(testsupport::read_all(out_dir / "pid").empty());
  EXPECT_EQ(std::get<2>(run({"nothing"})), 2);
  EXPECT_EQ(testsupport::fake_tool_runs(sb.root(), "yt-dlp").size(), 3u);
}
