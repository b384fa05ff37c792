// Whole download runs through the engine with fake tools that print the
// tagged lines exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/run.h"
#include "engine/temp.h"
#include "shell/recording_shell.h"
#include "support/sandbox.h"
#include "support/tools_sandbox.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
using engine::Job;
using engine::Status;
using testsupport::FakeDownload;
using Args = std::vector<std::string>;

class RunTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (e) e->shutdown();
    EXPECT_TRUE(testsupport::wait_for([&] { return live.load() == 0; }));
  }

  void make(engine::Settings s = {}) {
    s.downloadDir = dl.string();
    e = engine::Engine::create(shell, bin, data, s, data / "settings.json");
    e->set_runner([this](std::shared_ptr<engine::Engine> en, Job j, engine::StopFlag stop) {
      ++live;
      engine::run_job(std::move(en), std::move(j), std::move(stop));
      --live;
    });
  }

  std::string add(std::string url = "https://media.example/v/1", std::string title = "") {
    engine::NewJob n;
    n.url = std::move(url);
    if (!title.empty()) n.title = title;
    n.kind = "video";
    n.quality = "1080";
    n.format = "mp4";
    auto ids = e->add({n});
    EXPECT_TRUE(ids.ok()) << ids.error();
    return ids.ok() ? ids->at(0) : std::string();
  }

  bool wait_status(const std::string& id, Status want,
                   std::chrono::milliseconds d = std::chrono::seconds(20)) {
    return testsupport::wait_for(
        [&] {
          auto j = e->job(id);
          return j && j->status == want;
        },
        d);
  }
  bool wait_stage(const std::string& id, const std::string& stage) {
    return testsupport::wait_for([&] {
      auto j = e->job(id);
      return j && j->stage == stage;
    });
  }
  bool wait_idle() {
    return testsupport::wait_for([&] { return live.load() == 0; });
  }

  // (status, stage) of every job event, in order.
  std::vector<std::pair<std::string, std::string>> job_events() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& ev : shell->events_named("job")) {
      auto v = util::json::parse(ev.payload);
      if (v) out.emplace_back((*v)["status"], (*v)["stage"]);
    }
    return out;
  }
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& [status, stage] : job_events())
      if (out.empty() || out.back() != stage) out.push_back(stage);
    return out;
  }
  // Whether `want` appears in `seen` in this order (other entries between).
  static bool in_order(const std::vector<std::string>& seen, const std::vector<std::string>& want) {
    auto it = seen.begin();
    for (const auto& w : want) {
      it = std::find(it, seen.end(), w);
      if (it == seen.end()) return false;
      ++it;
    }
    return true;
  }
  Args runs_of(std::size_t i) { return testsupport::fake_tool_runs(bin, "yt-dlp").at(i); }
  std::size_t run_count() { return testsupport::fake_tool_runs(bin, "yt-dlp").size(); }
  static bool has(const Args& a, const std::string& x) {
    return std::find(a.begin(), a.end(), x) != a.end();
  }

  testsupport::Sandbox sb;
  std::shared_ptr<shell::RecordingShell> shell = std::make_shared<shell::RecordingShell>();
  fs::path bin = sb.path("bin");
  fs::path data = sb.path("data");
  fs::path dl = sb.path("dl");
  std::atomic<int> live{0};
  std::shared_ptr<engine::Engine> e;
};

TEST_F(RunTest, TwoStreamsMergedAndSaved) {
  FakeDownload d;
  d.pause = std::chrono::milliseconds(350);  // longer than the event throttle
  testsupport::install_fake_ytdlp(bin, testsupport::fake_download_script(d));
  make();
  std::string id = add();
  ASSERT_TRUE(wait_status(id, Status::done));
  ASSERT_TRUE(wait_idle());
  Job j = *e->job(id);
  EXPECT_EQ(j.file, (dl / "Videos" / "My clip.mp4").string());
  EXPECT_EQ(testsupport::read_all(j.file), "merged media");
  EXPECT_EQ(j.title, "My clip");  // the link was its title
  EXPECT_EQ(j.site, "Generic");
  EXPECT_EQ(j.thumbnail, "https://img.example/thumb.jpg");
  EXPECT_EQ(j.duration, 212);
  EXPECT_FALSE(fs::exists(dl / ".zorv-temp"));
  // Lines of the two streams interleave as they arrive, so whether the
  // extraction line still finds the stage empty is up to timing.
  EXPECT_TRUE(
      in_order(stages(), {"Starting\u2026", "Video stream \u00b7 1/2", "Audio stream \u00b7 2/2",
                          "Merging video + audio", "Saving\u2026", ""}))
      << ::testing::PrintToString(stages());
  // The download went into the job's temporary folder.
  Args first = runs_of(0);
  auto p = std::find(first.begin(), first.end(), "-P");
  ASSERT_NE(p, first.end());
  // yt-dlp runs inside the folder and is handed it as ".": it expands "~"
  // and $VARIABLES in the paths it is given.
  EXPECT_EQ(*(p + 1), ".");
  EXPECT_FALSE(fs::exists(dl / "My clip.mp4"));
}

TEST_F(RunTest, EventsAreThrottledWhileProgressFlows) {
  FakeDownload d;
  d.format_id = "18";
  d.progress_lines = 40;  // 20 a second for 2 seconds
  d.pause = std::chrono::milliseconds(50);
  testsupport::install_fake_ytdlp(bin, testsupport::fake_download_script(d));
  make();
  std::string id = add();
  ASSERT_TRUE(wait_status(id, Status::done));
  int downloading = 0;
  for (const auto& [status, stage] : job_events())
    if (stage == "Downloading") ++downloading;
  EXPECT_LE(downloading, 9);
  EXPECT_GE(downloading, 3);
}

// A resumed run keeps the paused figures until it reports its own, and an
// update the throttle held back goes out although no further line follows
// for a while.
TEST_F(RunTest, AResumeNeverShowsLessAndHeldBackUpdatesGoOut) {
  testsupport::install_fake_ytdlp(
      bin,
      "whenrun 1\nout [kqztitle] \"Long\"\n"
      "err [kqz] downloading|40|100|NA|5.0|9\nsleep 30000\nend\n"
      "out [kqztitle] \"Long\"\nout [kqzfmt] \"18\"|\"NA\"\nsleep 1500\n"
      "err [kqz] downloading|50|100|NA|5.0|9\nsleep 500\n"
      "file {after:-P}/Long.mp4 x\nout [kqzfile] \"{after:-P}/Long.mp4\"\n");
  make();
  std::string id = add();
  ASSERT_TRUE(wait_stage(id, "Downloading"));
  e->pause(id);
  ASSERT_TRUE(wait_status(id, Status::paused));
  ASSERT_TRUE(wait_idle());
  ASSERT_EQ(e->job(id)->progress, 40);
  shell->clear();
  e->resume(id);
  ASSERT_TRUE(wait_status(id, Status::done));
  std::vector<std::string> seen;
  for (const auto& ev : shell->events_named("job")) {
    auto v = util::json::parse(ev.payload);
    ASSERT_TRUE(v.ok());
    double progress = (*v)["progress"];
    std::uint64_t downloaded = (*v)["downloaded"];
    std::string stage = (*v)["stage"];
    seen.push_back(stage);
    // The finished record counts the file as it is (here one byte).
    if ((*v)["status"] == "done") continue;
    EXPECT_GE(progress, 40) << stage;
    EXPECT_GE(downloaded, 40u) << stage;
  }
  EXPECT_TRUE(in_order(seen, {"Starting\u2026", "Connecting\u2026", "Downloading"}))
      << ::testing::PrintToString(seen);
}

TEST_F(RunTest, TitleRules) {
  testsupport::install_fake_ytdlp(bin, testsupport::fake_download_script());
  make();
  std::string from_link = add("https://media.example/a");
  std::string typed = add("https://media.example/b", "Holiday");
  ASSERT_TRUE(wait_status(from_link, Status::done));
  ASSERT_TRUE(wait_status(typed, Status::done));
  EXPECT_EQ(e->job(from_link)->title, "My clip");
  EXPECT_EQ(e->job(typed)->title, "Holiday");
  // Same name twice: the second is numbered.
  std::set<std::string> files = {e->job(from_link)->file, e->job(typed)->file};
  EXPECT_EQ(files, (std::set<std::string>{(dl / "Videos" / "My clip.mp4").string(),
                                          (dl / "Videos" / "My clip (1).mp4").string()}));
}

TEST_F(RunTest, PauseCancelAndRemoveMidRun) {
  testsupport::install_fake_ytdlp(
      bin,
      "out [kqztitle] \"Long\"\nfile {after:-P}/Long.mp4.part x\nerr [kqz] "
      "downloading|10|100|NA|5.0|9\n"
      "grandchild 30\nsleep 30000\n");
  make();
  for (std::uint8_t stop : {engine::kStopPause, engine::kStopCancel, engine::kStopRemove}) {
    shell->clear();
    std::string id = add();
    ASSERT_TRUE(wait_stage(id, "Downloading"));
    Job before = *e->job(id);
    const fs::path temp = engine::job_temp_dir(before).value();
    ASSERT_TRUE(fs::exists(temp / "Long.mp4.part"));
    auto t0 = std::chrono::steady_clock::now();
    switch (stop) {
      case engine::kStopPause:
        e->pause(id);
        ASSERT_TRUE(wait_status(id, Status::paused, std::chrono::seconds(5)));
        EXPECT_TRUE(fs::exists(temp / "Long.mp4.part"));
        EXPECT_EQ(e->job(id)->progress, 10);
        EXPECT_EQ(e->job(id)->stage, "");
        EXPECT_EQ(e->job(id)->eta, -1);
        break;
      case engine::kStopCancel:
        e->cancel(id);
        ASSERT_TRUE(wait_status(id, Status::canceled, std::chrono::seconds(5)));
        EXPECT_EQ(e->job(id)->progress, 0);
        break;
      default:
        e->remove(id, false);
        ASSERT_TRUE(shell->wait_for_event("job-removed", 1, 5000));
        EXPECT_FALSE(e->job(id));
    }
    // Killed with its grandchild, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    ASSERT_TRUE(wait_idle());
    if (stop != engine::kStopPause) {
      EXPECT_FALSE(fs::exists(temp));
      e->remove(id, false);  // the paused one stays for the next round
    }
  }
}

TEST_F(RunTest, PauseWhileTheMetadataIsReadKillsTheDownloadAtOnce) {
  testsupport::install_fake_ytdlp(
      bin,
      "when -J\nsleep 800\nout {{\"id\":\"a\",\"formats\":[{{}}]}}\nexit 0\nend\n"
      "sleep 30000\n");
  make();
  std::string id = add("https://www.youtube.com/watch?v=abcdefghijk");
  ASSERT_TRUE(wait_stage(id, "Reading the video\u2026"));
  e->pause(id);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_status(id, Status::paused, std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ASSERT_TRUE(wait_idle());
  // The killed download may not have lived long enough to record its argv.
  const std::size_t before = run_count();
  ASSERT_GE(before, 1u);
  EXPECT_TRUE(has(runs_of(0), "-J"));
  Job j = *e->job(id);
  ASSERT_FALSE(j.infoFile.empty());
  EXPECT_EQ(fs::path(j.infoFile).parent_path(), data / "info");
  EXPECT_EQ(testsupport::read_all(j.infoFile), "{\"id\":\"a\",\"formats\":[{}]}");

  // Resumed while the file is fresh: no second read, the file instead of the link.
  testsupport::install_fake_ytdlp(bin, testsupport::fake_download_script());
  e->resume(id);
  ASSERT_TRUE(wait_status(id, Status::done));
  ASSERT_EQ(run_count(), before + 1);
  Args last = runs_of(before);
  EXPECT_FALSE(has(last, "-J"));
  EXPECT_EQ(Args(last.end() - 2, last.end()), (Args{"--load-info-json", j.infoFile}));
}

TEST_F(RunTest, RetriesOnceWithoutAria2c) {
  testsupport::install_fake_aria2c(bin);
  engine::Settings s;
  s.turbo = true;
  s.connections = 8;
  testsupport::install_fake_ytdlp(
      bin, "whenrun 1\nerr ERROR: aria2c exited with code 22\nexit 1\nend\n" +
               testsupport::fake_download_script());
  make(s);
  std::string id = add();
  ASSERT_TRUE(wait_status(id, Status::done));
  ASSERT_EQ(run_count(), 2u);
  EXPECT_TRUE(has(runs_of(0), "--downloader"));
  EXPECT_FALSE(has(runs_of(1), "--downloader"));
  EXPECT_TRUE(e->job(id)->noTurbo);
  auto st = stages();
  EXPECT_NE(std::find(st.begin(), st.end(), "Retrying with a single connection\u2026"), st.end());

  // A second failure is final.
  shell->clear();
  testsupport::install_fake_ytdlp(
      bin, "file {after:-P}/junk.part x\nerr ERROR: aria2c exited with code 22\nexit 1\n");
  std::string again = add("https://media.example/v/2");
  ASSERT_TRUE(wait_status(again, Status::error));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(run_count(), 4u);
  EXPECT_EQ(e->job(again)->error, "aria2c exited with code 22");
  // Paused or failed jobs keep their folder; the first attempt's files were
  // cleared before the retry, the cookie file would have stayed.
  EXPECT_TRUE(fs::exists(engine::job_temp_dir(*e->job(again)).value() / "junk.part"));
}

TEST_F(RunTest, FailureTexts) {
  struct Case {
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      {"out [kqztitle] \"T\"\nexit 0\n", "The download finished but no file was produced."},
      {"out [kqzfile] \"{after:-P}/vanished.mp4\"\nexit 0\n",
       "The download finished but no file was produced."},
      {"err first\nerr ERROR: Unsupported URL: x\nerr later line\nexit 1\n", "Unsupported URL: x"},
      {"err some output\nerr the last line\nexit 2\n", "the last line"},
      {"exit 1\n", "Download failed."},
  };
  make();
  for (const auto& c : cases) {
    testsupport::install_fake_ytdlp(bin, c.script);
    std::string id = add();
    ASSERT_TRUE(wait_status(id, Status::error)) << c.script;
    EXPECT_EQ(e->job(id)->error, c.error) << c.script;
    ASSERT_TRUE(wait_idle());
  }
  fs::remove(bin / "yt-dlp");
  std::string id = add();
  ASSERT_TRUE(wait_status(id, Status::error));
  EXPECT_EQ(e->job(id)->error, "Could not start the download engine: No such file or directory");
}

TEST_F(RunTest, AForgedFileLineCannotMoveAFileFromElsewhere) {
  fs::path victim = sb.write("home/secret.txt", "private");
  make();
  for (const std::string& forged :
       std::vector<std::string>{victim.string(), "{after:-P}/../../../home/secret.txt",
                                "{after:-P}", "{after:-P}/cookies.txt"}) {
    testsupport::install_fake_ytdlp(
        bin, "file {after:-P}/cookies.txt # Netscape\nout [kqzfile] \"" + forged + "\"\nexit 0\n");
    std::string id = add();
    ASSERT_TRUE(wait_status(id, Status::error)) << forged;
    EXPECT_EQ(e->job(id)->error, "The download finished but no file was produced.") << forged;
    ASSERT_TRUE(wait_idle());
  }
  EXPECT_EQ(testsupport::read_all(victim), "private");
  EXPECT_FALSE(fs::exists(dl / "Videos"));
  EXPECT_FALSE(fs::exists(dl / "Other"));
}

}  // namespace

namespace {

// Shutdown pauses a job whose run has not started its tool yet; the run that
// then cannot start yt-dlp (none installed here) must leave it paused.
TEST_F(RunTest, StopBeforeAFailedStartWinsOverTheFailure) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  make();
  e->set_runner([&](std::shared_ptr<engine::Engine> en, Job j, engine::StopFlag stop) {
    ++live;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
    }
    engine::run_job(std::move(en), std::move(j), std::move(stop));
    --live;
  });
  const std::string id = add();
  ASSERT_TRUE(wait_status(id, Status::running));
  ASSERT_TRUE(testsupport::wait_for([&] { return live.load() == 1; }));
  e->shutdown();
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(wait_idle());
  auto j = e->job(id);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->status, Status::paused);
  EXPECT_EQ(j->error, "");
}

// A hand-edited or damaged jobs.json is outside text: an id such as ".."
// would make the job's temporary folder its download folder (cleared and
// removed by the run), and raw addresses could hold line breaks.
TEST_F(RunTest, StoredRecordsAreCheckedBeforeTheyBecomePathsOrArguments) {
  testsupport::install_fake_ytdlp(bin, testsupport::fake_download_script());
  const fs::path folder = sb.path("dl/x");
  sb.write("dl/x/keep.mp4", "k");
  sb.write("dl/x/.zorv-temp/keep.part", "k");
  sb.write("dl/keep.mp4", "k");
  std::string list = "[";
  const std::string ids[] = {"..", "../..", "a/b", ".", "ABCD", ""};
  for (const auto& id : ids)
    list += R"({"id":")" + id + R"(","url":"https://media.example/v/1","kind":"video","dir":")" +
            folder.string() + R"(","status":"paused"},)";
  list += R"({"id":"18c2f3a4b5c001","url":" https://media.example/v/2\n\u0000","kind":"video",)"
          R"("referer":"https://page.example/a\r\nb","dir":")" +
          folder.string() + R"(","status":"done"},)";
  list += R"({"id":"18c2f3a4b5c002","url":"not a link\ndir=/tmp","kind":"video","dir":")" +
          folder.string() + R"(","status":"paused"},)";
  // Without its control character this host would be another, valid one.
  list += R"({"id":"18c2f3a4b5c003","url":"https://media.exa\u0001mple/v/3","kind":"video",)"
          R"("dir":")" +
          folder.string() + R"(","status":"paused"}])";
  sb.write("data/jobs.json", list);
  // The unparsable one's partial file and the site's cookies.
  sb.write("dl/x/.zorv-temp/18c2f3a4b5c002/v.part", "p");
  sb.write("dl/x/.zorv-temp/18c2f3a4b5c002/cookies.txt", "# Netscape");
  make();

  auto jobs = e->jobs();
  ASSERT_EQ(jobs.size(), 9u);
  EXPECT_EQ(jobs[6].url, "https://media.example/v/2");
  EXPECT_EQ(jobs[6].referer, "https://page.example/ab");
  // A record whose address does not parse is not dropped in silence: it
  // stays as an error, without its control characters, and never runs.
  EXPECT_EQ(jobs[7].url, "not a linkdir=/tmp");
  EXPECT_EQ(jobs[7].status, Status::error);
  EXPECT_EQ(jobs[7].error, "The download's record is damaged.");
  // A control character that the standard would refuse is shown, not
  // dropped: dropping it would name a host the record never held.
  EXPECT_EQ(jobs[8].url, "https://media.exa%01mple/v/3");
  EXPECT_EQ(jobs[8].status, Status::error);
  for (const auto& id : ids) {
    e->resume(id);
  }
  e->resume("18c2f3a4b5c002");
  e->resume("18c2f3a4b5c003");
  for (const auto& id : ids) {
    EXPECT_TRUE(wait_status(id, Status::error)) << id;
    EXPECT_EQ(e->job(id)->error, "The download's record is damaged.") << id;
  }
  EXPECT_TRUE(wait_status("18c2f3a4b5c002", Status::error));
  EXPECT_EQ(e->job("18c2f3a4b5c002")->error, "The download's record is damaged.");
  EXPECT_TRUE(wait_status("18c2f3a4b5c003", Status::error));
  EXPECT_EQ(e->job("18c2f3a4b5c003")->error, "The download's record is damaged.");
  EXPECT_TRUE(wait_idle());
  EXPECT_EQ(run_count(), 0u);
  EXPECT_EQ(sb.read("dl/x/keep.mp4"), "k");
  EXPECT_EQ(sb.read("dl/x/.zorv-temp/keep.part"), "k");
  EXPECT_EQ(sb.read("dl/keep.mp4"), "k");
  e->flush_jobs();
  const std::string saved = sb.read("data/jobs.json");
  EXPECT_EQ(saved.find("\\n"), std::string::npos);
  EXPECT_EQ(saved.find("\\u0000"), std::string::npos);
  EXPECT_EQ(saved.find("\\r"), std::string::npos);
  EXPECT_NE(saved.find("18c2f3a4b5c002"), std::string::npos);

  // Removing it clears its temporary folder, cookies included.
  const fs::path temp = engine::job_temp_dir(*e->job("18c2f3a4b5c002")).value();
  ASSERT_TRUE(fs::exists(temp / "cookies.txt")) << temp;
  e->remove("18c2f3a4b5c002", false);
  EXPECT_FALSE(fs::exists(temp));
}

}  // namespace
