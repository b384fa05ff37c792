/*
 * Runs the engine's scheduler against a recording shell and checks which jobs run, what each
 * control does to a job, which events go out and what lands in jobs.json. Most engines come from
 * make_running(), whose runs are held by the shared gate until the test finishes them; make()
 * gives one without a runner, so jobs stay where the test puts them. Runs live on other threads,
 * so a test waits for the gate, a status or an event before it checks what a run did. States that
 * no control would produce are written straight into the job list through StateAccess::with_state.
 */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "fixture.h"
#include "util/process.h"

namespace enginetest {

namespace {

// The bytes E2 80 A6 are the UTF-8 form of the single character U+2026, so this is not equal to
// "Starting" with three dots.
constexpr std::string_view kStarting = "Starting\xE2\x80\xA6";

// Processes of the group that are still alive (zombies count as ended).
int live_in_group(int pgid) {
  int n = 0;
  DIR* d = opendir("/proc");
  // A failure gives -1 and not 0, so a caller that waits for an empty group does not take it for
  // one.
  if (!d) return -1;
  while (dirent* ent = readdir(d)) {
    // Not every entry is a process: "." leads to /proc/./stat, the system-wide file, which has no
    // ')' and is dropped below. A process that ends between the listing and the open is skipped
    // here.
    std::ifstream f(std::string("/proc/") + ent->d_name + "/stat");
    std::string line;
    if (!f || !std::getline(f, line)) continue;
    // The second field is the command name in parentheses, and the name may itself hold spaces or
    // ')'. Scanning from the last ')' keeps the fields apart: "12 (a) b) S 1 12" gives state S,
    // parent 1 and group 12.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (sscanf(line.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++n;
  }
  closedir(d);
  return n;
}

}  // namespace

// The list's save is held up (its temporary file is a pipe that takes a
// few bytes and then waits for a reader): a run still finishes and the next
// job starts, and a click still returns, without waiting for that save.
TEST_F(EngineTest, AFinishedRunAndAClickDoNotWaitForTheListsSave) {
  auto e = make_running(limit(1));
  std::vector<std::string> ids;
  for (char c : std::string("abc")) {
    NewJob n = link(std::string("https://example.com/") + c);
    // Three titles of 20,000 characters make the list over 60,000 bytes long, far more than the
    // pipe below can hold, so the save has to block halfway.
    n.title = std::string(20000, c);
    auto r = e->add({n});
    ASSERT_TRUE(r.ok()) << r.error();
    ids.push_back(r->front());
  }
  ASSERT_TRUE(gate.wait_started(1));
  // Writes out what the adds left to save before the pipe takes over the temporary file's name.
  e->flush_jobs();
  const fs::path tmp = data / "jobs.json.tmp";
  ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
  // With O_NONBLOCK the reading end of a FIFO opens at once, without a writer. The save then finds
  // a reader when it opens the file, and gets stuck in its write, not in its open.
  int pipe = ::open(tmp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(pipe, 0);
  // Linux returns the size it really set, hence the check for a positive number.
  ASSERT_GT(::fcntl(pipe, F_SETPIPE_SZ, 4096), 0);
  // Lets the held save go (and drains what it wrote) however the test ends.
  auto release = [&] {
    if (pipe < 0) return;
    char buf[65536];
    // Reads until the writer closes its end (a read of 0). EAGAIN and EINTR go round again, and
    // ten seconds without data end the wait.
    for (;;) {
      pollfd p{pipe, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      ssize_t n = ::read(pipe, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    ::close(pipe);
    // Marks the pipe as closed, so that a second call returns at once and does not close a
    // descriptor number that may by then belong to something else.
    pipe = -1;
  };
  std::thread saver([&] { e->save_jobs(); });
  // Readable data means the save is in its write. As the list is larger than the pipe, the save
  // stays there until release() starts reading.
  pollfd p{pipe, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the save never started";

  gate.finish(ids[0]);
  // Both results are only stored here and checked after the release and the joins, so a failure
  // cannot leave the save or the click stuck.
  const bool next_started = gate.wait_started(2);
  // The click runs on its own thread so that a blocked pause() shows as a timeout of five seconds
  // and does not hang the test. With a limit of one, ids[2] is still queued at this point.
  auto click = std::async(std::launch::async, [&] { e->pause(ids[2]); });
  const bool click_returned = click.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  release();
  saver.join();
  click.wait();
  EXPECT_TRUE(next_started) << "the finished run waited for the save";
  EXPECT_TRUE(click_returned) << "the click waited for the save";

  // The held save failed on its pipe; the next one writes the newest list.
  e->flush_jobs();
  auto saved = engine::read_jobs(testsupport::read_all(data / "jobs.json"));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->at(0).status, Status::done);
  EXPECT_EQ(saved->at(2).status, Status::paused);
}

// Each finished run frees one slot, which goes to the longest-waiting job: A and B start, the end
// of A starts C, and the end of C starts D while B is still running.
TEST_F(EngineTest, LimitOfTwoWithFourJobs) {
  auto e = make_running(limit(2));
  std::vector<std::string> ids;
  for (char c : std::string("ABCD"))
    ids.push_back(add_one(*e, std::string("https://example.com/") + c));
  ASSERT_TRUE(gate.wait_started(2));
  auto first = gate.started();
  // The two runs report from their own threads in either order, so the list is sorted first. The
  // comparison relies on ids that sort in the order of adding.
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{ids[0], ids[1]}));
  EXPECT_EQ(e->job(ids[0])->stage, kStarting);
  EXPECT_EQ(status_of(*e, ids[1]), Status::running);
  EXPECT_EQ(status_of(*e, ids[2]), Status::queued);
  EXPECT_TRUE(e->busy());

  gate.finish(ids[0]);
  ASSERT_TRUE(gate.wait_started(3));
  EXPECT_EQ(gate.started()[2], ids[2]);
  EXPECT_EQ(status_of(*e, ids[3]), Status::queued);
  gate.finish(ids[2]);
  ASSERT_TRUE(gate.wait_started(4));
  EXPECT_EQ(gate.started()[3], ids[3]);
}

TEST_F(EngineTest, AllDoneOncePerIdleChangeAfterShowMain) {
  auto e = make_running(limit(2, "sleep"));
  std::string a = add_one(*e);
  std::string b = add_one(*e);
  ASSERT_TRUE(gate.wait_started(2));
  gate.finish(a);
  ASSERT_TRUE(wait_status(*e, a, Status::done));
  // One of the two jobs still runs, so the engine is not idle yet.
  EXPECT_TRUE(shell->events_named("all-done").empty());
  gate.finish(b);
  ASSERT_TRUE(shell->wait_for_event("all-done", 1, 5000));
  auto done = shell->events_named("all-done");
  // The payload is JSON, so the action's name arrives with its quotes.
  EXPECT_EQ(done[0].payload, "\"sleep\"");
  auto calls = shell->calls();
  auto show = std::find(calls.begin(), calls.end(), "show");
  auto emit = std::find(calls.begin(), calls.end(), "emit all-done");
  // The window has to be shown before the page hears of the action; the shell records both calls
  // in one list, which gives their order.
  ASSERT_NE(show, calls.end());
  EXPECT_LT(show, emit);
  // Scheduling again on an engine that is already idle must not announce the same idle change
  // twice.
  e->schedule();
  e->schedule();
  EXPECT_EQ(shell->events_named("all-done").size(), 1u);

  // Pausing every running job empties the queue as well: one more.
  std::string c = add_one(*e);
  std::string d = add_one(*e);
  // The gate counts starts over the whole test: a and b were the first two, c and d make four.
  ASSERT_TRUE(gate.wait_started(4));
  e->pause_all();
  ASSERT_TRUE(wait_status(*e, c, Status::paused));
  ASSERT_TRUE(wait_status(*e, d, Status::paused));
  ASSERT_TRUE(gate.wait_no_live());
  EXPECT_EQ(shell->events_named("all-done").size(), 2u);
}

// An update's pause empties the queue but ends no download: a failed restart
// runs them again, and only their real end is "all done", once. The action
// stays pending for the update loop until it is taken or called off.
TEST_F(EngineTest, AnUpdatesPauseIsNotAllDone) {
  auto e = make_running(limit(2, "shutdown"));
  std::string a = add_one(*e);
  ASSERT_TRUE(gate.wait_started(1));
  engine::prepare_for_update(*e);
  ASSERT_TRUE(wait_status(*e, a, Status::paused));
  // The run has to be gone before the absence of an event means anything, since the end of a run
  // is what could send one.
  ASSERT_TRUE(gate.wait_no_live());
  e->schedule();
  EXPECT_TRUE(shell->events_named("all-done").empty());
  EXPECT_FALSE(e->after_done_pending());

  // Reopening puts the paused job back to work; it is the same job, but the gate counts it as a
  // second start.
  e->reopen();
  ASSERT_TRUE(gate.wait_started(2));
  EXPECT_TRUE(shell->events_named("all-done").empty());
  gate.finish(a);
  ASSERT_TRUE(wait_status(*e, a, Status::done));
  ASSERT_TRUE(shell->wait_for_event("all-done", 1, 5000));
  EXPECT_EQ(shell->events_named("all-done")[0].payload, "\"shutdown\"");
  EXPECT_TRUE(e->after_done_pending());
  auto s = e->settings();
  // Clearing the setting calls off the pending action without sending another event.
  s.afterDone.clear();
  e->set_settings(s);
  EXPECT_FALSE(e->after_done_pending());
  EXPECT_EQ(shell->events_named("all-done").size(), 1u);
}

TEST_F(EngineTest, NoAllDoneWithoutAfterDone) {
  auto e = make_running(limit(1));
  std::string a = add_one(*e);
  gate.finish(a);
  ASSERT_TRUE(wait_status(*e, a, Status::done));
  ASSERT_TRUE(gate.wait_no_live());
  EXPECT_TRUE(shell->events_named("all-done").empty());
  // Without an action the window is not brought up either.
  EXPECT_FALSE(shell->visible());
}

// pause / resume / cancel / remove on a job that is not running, by status.
TEST_F(EngineTest, ControlTableByStatus) {
  struct Row {
    Status from;
    Status after_pause, after_resume, after_cancel;
  };
  // A done job ignores all three controls. Pause moves only a queued job, resume queues every
  // other status, scheduled included, and cancel also covers failed jobs.
  const Row rows[] = {
      {Status::queued, Status::paused, Status::queued, Status::canceled},
      {Status::paused, Status::paused, Status::queued, Status::canceled},
      {Status::done, Status::done, Status::done, Status::done},
      {Status::error, Status::error, Status::queued, Status::canceled},
      {Status::canceled, Status::canceled, Status::queued, Status::canceled},
      {Status::scheduled, Status::scheduled, Status::queued, Status::canceled},
  };
  auto e = make();  // no runner, so nothing leaves the queue
  // Makes a fresh job for each control, so that one control's effect cannot hide another's. It
  // carries leftovers of an earlier run (error text, stage, progress, a file and a temporary
  // folder) to show what each control clears and what it keeps.
  auto put = [&](Status s) {
    std::string id = add_one(*e);
    engine::StateAccess::with_state(*e, [&](engine::State& st) {
      auto& j = st.jobs.edit(static_cast<std::size_t>(st.jobs.find(id)));
      j.status = s;
      j.error = "old";
      j.stage = "st";
      j.progress = 50;
      j.downloaded = 9;
      j.file = (sb.root() / ("f" + id)).string();
    });
    fs::create_directories(sb.path("dl/.zorv-temp") / id);
    sb.write("f" + id, "x");
    return id;
  };
  for (const auto& r : rows) {
    std::string name(engine::status_name(r.from));
    std::string id = put(r.from);
    shell->clear();
    // The file is taken away so that its return shows that a save followed the pause, also in the
    // rows where the status stays as it was.
    fs::remove(data / "jobs.json");
    e->pause(id);
    EXPECT_EQ(status_of(*e, id), r.after_pause) << name;
    // The page gets one event even when the pause changed nothing.
    EXPECT_EQ(shell->events_named("job").size(), 1u) << name;
    EXPECT_TRUE(testsupport::wait_for([&] { return fs::exists(data / "jobs.json"); })) << name;

    id = put(r.from);
    e->resume(id);
    Job j = e->job(id).value();
    EXPECT_EQ(j.status, r.after_resume) << name;
    // Where resume leaves the status alone (queued and done), the old error and stage are not
    // looked at.
    if (r.after_resume != r.from) {
      EXPECT_EQ(j.error, "") << name;
      EXPECT_EQ(j.stage, "") << name;
    }

    id = put(r.from);
    e->cancel(id);
    j = e->job(id).value();
    EXPECT_EQ(j.status, r.after_cancel) << name;
    // Cancel sets the progress back to 0, also for a job that was canceled already, while a done
    // job keeps its 50.
    EXPECT_EQ(j.progress, r.from == Status::done ? 50.0 : 0.0) << name;
    EXPECT_FALSE(fs::exists(sb.path("dl/.zorv-temp") / id)) << name;

    id = put(r.from);
    shell->clear();
    e->remove(id, true);
    EXPECT_FALSE(e->job(id)) << name;
    EXPECT_FALSE(fs::exists(sb.path("f" + id))) << name;
    // Here remove differs from cancel: the temporary folder of a done job stays, and those of the
    // other five statuses go.
    EXPECT_EQ(fs::exists(sb.path("dl/.zorv-temp") / id), r.from == Status::done) << name;
    EXPECT_EQ(shell->events_named("job-removed").size(), 1u) << name;
  }
  // Unknown ids change nothing and send nothing, but the file is written.
  shell->clear();
  fs::remove(data / "jobs.json");
  auto before = e->jobs();
  e->pause("nope");
  e->cancel("nope");
  e->remove("nope", true);
  e->resume("nope");
  EXPECT_EQ(e->jobs(), before);
  EXPECT_TRUE(shell->events().empty());
  EXPECT_TRUE(testsupport::wait_for([&] { return fs::exists(data / "jobs.json"); }));
}

// A finished torrent of several files is a folder. Both its path and the
// job's folder come from the stored list: only a real folder inside the
// job's own folder is deleted.
TEST_F(EngineTest, RemovingAFinishedFolderDeletesThatFolderOnly) {
  auto e = make();
  struct Row {
    std::string file;
    bool gone;
  };
  sb.write("dl/Torrents/Pack/a.mkv", "a");
  sb.write("dl/Torrents/Pack/sub/b.srt", "b");
  sb.write("elsewhere/keep.txt", "k");
  fs::create_directory_symlink(sb.path("elsewhere"), sb.path("dl/Torrents/Link"));
  // The refused paths are a folder outside the job's own, the job's own folder itself, and one
  // that begins with the job's folder as text but leads out of it through "..".
  const Row rows[] = {
      {sb.path("dl/Torrents/Pack").string(), true},
      {sb.path("elsewhere").string(), false},
      {sb.path("dl").string(), false},
      {sb.path("dl/../elsewhere").string(), false},
      {sb.path("dl/Torrents/Link").string(), true},  // the link goes, not what it leads to
  };
  for (const auto& r : rows) {
    std::string id = add_one(*e);
    engine::StateAccess::with_state(*e, [&](engine::State& s) {
      auto& j = s.jobs.edit(static_cast<std::size_t>(s.jobs.find(id)));
      j.status = Status::done;
      j.dir = sb.path("dl").string();
      j.file = r.file;
    });
    e->remove(id, true);
    EXPECT_FALSE(e->job(id));
    // exists() follows links and would also say no for a link whose target had gone. The two
    // checks after the loop tell these cases apart: the target's file is still there and the link
    // is not.
    EXPECT_EQ(!fs::exists(r.file), r.gone) << r.file;
  }
  EXPECT_EQ(sb.read("elsewhere/keep.txt"), "k");
  EXPECT_FALSE(fs::is_symlink(sb.path("dl/Torrents/Link")));
}

TEST_F(EngineTest, RunningJobsGetStopRequests) {
  auto e = make_running(limit(3));
  std::string p = add_one(*e), c = add_one(*e), r = add_one(*e);
  ASSERT_TRUE(gate.wait_started(3));
  sb.write("result.mp4", "data");
  // Index 2 is r, the third job added. It gets a real file, so that remove(r, true) has something
  // it could delete.
  engine::StateAccess::with_state(
      *e, [&](engine::State& s) { s.jobs.edit(2).file = sb.path("result.mp4").string(); });
  e->resume(p);  // no change while it runs
  EXPECT_EQ(status_of(*e, p), Status::running);
  // On a running job these three calls only leave a request. The run records the outcome when it
  // ends, which is why each result is waited for.
  e->pause(p);
  e->cancel(c);
  e->remove(r, true);
  ASSERT_TRUE(wait_status(*e, p, Status::paused));
  ASSERT_TRUE(wait_status(*e, c, Status::canceled));
  ASSERT_TRUE(testsupport::wait_for([&] { return !e->job(r); }));
  EXPECT_TRUE(fs::exists(sb.path("result.mp4")));  // the run removes, no file deleted
}

// A control that reaches a run while it saves its file: the file is the
// download the user asked for, so pause and cancel are too late to undo it
// (and a cancel never turns into an error); remove takes the job out.
TEST_F(EngineTest, ControlsWhileSavingDecideWithoutLosingTheFile) {
  enum Op { pause, cancel, remove };
  struct Row {
    Op op;
    std::optional<Status> final;  // none: removed
  };
  const Row rows[] = {{pause, Status::done}, {cancel, Status::done}, {remove, std::nullopt}};
  auto e = make_running(limit(1));
  gate.hold_saving(true);
  shell->set_focused(false);
  for (const auto& r : rows) {
    std::string id = add_one(*e);
    // Ends the download part only. The gate then holds the run in its saving step, and the wait
    // below makes sure that it has got there.
    gate.finish(id);
    ASSERT_TRUE(testsupport::wait_for([&] {
      auto s = gate.saving();
      return std::find(s.begin(), s.end(), id) != s.end();
    }));
    ASSERT_EQ(e->job(id)->stage, "Saving\u2026");
    // Drops the notifications along with the events; otherwise the second row would count two of
    // them below.
    shell->clear();
    if (r.op == pause) e->pause(id);
    if (r.op == cancel) e->cancel(id);
    if (r.op == remove) e->remove(id, false);
    // The run still holds the job: the control sent it a request and nothing
    // else.
    EXPECT_TRUE(shell->events().empty());
    EXPECT_EQ(e->job(id)->status, Status::processing);
    gate.let_save(id);
    // The run's last event leaves after it lets go of the job, so wait for
    // both.
    const std::string last = r.final ? "job" : "job-removed";
    ASSERT_TRUE(testsupport::wait_for([&] {
      auto ev = shell->events();
      return engine::StateAccess::with_state(
                 *e, [&](engine::State& s) { return !s.running.contains(id); }) &&
             !ev.empty() && ev.back().name == last;
    }));
    auto job = e->job(id);
    auto events = shell->events();
    if (r.final) {
      ASSERT_TRUE(job);
      EXPECT_EQ(job->status, *r.final);
      EXPECT_EQ(events.back().name, "job");
      // The last event has to match the stored job exactly, so the page is not left with an older
      // state.
      EXPECT_EQ(events.back().payload, engine::job_to_json(*job));
      EXPECT_EQ(shell->notifications().size(), 1u);
      EXPECT_EQ(shell->notifications()[0].first, "Download complete");
    } else {
      EXPECT_FALSE(job);
      EXPECT_EQ(events.back().name, "job-removed");
      EXPECT_TRUE(shell->notifications().empty());
    }
  }
}

// Copies taken under the lock may reach the shell in another order than they
// were taken (threads); the page must still end with the newest, and hear
// nothing of a job after its removal.
TEST_F(EngineTest, StaleCopiesNeverOvertakeNewerOnes) {
  auto e = make();
  std::string id = add_one(*e);
  auto older = e->change_job(id, [](Job& j) { j.progress = 10; });
  auto newer = e->change_job(id, [](Job& j) { j.progress = 20; });
  shell->clear();
  // Sent in the wrong order on purpose: the copy with progress 20 goes out, and the older one with
  // 10 must be dropped.
  e->emit_job(*newer);
  e->emit_job(*older);
  ASSERT_EQ(shell->events().size(), 1u);
  EXPECT_EQ(shell->events()[0].payload, engine::job_to_json(*e->job(id)));

  auto before_removal = e->change_job(id, [](Job& j) { j.progress = 30; });
  e->remove(id, false);
  e->emit_job(*before_removal);
  // The two events are the job event from above and the removal. The copy with progress 30 was
  // taken before the removal but sent after it, so it is dropped.
  ASSERT_EQ(shell->events().size(), 2u);
  EXPECT_EQ(shell->events()[1].name, "job-removed");
}

// A late copy of a removed job follows its removal closely: the guard keeps
// the latest removals only, so it does not grow with every job ever shown.
TEST_F(EngineTest, TheGuardAgainstLateEventsKeepsOnlyRecentRemovals) {
  auto e = make();
  std::string id = add_one(*e);
  auto before_removal = e->change_job(id, [](Job& j) { j.progress = 30; });
  std::vector<std::pair<std::string, std::uint64_t>> gone;
  // Three times as many removals as the guard keeps, sent as one list, so that it has to let old
  // ones go.
  for (std::size_t i = 0; i < 3 * engine::kRemovedKept; ++i)
    gone.emplace_back("gone" + std::to_string(i), 1);
  e->emit_removed_all(gone);
  // The one extra place is for the job that is still listed; after its removal the bound is
  // kRemovedKept itself.
  EXPECT_LE(engine::StateAccess::event_guard_size(*e), engine::kRemovedKept + 1);
  shell->clear();
  // The guard is already full of other removals, and the newest one must still be remembered for
  // the late copy that follows.
  e->remove(id, false);
  e->emit_job(*before_removal);
  ASSERT_EQ(shell->events().size(), 1u);
  EXPECT_EQ(shell->events()[0].name, "job-removed");
  EXPECT_LE(engine::StateAccess::event_guard_size(*e), engine::kRemovedKept);
}

// The run's outcome by the stop request read when it is recorded.
TEST_F(EngineTest, OutcomesMeetStopRequests) {
  using K = engine::Outcome::Kind;
  struct Row {
    K natural;
    std::uint8_t request;
    std::optional<Status> want;  // none: removed
  };
  // For a failed run any request wins over the error. A saved file wins over pause and cancel, and
  // only remove still takes the job out. With no request, a retry goes back to the queue and a
  // stopped run ends as paused.
  const Row rows[] = {
      {K::failed, engine::kRunOn, Status::error},
      {K::failed, engine::kStopPause, Status::paused},
      {K::failed, engine::kStopCancel, Status::canceled},
      {K::failed, engine::kStopRemove, std::nullopt},
      {K::retry, engine::kRunOn, Status::queued},
      {K::retry, engine::kStopCancel, Status::canceled},
      {K::stopped, engine::kRunOn, Status::paused},
      {K::saved, engine::kStopPause, Status::done},
      {K::saved, engine::kStopCancel, Status::done},
      {K::saved, engine::kStopRemove, std::nullopt},
  };
  auto e = make();  // no runner: the entries below are the tests' own
  for (const auto& r : rows) {
    std::string id = add_one(*e);
    fs::create_directories(sb.path("dl/.zorv-temp") / id);
    // The request is in place before the run ends, as if the control had come during the run.
    auto stop = std::make_shared<std::atomic<std::uint8_t>>(r.request);
    {
      // Registers the job as running without a thread. The inner block lets the entry go before
      // the job is read.
      engine::RunningEntry run(e, id, stop);
      run.end({r.natural, r.natural == K::failed ? "ERROR: boom" : "", 3});
    }
    auto job = e->job(id);
    const std::string row = std::to_string(static_cast<int>(r.natural)) + "/" +
                            std::to_string(static_cast<int>(r.request));
    ASSERT_EQ(job.has_value(), r.want.has_value()) << row;
    if (!job) continue;
    EXPECT_EQ(job->status, *r.want) << row;
    if (job->status == Status::error) {
      // The "ERROR: " prefix of the recorded text is not kept in the job.
      EXPECT_EQ(job->error, "boom");
    }
    // Only a cancel deletes the temporary folder; after a pause, a retry or an error it is still
    // there for the next run. Rows that remove the job have left the loop by now.
    EXPECT_EQ(fs::exists(sb.path("dl/.zorv-temp") / id), *r.want != Status::canceled) << row;
  }
}

TEST_F(EngineTest, PausingEndsTheToolsProcessGroup) {
  std::atomic<int> pgid{0};
  auto e = make(limit(1));
  std::atomic<bool> ended{false};
  e->set_runner([&](std::shared_ptr<Engine> eng, Job job, StopFlag stop) {
    {
      engine::RunningEntry run(eng, job.id, stop);
      // The shell starts one sleep in the background and one in the foreground, so ending the
      // shell alone would leave processes behind in the group.
      auto child =
          util::new_tool_command("/bin/sh").arg("-c").arg("sleep 60 & sleep 60; wait").start();
      if (!child) {
        run.fail(child.error());
      } else {
        // From here on a stop request can reach the process. The child's pid also serves as the
        // group's id, so the test relies on the tool being started as the leader of its own group.
        run.attach(child->pid());
        pgid = child->pid();
        (void)child->wait_exit();
        // The entry lets go of the pid before wait() collects the child. Once collected, the
        // number may go to a new process, and a late stop would then hit the wrong one.
        run.detach();
        (void)child->wait();
        run.end({});
      }
    }
    ended = true;
  });
  std::string id = add_one(*e);
  // Two live processes mean that the shell has started at least one sleep, so the pause has a real
  // group to end.
  ASSERT_TRUE(testsupport::wait_for([&] { return pgid.load() > 0 && live_in_group(pgid) >= 2; }));
  e->pause(id);
  ASSERT_TRUE(wait_status(*e, id, Status::paused));
  EXPECT_TRUE(testsupport::wait_for([&] { return live_in_group(pgid) == 0; }));
  // The runner uses this test's local variables by reference, so it must be through with them
  // before they go out of scope.
  ASSERT_TRUE(testsupport::wait_for([&] { return ended.load(); }));
}

TEST_F(EngineTest, FailJobStripsPrefixFreesSlotAndNotifies) {
  auto e = make_running(limit(1));
  std::string a = add_one(*e);
  std::string b = add_one(*e);
  ASSERT_TRUE(gate.wait_started(1));
  shell->set_focused(false);
  // Both copies of the prefix have to go, not just the first.
  e->fail_job(a, "ERROR: ERROR: Unsupported URL");
  Job j = e->job(a).value();
  EXPECT_EQ(j.status, Status::error);
  EXPECT_EQ(j.error, "Unsupported URL");
  EXPECT_EQ(j.eta, -1);
  // The slot is free although the gate still holds the failed job's thread. The count of 0 also
  // shows that fail_job does not start the waiting job b itself; schedule() below does.
  EXPECT_EQ(engine::StateAccess::with_state(*e, [](engine::State& s) { return s.running.size(); }),
            0u);
  ASSERT_EQ(shell->notifications().size(), 1u);
  EXPECT_EQ(shell->notifications()[0],
            (std::pair<std::string, std::string>{"Download failed", "https://example.com/v"}));
  e->schedule();
  ASSERT_TRUE(gate.wait_started(2));
  EXPECT_EQ(gate.started()[1], b);
}

TEST_F(EngineTest, ClearFinishedKeepsErrors) {
  auto e = make();
  std::string d = add_one(*e), er = add_one(*e), c = add_one(*e);
  // The indexes follow the order of adding: d, er, c.
  engine::StateAccess::with_state(*e, [](engine::State& s) {
    s.jobs.edit(0).status = Status::done;
    s.jobs.edit(1).status = Status::error;
    s.jobs.edit(2).status = Status::canceled;
  });
  shell->clear();
  e->clear_finished();
  ASSERT_EQ(e->jobs().size(), 1u);
  EXPECT_EQ(e->jobs()[0].id, er);
  // One event for the whole action, ids in list order.
  auto removed = shell->events_named("jobs-removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].payload, "[\"" + d + "\",\"" + c + "\"]");
  EXPECT_TRUE(shell->events_named("job-removed").empty());
}

TEST_F(EngineTest, ResumeAllAndRaisingTheLimit) {
  auto e = make_running(limit(1));
  std::string a = add_one(*e), b = add_one(*e), c = add_one(*e);
  ASSERT_TRUE(gate.wait_started(1));
  e->pause(b);
  e->fail_job(a, "x");
  e->resume_all();  // a (error) and b (paused) go back to the queue
  auto s = e->settings();
  s.maxConcurrent = 3;
  e->set_settings(s);
  // Four starts in total: a's first run, then a again, b and c under the new limit of three.
  ASSERT_TRUE(gate.wait_started(4));
  EXPECT_EQ(status_of(*e, c), Status::running);
}

TEST_F(EngineTest, TimerReleasesScheduledJobsWhenDue) {
  auto e = make_running(limit(2));
  auto n = link("https://example.com/later");
  // The start time is 40 seconds ahead on the test's own clock, which moves only when the test
  // moves it.
  n.startAt = clock_ms + 40'000;
  auto r = e->add({n});
  ASSERT_TRUE(r.ok());
  std::string id = r->at(0);
  e->start_timer(std::chrono::milliseconds(20));
  // Gives the 20 ms timer time for several rounds, none of which may release the job.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(status_of(*e, id), Status::scheduled);
  // Brings the clock exactly to the start time: a job is due when the two are equal, not only
  // after.
  clock_ms += 40'000;
  ASSERT_TRUE(gate.wait_started(1));
  EXPECT_EQ(e->job(id)->startAt, clock_ms.load());
  e->shutdown();  // stops and joins the timer
}

TEST_F(EngineTest, ThreadThatCannotStartFailsItsJob) {
  auto e = make_running(limit(2));
  e->set_thread_starter([](std::function<void()>) -> util::Status {
    return util::Err("Resource temporarily unavailable");
  });
  // The failed thread start is settled before add_one returns, so the job can be read without
  // waiting.
  std::string id = add_one(*e);
  Job j = e->job(id).value();
  EXPECT_EQ(j.status, Status::error);
  EXPECT_EQ(j.error, "Could not start the download: Resource temporarily unavailable");
  EXPECT_EQ(engine::StateAccess::with_state(*e, [](engine::State& s) { return s.running.size(); }),
            0u);
  // The error must reach the saved list too, so that the job does not come back from the file as a
  // running one.
  e->flush_jobs();
  EXPECT_NE(testsupport::read_all(data / "jobs.json").find("\"status\":\"error\""),
            std::string::npos);
}

TEST_F(EngineTest, ShutdownPausesRunsAndStartsNothingAfter) {
  auto e = make_running(limit(1));
  // The run does not react to its stop request, so the paused status below has to come from
  // shutdown() itself.
  gate.ignore_stops();
  std::string a = add_one(*e), b = add_one(*e);
  ASSERT_TRUE(gate.wait_started(1));
  engine::StateAccess::with_state(*e, [](engine::State& s) {
    auto& j = s.jobs.edit(0);
    j.speed = 7;
    j.stage = "Downloading";
    j.eta = 12;
  });
  e->shutdown();
  Job j = e->job(a).value();
  EXPECT_EQ(j.status, Status::paused);
  // Only the speed is reset; the stage and the remaining time stay as they were.
  EXPECT_EQ(j.speed, 0.0);
  EXPECT_EQ(j.stage, "Downloading");
  EXPECT_EQ(j.eta, 12);
  // The late end of the run frees its slot, but after a shutdown job b must not take it.
  gate.finish(a);
  ASSERT_TRUE(gate.wait_no_live());
  EXPECT_EQ(status_of(*e, b), Status::queued);
  e->resume(a);
  add_one(*e);
  e->schedule();
  // Neither the resume, nor the new job, nor the direct schedule() call has started a run; the one
  // start is a's from before the shutdown.
  EXPECT_EQ(gate.started().size(), 1u);
  e->shutdown();  // twice is the same as once
  e->flush_jobs();
  EXPECT_EQ(testsupport::read_all(data / "jobs.json"), engine::jobs_to_json(e->jobs()));
}

TEST_F(EngineTest, StressNeverExceedsTheLimitNorLosesAJob) {
  const std::uint32_t max = 3;
  auto e = make_running(limit(max));
  gate.set_limit(max);
  std::mutex mu;
  std::set<std::string> added;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // A fixed seed for each thread repeats its random numbers from run to run, though not the
      // way the six threads interleave.
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1);
      for (int i = 0; i < 80; ++i) {
        std::vector<std::string> ids;
        {
          std::lock_guard l(mu);
          ids.assign(added.begin(), added.end());
        }
        // The id may belong to a job that another thread has removed since the copy was taken, or
        // be "none". The controls have to cope with both.
        std::string id = ids.empty() ? "none" : ids[rng() % ids.size()];
        // Two of the nine values add a job, so about 107 of the 480 steps do; the value 8 falls to
        // the default.
        switch (rng() % 9) {
          case 0:
          case 1: {
            auto r = e->add({link("https://example.com/" + std::to_string(i))});
            if (r.ok()) {
              std::lock_guard l(mu);
              added.insert(r->at(0));
            }
            break;
          }
          case 2:
            e->pause(id);
            break;
          case 3:
            e->resume(id);
            break;
          case 4:
            e->cancel(id);
            break;
          case 5:
            e->remove(id, false);
            break;
          case 6:
            gate.finish(id);
            break;
          case 7:
            e->clear_finished();
            break;
          default:
            (rng() % 2) ? e->pause_all() : e->resume_all();
        }
      }
    });
  }
  for (auto& th : threads)
    th.join();
  // Set before the resume, so that the runs it starts end by themselves; a run still held by the
  // gate would keep the engine busy until the wait fails.
  gate.finish_all_from_now_on();
  e->resume_all();
  ASSERT_TRUE(testsupport::wait_for([&] { return !e->busy() && gate.live() == 0; }));
  EXPECT_FALSE(gate.over_limit());

  // Works out the list from what the page was told: the jobs added minus the removals announced. A
  // job lost without an event, or announced as removed but still listed, makes the two sets
  // differ.
  std::set<std::string> removed;
  for (const auto& ev : shell->events_named("job-removed"))
    removed.insert(util::json::parse(ev.payload)->get<std::string>());
  for (const auto& ev : shell->events_named("jobs-removed")) {
    const util::json::Value ids = util::json::parse(ev.payload).value();
    for (const auto& id : ids)
      removed.insert(id.get<std::string>());
  }
  std::set<std::string> expected;
  for (const auto& id : added)
    if (!removed.contains(id)) expected.insert(id);
  std::set<std::string> have;
  for (const auto& j : e->jobs())
    have.insert(j.id);
  EXPECT_EQ(have, expected);
  e->flush_jobs();
  EXPECT_EQ(testsupport::read_all(data / "jobs.json"), engine::jobs_to_json(e->jobs()));

  // Nothing about a job follows its removal, and the last event of every
  // listed job is its record.
  // (Whole-list actions send their records and removals as one list.)
  std::map<std::string, util::json::Value> last;
  std::set<std::string> gone;
  // Keeps the latest record of each job and fails if one arrives for a job whose removal came
  // earlier in the event order.
  auto record = [&](const util::json::Value& v) {
    auto id = v["id"].get<std::string>();
    EXPECT_FALSE(gone.contains(id)) << "job event after job-removed: " << id;
    last[id] = v;
  };
  for (const auto& ev : shell->events()) {
    const util::json::Value v = util::json::parse(ev.payload).value();
    if (ev.name == "job-removed") {
      gone.insert(v.get<std::string>());
    } else if (ev.name == "jobs-removed") {
      for (const auto& id : v)
        gone.insert(id.get<std::string>());
    } else if (ev.name == "job") {
      record(v);
    } else if (ev.name == "jobs") {
      for (const auto& one : v)
        record(one);
    }
  }
  // Compares parsed values, not text. A listed job that never had an event gets an empty value
  // from last[] and so fails here as well.
  for (const auto& j : e->jobs())
    EXPECT_EQ(last[j.id], *util::json::parse(engine::job_to_json(j))) << j.id;
}

}  // namespace enginetest
