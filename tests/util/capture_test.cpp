#include "util/capture.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_tool.h"
#include "support/sandbox.h"
#include "util/blocking_pool.h"
#include "util/file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::install_fake_tool;
using testsupport::Sandbox;

TEST(RunCapture, EndsAsTheToolEndsOrIsCut) {
  Sandbox box;
  const fs::path bin = box.path("bin");
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds limit;
    bool stop_later;
    util::CaptureEnd end;
  };
  const std::vector<Case> cases = {
      {"exits", "out hello\nerr oops\nexit 3\n", 10s, false, util::CaptureEnd::exited},
      {"overruns", "sleep 600000\n", 300ms, false, util::CaptureEnd::timed_out},
      {"stopped", "sleep 600000\n", 600s, true, util::CaptureEnd::stopped},
      // The tool is gone, its grandchild keeps the output open: the call
      // returns only once the stop has ended it through the group.
      {"grandchild keeps the pipes", "grandchild 600\n", 600s, true, util::CaptureEnd::stopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path tool = install_fake_tool(bin, "tool", c.script);
    std::atomic<bool> stop{false};
    std::thread stopper;
    if (c.stop_later) {
      stopper = std::thread([&] {
        std::this_thread::sleep_for(300ms);
        stop = true;
      });
    }
    util::Command cmd(tool.string());
    cmd.set_stdout(util::Stdio::pipe).set_stderr(util::Stdio::pipe);
    const auto t0 = std::chrono::steady_clock::now();
    auto run = util::run_capture(cmd, c.limit, &stop);
    const auto took = std::chrono::steady_clock::now() - t0;
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(run.end, c.end);
    EXPECT_LT(took, 20s);
    if (c.end == util::CaptureEnd::exited) {
      EXPECT_EQ(run.status.code(), 3);
      EXPECT_EQ(run.out, "hello\n");
      EXPECT_EQ(run.err, "oops\n");
    }
  }

  // Stopped before it starts: nothing is started at all.
  std::atomic<bool> stopped{true};
  const fs::path tool = install_fake_tool(bin, "never", "out ran\n");
  auto run = util::run_capture(util::Command(tool.string()), 10s, &stopped);
  EXPECT_EQ(run.end, util::CaptureEnd::stopped);
  EXPECT_TRUE(testsupport::fake_tool_runs(bin, "never").empty());

  auto missing = util::run_capture(util::Command(box.path("nothing").string()), 10s, nullptr);
  EXPECT_EQ(missing.end, util::CaptureEnd::start_failed);
  EXPECT_FALSE(missing.error.empty());
}

// Quit's kill reaches a run that nobody has stopped.
TEST(RunCapture, KillCapturedRunsEndsEveryRun) {
  Sandbox box;
  const fs::path tool = install_fake_tool(box.path("bin"), "tool", "sleep 600000\n");
  std::vector<std::future<util::Captured>> runs;
  for (int i = 0; i < 3; ++i)
    runs.push_back(std::async(std::launch::async, [&] {
      return util::run_capture(util::Command(tool.string()), 600s, nullptr);
    }));
  ASSERT_TRUE(testsupport::wait_for(
      [&] { return testsupport::fake_tool_runs(box.path("bin"), "tool").size() == 3; }));
  util::kill_captured_runs();
  for (auto& r : runs) {
    ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
    auto c = r.get();
    EXPECT_EQ(c.status.signal(), SIGKILL);
  }
}

// Tasks that block do not hold up a later one; a joined pool takes nothing
// more and has run everything it took.
TEST(BlockingPool, NoTaskWaitsBehindABlockedOne) {
  util::BlockingPool pool(64, 200ms);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pool.post([&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
      ++ran;
    }));
  }
  std::promise<void> quick;
  ASSERT_TRUE(pool.post([&] { quick.set_value(); }));
  EXPECT_EQ(quick.get_future().wait_for(10s), std::future_status::ready);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Idle threads end after their idle time.
  EXPECT_TRUE(testsupport::wait_for([&] { return pool.threads() == 0; }, 10s));
  ASSERT_TRUE(pool.post([&] { ++ran; }));
  pool.join();
  EXPECT_EQ(ran.load(), 21);
  EXPECT_FALSE(pool.post([] {}));

  // At its bound with every thread held up, a task is refused at once
  // rather than left waiting; a thread that is free again takes the next.
  util::BlockingPool small(2, 10s);
  std::promise<void> unblock;
  std::shared_future<void> unblocked = unblock.get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(small.post([&, unblocked] {
      unblocked.wait();
      ++done;
    }));
  EXPECT_FALSE(small.post([&] { ++done; }));
  unblock.set_value();
  // Taken once one of them is back waiting for work.
  ASSERT_TRUE(testsupport::wait_for([&] { return small.post([&] { ++done; }); }, 10s));
  small.join();
  EXPECT_EQ(done.load(), 3);
}

// A task that lowered its priority leaves no thread behind that would run
// the next task at that priority. One thread at most: each task takes the
// thread the last one left, if any.
TEST(BlockingPool, ALoweredPriorityEndsWithItsTask) {
  util::BlockingPool pool(1, 300s);
  const auto nice_of_task = [&](bool lower) {
    std::promise<int> nice;
    EXPECT_TRUE(testsupport::wait_for([&] {
      return pool.post([&] {
        if (lower) util::BlockingPool::lower_this_tasks_priority();
        nice.set_value(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())));
      });
    }));
    return nice.get_future().get();
  };
  const int normal = nice_of_task(false);
  EXPECT_GT(nice_of_task(true), normal);
  EXPECT_EQ(nice_of_task(false), normal);
}

// Threads retiring while new work comes: in every round every task the pool
// took runs, without a join to push it along, whether its thread was just
// made, idle or at the end of its idle time.
TEST(BlockingPool, RetiringThreadsLoseNoTakenTask) {
  struct Case {
    std::size_t max_threads;
    std::chrono::milliseconds idle;
  };
  for (const Case c : {Case{16, 20ms}, Case{8, 0ms}, Case{2, 1ms}}) {
    SCOPED_TRACE(c.max_threads);
    util::BlockingPool pool(c.max_threads, c.idle);
    std::atomic<int> ran{0};
    int taken = 0;
    // A thousand tasks a round reach every retire moment; more only make
    // the sanitizer builds slow on a loaded machine.
    for (int round = 0; round < 20; ++round) {
      for (int i = 0; i < 1000; ++i)
        taken += pool.post([&] { ++ran; }) ? 1 : 0;
      ASSERT_TRUE(testsupport::wait_for([&] { return ran.load() == taken; }, 10s))
          << "round " << round << ": " << taken - ran.load() << " taken tasks never ran";
      // Every other round starts while the threads retire.
      if (round % 2 == 1) std::this_thread::sleep_for(c.idle);
    }
    // A join right after a burst still runs everything taken.
    for (int i = 0; i < 1000; ++i)
      taken += pool.post([&] { ++ran; }) ? 1 : 0;
    EXPECT_GT(taken, 0);
    pool.join();
    EXPECT_EQ(ran.load(), taken);
  }
}

}  // namespace
