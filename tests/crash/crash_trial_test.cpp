// Crash trials: a child saves a stored file (or installs a tool) in a loop
// and is killed with SIGKILL at a random moment; afterwards the file must
// read back whole through the strict reader, and the tools must still run.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/engine.h"
#include "engine/job.h"
#include "follow/follow.h"
#include "settings/settings.h"
#include "support/fixture_server.h"
#include "support/sandbox.h"
#include "tools/tools.h"
#include "util/file.h"
#include "zip_maker.h"

namespace fs = std::filesystem;

namespace {

constexpr int kTrials = 100;

// Starts the writer with `args`; `out` gets the read end of its output.
void start_writer(const std::vector<std::string>& args, pid_t& pid, int& out) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv;
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(KQZ_CRASH_WRITER, argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  out = fds[0];
}

// Starts the writer, waits for its first complete round, lets it run for a
// random 0-8 ms (or, with `whole_round`, for a random part of one round as
// long as its second took) and kills it.
void kill_at_random(const std::vector<std::string>& args, std::mt19937& rng,
                    bool whole_round = false) {
  pid_t pid = -1;
  int out = -1;
  start_writer(args, pid, out);
  if (::testing::Test::HasFatalFailure()) return;
  char c = 0;
  const bool ready = ::read(out, &c, 1) == 1;
  int window_us = 8000;
  if (ready && whole_round) {
    const auto start = std::chrono::steady_clock::now();
    if (::read(out, &c, 1) == 1) {
      window_us = static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count());
    }
  }
  if (ready) {
    std::uniform_int_distribution<int> us(0, std::max(window_us, 1));
    std::this_thread::sleep_for(std::chrono::microseconds(us(rng)));
  }
  ::kill(pid, SIGKILL);
  ::close(out);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(ready) << "the writer ended before its first round, status " << status;
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself, status " << status;
}

// Runs a tool script and returns what it printed.
std::string run_tool(const fs::path& p) {
  std::string out;
  if (FILE* f = ::popen(("'" + p.string() + "' 2>&1").c_str(), "r")) {
    char buf[64];
    while (std::fgets(buf, sizeof buf, f))
      out += buf;
    ::pclose(f);
  }
  return out;
}

struct StoredCase {
  const char* kind;
  std::function<bool(const std::string&)> reads_whole;
};

}  // namespace

TEST(CrashTrial, StoredFilesReadBackWholeAfterAKill) {
  const std::vector<StoredCase> cases = {
      {"jobs", [](const std::string& t) { return engine::read_jobs(t).ok(); }},
      {"settings",
       [](const std::string& t) { return settings::read_settings(std::string_view(t)).ok(); }},
      {"follows", [](const std::string& t) { return follow::read_follows(t).ok(); }},
      // The program's own reader gives nothing for a torn registry; the
      // writer always records at least one key.
      {"registry",
       [](const std::string& t) {
         testsupport::Sandbox copy;
         if (!util::write_file_atomic(copy.root() / "tools.json", t)) return false;
         return !tools::read_registry(copy.root()).empty();
       }},
  };
  std::mt19937 rng(std::random_device{}());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    testsupport::Sandbox dir;
    const bool folder = std::string(c.kind) == "registry";
    const fs::path target = folder ? dir.root() : dir.root() / (std::string(c.kind) + ".json");
    const fs::path file = folder ? target / "tools.json" : target;
    for (int trial = 0; trial < kTrials; ++trial) {
      kill_at_random({"writer", c.kind, target.string()}, rng);
      if (HasFatalFailure()) return;
      auto text = util::read_file(file);
      ASSERT_TRUE(text.ok()) << "trial " << trial << ": " << text.error();
      ASSERT_TRUE(c.reads_whole(*text)) << "trial " << trial << ": torn file:\n" << *text;
    }
  }
}

// The program's own installation routine, killed at a random point of a
// round: the next start finds the old or the new tool, whole, every time.
TEST(CrashTrial, AToolInstallationKilledLeavesTheOldOrTheNewToolWorking) {
  testsupport::Sandbox dir;
  const fs::path tools_dir = dir.root() / "tools";
  fs::create_directories(tools_dir);
  testsupport::FixtureServer server;
  std::vector<std::string> manifests;
  for (const std::string v : {"1", "2"}) {
    const std::string script = "#!/bin/sh\necho version-" + v + "\n";
    const fs::path files = dir.root() / ("files-" + v + ".zip");
    const fs::path folder = dir.root() / ("dir-" + v + ".zip");
    toolstest::make_zip(files, {{"bin/tool", script, 0100755}, {"bin/helper", script, 0100755}});
    toolstest::make_zip(folder,
                        {{"yt-dlp", script, 0100755}, {"lib/data", std::string(200000, 'x')}});
    std::string entries;
    for (const auto& [id, pkg, extra] :
         {std::tuple<std::string, fs::path, std::string>{"tool", files, R"(["tool","helper"])"},
          {"yt-dlp", folder, R"(["yt-dlp"],"kind":"dir","dir":"yt-dlp")"}}) {
      const std::string bytes = *util::read_file(pkg);
      server.answer("/" + pkg.filename().string(), 200, bytes);
      if (!entries.empty()) entries += ",";
      entries += R"({"id":")" + id + R"(","version":")" + v + R"(","url":")" +
                 server.url("/" + pkg.filename().string()) + R"(","sha256":")" +
                 toolstest::sha256_hex(bytes) + R"(","size":)" + std::to_string(bytes.size()) +
                 R"(,"files":)" + extra + "}";
    }
    server.answer("/m" + v + ".json", 200, R"({"tools":[)" + entries + "]}");
    manifests.push_back(server.url("/m" + v + ".json"));
  }
  std::mt19937 rng(std::random_device{}());
  for (int trial = 0; trial < kTrials; ++trial) {
    kill_at_random({"writer", "install", tools_dir.string(), manifests[0], manifests[1]}, rng,
                   true);
    if (HasFatalFailure()) return;
    // What the next start does before anything runs a tool.
    tools::Tools t(tools_dir, "test");
    t.cleanup_old();
    for (const fs::path& p :
         {tools_dir / "tool", tools_dir / "helper", tools::ytdlp_path(tools_dir)}) {
      const std::string out = run_tool(p);
      ASSERT_TRUE(out == "version-1\n" || out == "version-2\n")
          << "trial " << trial << ": " << p << " printed \"" << out << "\"";
    }
  }
}

// The job list saved by the engine's own writer during a burst of added,
// finished and removed jobs, killed at a random moment (every other trial:
// the moment a save begins to change the folder, so that the kill lands
// inside a write): the list reads back whole, holds every change made one
// interval before the last save that landed began, and that save began
// within a bound of the kill (the writer keeps writing during a burst).
TEST(CrashTrial, TheJobListHoldsEveryChangeOlderThanASaveAfterAKill) {
  using Clock = std::chrono::steady_clock;
  // The stamps below are taken by this process as it reads the child's
  // lines and the folder's events, each a little late, and a save takes its
  // copy of the list just before it makes the temporary file, which on a
  // starved machine can be a while: three intervals cover both.
  const auto lateness = 3 * engine::kJobsSaveInterval;
  // The kill comes late enough after the warm-up's changes for a save that
  // began after them to have landed.
  const auto settled = lateness + 2 * engine::kJobsSaveInterval;
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> ms(0, 800);
  // A trial on a starved machine may have no change old enough to check;
  // the trials together must have many.
  std::size_t checked = 0;
  for (int trial = 0; trial < 25; ++trial) {
    SCOPED_TRACE(trial);
    testsupport::Sandbox dir;
    const fs::path data = dir.root() / "data";
    fs::create_directories(data);
    const bool aimed = trial % 2 == 1;
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, data.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO), 0);
    pid_t pid = -1;
    int out = -1;
    start_writer({"writer", "engine", data.string()}, pid, out);
    if (HasFatalFailure()) return;
    struct Said {
      char what;
      std::string id;
      Clock::time_point at;
    };
    std::vector<Said> said;
    std::mutex said_mu;
    bool ready = false;
    std::thread reader([&] {
      FILE* f = ::fdopen(out, "r");
      char line[256];
      while (std::fgets(line, sizeof line, f)) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        std::lock_guard lock(said_mu);
        if (text == "ready") {
          ready = true;
        } else if (text.size() > 2) {
          said.push_back({text[0], text.substr(2), Clock::now()});
        }
      }
      std::fclose(f);
    });
    // The folder's events: a save begins with the temporary file's creation
    // and lands with its rename onto the list.
    struct Seen {
      std::uint32_t mask;
      std::string name;
      Clock::time_point at;
    };
    std::vector<Seen> seen;
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
      alignas(inotify_event) char buf[8192];
      while (watching) {
        pollfd p{watch, POLLIN, 0};
        if (::poll(&p, 1, 10) != 1) continue;
        const ssize_t n = ::read(watch, buf, sizeof buf);
        const auto at = Clock::now();
        std::lock_guard lock(said_mu);
        for (ssize_t off = 0; off < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
          seen.push_back({ev->mask, ev->len ? std::string(ev->name) : std::string(), at});
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
    });
    // Into the burst, far enough to have changes to check however slow the
    // machine, then a random moment of it.
    const auto until = Clock::now() + std::chrono::seconds(20);
    for (;;) {
      {
        std::lock_guard lock(said_mu);
        if ((ready && said.size() >= 16) || Clock::now() > until) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(settled + std::chrono::milliseconds(ms(rng)));
    if (aimed) {
      const auto from = Clock::now();
      const auto limit = from + std::chrono::seconds(5);
      for (bool hit = false; !hit && Clock::now() < limit;) {
        {
          std::lock_guard lock(said_mu);
          hit = !seen.empty() && seen.back().at >= from;
        }
        if (!hit) std::this_thread::yield();
      }
    }
    const auto killed = Clock::now();
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    reader.join();
    watching = false;
    watcher.join();
    ::close(watch);
    ASSERT_TRUE(ready) << "the writer ended before its first round, status " << status;
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself, status " << status;

    auto text = util::read_file(data / "jobs.json");
    ASSERT_TRUE(text.ok()) << text.error();
    auto jobs = engine::read_jobs(*text);
    ASSERT_TRUE(jobs.ok()) << "torn list:\n" << *text;
    std::map<std::string, engine::Status> saved;
    for (const auto& j : *jobs)
      saved[j.id] = j.status;
    // The last save that landed before the kill, and when it began.
    std::optional<Clock::time_point> began;
    {
      std::optional<Clock::time_point> created;
      for (const auto& e : seen) {
        if (e.at > killed) break;
        if ((e.mask & IN_CREATE) && e.name == "jobs.json.tmp") created = e.at;
        if ((e.mask & IN_MOVED_TO) && e.name == "jobs.json" && created) began = created;
      }
    }
    ASSERT_TRUE(began) << "no save landed";
    EXPECT_LT(killed - *began, std::chrono::seconds(3)) << "the writer fell behind the burst";
    const auto cut = *began - lateness;
    // What each job must at least show: listed, done, or gone.
    std::map<std::string, char> due;
    std::set<std::string> removed;  // asked for, also lately: it may be saved
    for (const auto& s : said) {
      if (s.what == 'x') {
        removed.insert(s.id);
        continue;
      }
      if (s.at > cut) continue;
      ++checked;
      char& d = due[s.id];
      if (s.what == 'r' || (s.what == 'f' && d != 'r') || d == 0) d = s.what;
    }
    for (const auto& [id, what] : due) {
      auto it = saved.find(id);
      if (what == 'r') {
        EXPECT_EQ(it, saved.end()) << id << " was removed but is still listed";
      } else {
        if (it == saved.end() && removed.contains(id)) continue;
        ASSERT_NE(it, saved.end()) << id << " was added but is not listed";
        if (what == 'f') {
          EXPECT_EQ(it->second, engine::Status::done) << id;
        }
      }
    }
  }
  EXPECT_GT(checked, 100u) << "too few changes were old enough to check";
}
