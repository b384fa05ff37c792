// Crash trials: a child saves a stored file (or installs a tool) in a loop
// and is killed with SIGKILL at a random moment; afterwards the file must
// read back whole through the strict reader, and the tools must still run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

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

// Starts the writer, waits for its first complete round, lets it run for a
// random 0-8 ms (or, with `whole_round`, for a random part of one round as
// long as its second took) and kills it.
void kill_at_random(const std::vector<std::string>& args, std::mt19937& rng,
                    bool whole_round = false) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv;
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(KQZ_CRASH_WRITER, argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  char c = 0;
  const bool ready = ::read(out[0], &c, 1) == 1;
  int window_us = 8000;
  if (ready && whole_round) {
    const auto start = std::chrono::steady_clock::now();
    if (::read(out[0], &c, 1) == 1) {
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
  ::close(out[0]);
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
