/*
 * Checks how active downloads survive an update: prepare_for_update stores the ids of running and
 * queued jobs in a JSON file and stops the runs, and resume_after_update, called on an engine made
 * over the same data folder, deletes that file and resumes the listed jobs.
 */
#include <algorithm>

#include "fixture.h"

namespace enginetest {

TEST_F(EngineTest, UpdateResumesExactlyTheInterruptedJobs) {
  std::vector<std::string> running, queued;
  std::string user_paused, done;
  {
    // Three slots for six jobs leave some waiting, so the list must cover both running and queued
    // ones.
    auto e = make_running(limit(3));
    for (int i = 0; i < 3; ++i)
      running.push_back(add_one(*e));
    ASSERT_TRUE(gate.wait_started(3));
    for (int i = 0; i < 2; ++i)
      queued.push_back(add_one(*e));
    user_paused = add_one(*e);
    e->pause(user_paused);
    done = running[0];
    gate.finish(done);
    ASSERT_TRUE(wait_status(*e, done, Status::done));
    // The freed slot took the first queued job.
    ASSERT_TRUE(gate.wait_started(4));
    engine::prepare_for_update(*e);
    // By now queued[0] is running in the freed slot and queued[1] still waits. The finished job
    // and the one paused by hand must stay out.
    std::vector<std::string> want = {running[1], running[2], queued[0], queued[1]};
    util::json::Writer w;
    w.begin_array();
    for (const auto& id : want)
      w.value(id);
    w.end_array();
    EXPECT_EQ(testsupport::read_all(data / "resume-after-update.json"), w.str());
    ASSERT_TRUE(gate.wait_no_live());
  }
  GateRunner second;
  // Eight slots let the four resumed jobs start together, without one having to finish first.
  auto e = make(limit(8));
  e->set_runner(second.runner());
  // Loading alone must queue nothing, or the starts counted below would not prove that the list
  // caused them.
  for (const auto& j : e->jobs())
    EXPECT_NE(j.status, Status::queued);
  engine::resume_after_update(*e);
  EXPECT_FALSE(fs::exists(data / "resume-after-update.json"));
  ASSERT_TRUE(second.wait_started(4));
  auto started = second.started();
  // Both lists are sorted because the order of starting is not part of the check.
  std::sort(started.begin(), started.end());
  std::vector<std::string> want = {running[1], running[2], queued[0], queued[1]};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(started, want);
  EXPECT_EQ(status_of(*e, user_paused), Status::paused);
  EXPECT_EQ(status_of(*e, done), Status::done);
  second.finish_all_from_now_on();
  ASSERT_TRUE(second.wait_no_live());
}

TEST_F(EngineTest, UpdateWithNothingActiveWritesAnEmptyList) {
  auto e = make();
  fs::create_directories(data);
  engine::prepare_for_update(*e);
  EXPECT_EQ(testsupport::read_all(data / "resume-after-update.json"), "[]");
}

TEST_F(EngineTest, ResumeFileIsDeletedBeforeItIsRead) {
  auto e = make_running();
  std::string id = add_one(*e);
  e->pause(id);
  ASSERT_TRUE(wait_status(*e, id, Status::paused));
  // The paused job's own id leads the mixed array: a reader that took the
  // strings of it would resume the job.
  const std::string files[] = {"not json", "[\"" + id + "\", 5]", "{\"a\":1}", "[\"gone\"]"};
  for (const auto& text : files) {
    sb.write("data/resume-after-update.json", text);
    engine::resume_after_update(*e);
    // The file goes even when its content is unusable, so a bad list is not tried again at a later
    // start.
    EXPECT_FALSE(fs::exists(data / "resume-after-update.json")) << text;
    EXPECT_EQ(status_of(*e, id), Status::paused) << text;
  }
  engine::resume_after_update(*e);  // no file: nothing happens
  EXPECT_EQ(status_of(*e, id), Status::paused);
}

}  // namespace enginetest
