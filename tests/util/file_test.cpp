/*
 * Checks the order of system calls behind an atomic file write, and how a writer folds many
 * requests into few writes. For the first, the test binary runs itself again under strace, with a
 * filter picking one test and the environment carrying the target path, and the parent then reads
 * the trace log. For the second, the callback that supplies the content counts its own calls, and
 * that count is compared with what is on disk.
 */
#include "util/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "KQZ_TRACED_WRITE";

// Runs inside the traced child only (the test below starts it).
TEST(AtomicWrite, TracedWrite) {
  const char* target = std::getenv(kTarget);
  if (!target) GTEST_SKIP() << "run by SyncsTheFileThenRenamesThenSyncsTheFolder only";
  ASSERT_TRUE(util::write_file_atomic(target, "[1,2,3]").ok());
}

// Power-loss safety cannot be timed: the system calls show it. The file is
// synced before the rename that publishes it, the folder after it.
TEST(AtomicWrite, SyncsTheFileThenRenamesThenSyncsTheFolder) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  testsupport::Sandbox sb;
  const fs::path target = sb.path("store/jobs.json");
  fs::create_directories(target.parent_path());
  const fs::path log = sb.path("trace.log");
  const char* asan_env = std::getenv("ASAN_OPTIONS");
  const std::string asan = asan_env ? asan_env : "";
  // The link to the running binary is resolved here because inside strace the same path would name
  // strace itself.
  auto child = util::Command("/usr/bin/strace")
                   .args({"-f", "-qq", "-e", "signal=none", "-e",
                          "trace=openat,fsync,fdatasync,rename,renameat,renameat2", "-o",
                          log.string(), fs::read_symlink("/proc/self/exe").string(),
                          "--gtest_filter=AtomicWrite.TracedWrite"})
                   .env(kTarget, target.string())
                   // The leak check cannot run under a tracer.
                   .env("ASAN_OPTIONS", asan + ":detect_leaks=0")
                   .set_stdout(util::Stdio::null)
                   .set_stderr(util::Stdio::null)
                   .start();
  ASSERT_TRUE(child.ok()) << child.error();
  auto status = child->wait();
  ASSERT_TRUE(status.ok() && status->success());
  // A skipped test also exits with success, so only the content proves that the child really
  // wrote.
  ASSERT_EQ(testsupport::read_all(target), "[1,2,3]");

  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);)
    lines.push_back(l);
  // The groups are path, flags and descriptor: `openat(AT_FDCWD, "/x/store", O_RDONLY|O_DIRECTORY)
  // = 3` gives `/x/store`, the two flags and `3`. A failed open returns -1 and does not match.
  const std::regex open_re(R"re(openat\([^"]*"([^"]*)",\s*([^)]*)\)\s*=\s*(\d+))re");
  const std::regex sync_re(R"re((?:fsync|fdatasync)\((\d+)\)\s*=\s*0)re");
  std::string tmp_fd, dir_fd;
  // Positions are line indexes in the trace, and -1 means not seen.
  int tmp_synced = -1, renamed = -1, dir_synced = -1;
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    const std::string& l = lines[static_cast<std::size_t>(i)];
    std::smatch m;
    if (std::regex_search(l, m, open_re)) {
      if (m[1] == target.string() + ".tmp") tmp_fd = m[3];
      if (m[1] == target.parent_path().string() &&
          m[2].str().find("O_DIRECTORY") != std::string::npos)
        dir_fd = m[3];
    } else if (std::regex_search(l, m, sync_re)) {
      // The kernel reuses descriptor numbers, so the file and the folder may both have been 3.
      // Whether the rename has been seen tells their syncs apart.
      if (m[1] == tmp_fd && renamed < 0) tmp_synced = i;
      if (m[1] == dir_fd && renamed >= 0) dir_synced = i;
    } else if (l.find("rename") != std::string::npos &&
               l.find(target.string() + ".tmp") != std::string::npos) {
      renamed = i;
    }
  }
  std::ostringstream all;
  for (const auto& l : lines)
    all << l << "\n";
  // Together these also demand that all three steps were found, since each index must exceed the
  // one before and the first must be at least 0.
  EXPECT_GE(tmp_synced, 0) << all.str();
  EXPECT_GT(renamed, tmp_synced) << all.str();
  EXPECT_GT(dir_synced, renamed) << all.str();
}

// The writer's interval is long here, so every write after the first is
// one the writer was made to do: a burst folds into one write that a stop
// or a flush makes at once, with the newest state.
TEST(CoalescingWriter, ABurstIsOneWriteAndStoppingWritesTheNewestState) {
  testsupport::Sandbox sb;
  const fs::path target = sb.path("jobs.json");
  util::StoredFile file(target);
  std::mutex mu;
  std::string state = "v1";
  std::atomic<int> writes{0};
  // Runs whenever the writer needs content, so `writes` counts writes; `mu` guards `state` against
  // the test changing it meanwhile.
  auto produce = [&] {
    ++writes;
    std::lock_guard lock(mu);
    return state;
  };
  auto set = [&](std::string s) {
    std::lock_guard lock(mu);
    state = std::move(s);
  };
  {
    util::CoalescingWriter writer(file, produce, std::chrono::seconds(60));
    writer.request();
    // The 10 second limit is well below the 60 second interval, so a first write held back by the
    // interval fails here.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (writes.load() < 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(writes.load(), 1) << "the first request was not written at once";

    // 99 requests, v2 to v100, must add just one write, which brings the count to 2.
    for (int i = 2; i <= 100; ++i) {
      set("v" + std::to_string(i));
      writer.request();
    }
    ASSERT_TRUE(writer.flush().ok());
    EXPECT_EQ(testsupport::read_all(target), "v100");
    EXPECT_EQ(writes.load(), 2);

    set("last");
    // No flush follows: leaving the scope destroys the writer, which must write "last" before the
    // file is read below.
    writer.request();
  }
  EXPECT_EQ(testsupport::read_all(target), "last");
  EXPECT_EQ(writes.load(), 3);
}

}  // namespace
