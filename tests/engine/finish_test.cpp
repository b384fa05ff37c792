/*
 * Checks how a finished download leaves its temp folder: which folder it goes to, how a taken name
 * is avoided, and what the record, events and notifications say afterwards. The fixture drives an
 * engine over a sandbox directory and a recording shell. A test puts a running job straight into
 * the state, writes a result to disk, then runs finish_job on both and reads back the record and
 * the files. The last tests cover two helpers on their own, one that sizes a folder and one that
 * picks a torrent's result.
 */
#include "engine/finish.h"
#include "engine/running.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include "engine/engine.h"
#include "engine/temp.h"
#include "shell/recording_shell.h"
#include "support/sandbox.h"
#include "support/state_access.h"

namespace {

namespace fs = std::filesystem;
using engine::Job;
using engine::Status;

Job job_of(std::string kind, bool auto_dir, std::string playlist = "") {
  Job j;
  j.id = "18c2f3a4b5c001";
  j.dir = "/D";
  j.kind = std::move(kind);
  j.autoDir = auto_dir;
  j.playlist = std::move(playlist);
  return j;
}

TEST(FinishFolder, ByKindExtensionAndPlaylist) {
  testsupport::Sandbox sb;
  // The folder row needs a directory that exists, because nothing in the bare name "multi" sets it
  // apart from a file without an extension.
  const fs::path folder_result = sb.path("multi");
  fs::create_directories(folder_result / "a");
  struct Case {
    Job job;
    fs::path result;
    std::string want;
  };
  // The extension decides first, in either case, and by its last part: setup.tar.gz goes to
  // Compressed. Without an extension the kind decides, so an audio job's "noext" still lands in
  // Music. With autoDir off the job's own folder is used as it is. A playlist adds a subfolder
  // after trimming and cleaning: " Mix " gives Mix, "My: List" gives "My_ List", and a blank one
  // adds nothing.
  const Case cases[] = {
      {job_of("video", true), "/t/Clip.MP4", "/D/Videos"},
      {job_of("audio", true), "/t/song.opus", "/D/Music"},
      {job_of("file", true), "/t/data.xyz", "/D/Other"},
      {job_of("video", true), "/t/cam.mts", "/D/Videos"},
      {job_of("convert", true), "/t/out.mp3", "/D/Music"},
      {job_of("audio", true), "/t/noext", "/D/Music"},
      {job_of("torrent", true), "/t/.hidden", "/D/Other"},
      {job_of("file", true), "/t/book.m4b", "/D/Other"},
      {job_of("file", true), "/t/a.tif", "/D/Pictures"},
      {job_of("file", true), "/t/a.TIFF", "/D/Pictures"},
      {job_of("file", true), "/t/setup.tar.gz", "/D/Compressed"},
      {job_of("file", true), "/t/x.deb", "/D/Programs"},
      {job_of("file", true), "/t/x.epub", "/D/Documents"},
      {job_of("torrent", true), "/t/movie.mkv", "/D/Videos"},
      {job_of("torrent", true), folder_result, "/D/Torrents"},
      {job_of("video", false), "/t/Clip.mp4", "/D"},
      {job_of("video", false, "My: List"), "/t/Clip.mp4", "/D/My_ List"},
      {job_of("video", false, "   "), "/t/Clip.mp4", "/D"},
      {job_of("video", true, " Mix "), "/t/Clip.mp4", "/D/Videos/Mix"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine::finish_folder(c.job, c.result), fs::path(c.want)) << c.result;
}

class Finish : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixed clock lets the finished time be compared exactly, as 1'234.
    e = engine::Engine::create(shell, sb.path("bin"), sb.path("data"), {},
                               sb.path("data/settings.json"), [] { return 1'234; });
  }

  // Pushes the record into the state directly instead of through the engine's own add, so no
  // runner starts and the event counts in the tests come from finishing alone. The caller gets a
  // separate copy, which stays usable after the record changes or goes.
  Job add(std::string id, std::string title = "Clip") {
    Job j;
    j.id = std::move(id);
    j.url = "https://x.example/" + j.id;
    j.title = std::move(title);
    j.kind = "video";
    j.dir = sb.path("dl").string();
    j.autoDir = true;
    j.status = Status::running;
    engine::StateAccess::with_state(*e, [&](engine::State& s) { s.jobs.push_back(j); });
    return j;
  }

  fs::path result_in_temp(const Job& j, const std::string& name, const std::string& content) {
    fs::path p = engine::job_temp_dir(j).value() / name;
    fs::create_directories(p.parent_path());
    // The unnamed stream closes at the end of this statement, so the content is on disk before the
    // path is handed out and its size can be measured.
    std::ofstream(p) << content;
    return p;
  }

  // A run that holds no entry, as when the job was never started here.
  void finish(const Job& j, const fs::path& result) {
    engine::RunningEntry run(e, j.id, nullptr);
    engine::finish_job(run, j, result);
  }

  // Declared before e and so destroyed after it: the fixture lets go of its engine while the
  // folder still exists.
  testsupport::Sandbox sb;
  std::shared_ptr<shell::RecordingShell> shell = std::make_shared<shell::RecordingShell>();
  std::shared_ptr<engine::Engine> e;
};

TEST_F(Finish, MovesMarksDoneAndKeepsAnExistingFile) {
  Job first = add("aaa001");
  sb.write("dl/Videos/video.mp4", "older");
  finish(first, result_in_temp(first, "video.mp4", "12345"));
  auto done = e->job("aaa001").value();
  EXPECT_EQ(done.status, Status::done);
  // video.mp4 is taken by the older file, so the new one gets the first free number.
  EXPECT_EQ(done.file, sb.path("dl/Videos/video (1).mp4").string());
  // Both sizes come from the five bytes of "12345"; add() sets neither.
  EXPECT_EQ(done.downloaded, 5u);
  EXPECT_EQ(done.total, 5u);
  EXPECT_EQ(done.progress, 100);
  EXPECT_EQ(done.eta, -1);
  EXPECT_EQ(done.finished, 1'234);
  EXPECT_EQ(sb.read("dl/Videos/video.mp4"), "older");
  // The shared temp parent goes too, not just the job's own folder, once nothing else is in it.
  EXPECT_FALSE(fs::exists(sb.path("dl/.zorv-temp")));
  auto events = shell->events_named("job");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].payload.find("\"status\":\"processing\""), std::string::npos);
  EXPECT_NE(events[0].payload.find("\"stage\":\"Saving\u2026\""), std::string::npos);
  EXPECT_NE(events[1].payload.find("\"status\":\"done\""), std::string::npos);
  EXPECT_EQ(shell->notifications(),
            (std::vector<std::pair<std::string, std::string>>{{"Download complete", "Clip"}}));

  // The window has the focus: no notice, the event still goes out.
  shell->set_focused(true);
  Job second = add("aaa002");
  finish(second, result_in_temp(second, "video.mp4", "x"));
  // video.mp4 and video (1).mp4 are both taken by now, so the count goes on to 2.
  EXPECT_EQ(e->job("aaa002")->file, sb.path("dl/Videos/video (2).mp4").string());
  EXPECT_EQ(shell->notifications().size(), 1u);
  EXPECT_EQ(shell->events_named("job").size(), 4u);
}

// Eight threads want same.mp4 in one folder at once. Looking for a free name and then moving as
// two unguarded steps would let two threads settle on the same name, and one file would replace
// the other.
TEST_F(Finish, ConcurrentFinishesWithOneNameKeepBothFiles) {
  constexpr int kJobs = 8;
  std::vector<Job> jobs;
  std::vector<fs::path> results;
  for (int i = 0; i < kJobs; ++i) {
    jobs.push_back(add("bbb00" + std::to_string(i)));
    results.push_back(result_in_temp(jobs.back(), "same.mp4", std::to_string(i)));
  }
  // Jobs and results are complete before the first thread starts, so the threads just read the
  // vectors. The index is captured by value because the loop goes on changing it.
  std::vector<std::thread> threads;
  for (int i = 0; i < kJobs; ++i)
    threads.emplace_back([&, i] { finish(jobs[i], results[i]); });
  for (auto& t : threads)
    t.join();
  // Each file holds its own digit. Eight distinct paths show that no name was given twice, and
  // eight distinct contents show that no file was overwritten.
  std::set<std::string> files, contents;
  for (const auto& j : jobs) {
    auto rec = e->job(j.id).value();
    EXPECT_EQ(rec.status, Status::done);
    files.insert(rec.file);
    contents.insert(testsupport::read_all(rec.file));
  }
  EXPECT_EQ(files.size(), static_cast<std::size_t>(kJobs));
  EXPECT_EQ(contents.size(), static_cast<std::size_t>(kJobs));
}

TEST_F(Finish, FolderResultsAndFailedMoves) {
  Job t = add("ccc001");
  fs::path folder = engine::job_temp_dir(t).value() / "Season 1";
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "e1.mkv") << "12345";
  std::ofstream(folder / "sub" / "e2.mkv") << "1234567";
  finish(t, folder);
  auto rec = e->job("ccc001").value();
  EXPECT_EQ(rec.status, Status::done);
  // The job's kind is video, yet a folder result goes to Torrents: being a directory outweighs the
  // kind.
  EXPECT_EQ(rec.file, sb.path("dl/Torrents/Season 1").string());
  // 5 bytes in e1.mkv plus 7 in sub/e2.mkv, so nested files count.
  EXPECT_EQ(rec.total, 12u);

  if (::geteuid() == 0) return;  // permission bits do not stop root
  Job f = add("ccc002");
  fs::path r = result_in_temp(f, "x.mp4", "x");
  fs::create_directories(sb.path("dl/Videos"));
  // Read and execute let the folder be listed and entered, but without write no new entry can be
  // made in it, so the move fails.
  fs::permissions(sb.path("dl/Videos"), fs::perms::owner_read | fs::perms::owner_exec);
  finish(f, r);
  fs::permissions(sb.path("dl/Videos"), fs::perms::owner_all);
  rec = e->job("ccc002").value();
  EXPECT_EQ(rec.status, Status::error);
  EXPECT_EQ(rec.error,
            "Could not save the file to " + sb.path("dl/Videos").string() + ": Permission denied");
  // A failed move leaves the result where it was, so the download is not lost.
  EXPECT_TRUE(fs::exists(r));
}

TEST_F(Finish, AnotherFileSystem) {
  // A folder result cannot cross file systems: that move fails as a whole.
  struct stat a {
  }, b{};
  // Differing device numbers mean a plain rename between the two places cannot work, which is the
  // case wanted here.
  if (::stat("/dev/shm", &b) != 0 || ::stat(sb.root().c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system";
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/dev/shm/kqz-finish-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path other(tmpl);
  fs::create_directories(other / "pack");
  std::ofstream(other / "pack" / "a.bin") << "abc";
  Job j = add("ddd001");
  finish(j, other / "pack");
  auto rec = e->job("ddd001").value();
  EXPECT_EQ(rec.status, Status::error);
  EXPECT_TRUE(
      rec.error.starts_with("Could not save the file to " + sb.path("dl/Torrents").string() + ": "))
      << rec.error;
  EXPECT_TRUE(fs::exists(other / "pack" / "a.bin"));

  // A file result is copied across and its source removed.
  std::ofstream(other / "clip.mp4") << "0123456789";
  Job k = add("ddd002");
  finish(k, other / "clip.mp4");
  rec = e->job("ddd002").value();
  EXPECT_EQ(rec.status, Status::done);
  EXPECT_EQ(rec.total, 10u);
  EXPECT_EQ(testsupport::read_all(rec.file), "0123456789");
  EXPECT_FALSE(fs::exists(other / "clip.mp4"));
  // This folder lies outside the sandbox, so the test has to remove it itself.
  fs::remove_all(other);
}

// The move works from the job passed in, so it succeeds without a record. With no record to
// change, no event or notification goes out, and the job's temp folder stays, unlike after a
// normal finish.
TEST_F(Finish, AJobRemovedMeanwhileStillGetsItsFileMoved) {
  Job j = add("eee001");
  fs::path r = result_in_temp(j, "gone.mp4", "1");
  engine::StateAccess::with_state(*e, [](engine::State& s) { s.jobs.clear(); });
  finish(j, r);
  EXPECT_TRUE(fs::exists(sb.path("dl/Videos/gone.mp4")));
  EXPECT_TRUE(shell->events_named("job").empty());
  EXPECT_TRUE(shell->notifications().empty());
  EXPECT_TRUE(fs::exists(engine::job_temp_dir(j).value()));
}

TEST(DirSize, SumsFilesAndStaysFiniteWithLinks) {
  testsupport::Sandbox sb;
  fs::create_directories(sb.path("empty"));
  EXPECT_EQ(engine::dir_size(sb.path("empty")), 0u);
  sb.write("d/sub/a", "12345");
  sb.write("d/sub/b", "1234567");
  // The link points back at its own ancestor. Following it would count the same files again and
  // again; the expected sum stays 5 + 7 = 12.
  fs::create_directory_symlink(sb.path("d"), sb.path("d/sub/loop"));
  EXPECT_EQ(engine::dir_size(sb.path("d")), 12u);
  EXPECT_EQ(engine::dir_size(sb.path("missing")), 0u);
}

TEST(TorrentOutput, PicksTheLargestFinishedEntry) {
  testsupport::Sandbox sb;
  auto sized = [&](const std::string& rel, std::size_t n) { sb.write(rel, std::string(n, 'x')); };
  sized("a/movie.mkv", 700);
  sized("a/sample.mkv", 20);
  sized("a/movie.mkv.aria2", 1);
  // The .aria2 file beside the movie marks a download still in progress. It holds back the answer
  // for the whole folder, even though sample.mkv has no such marker.
  EXPECT_FALSE(engine::torrent_output(sb.path("a")));
  fs::remove(sb.path("a/movie.mkv.aria2"));
  EXPECT_EQ(engine::torrent_output(sb.path("a")), sb.path("a/movie.mkv"));

  sized("b/pack/1", 600);
  sized("b/pack/2", 400);
  sized("b/single.bin", 900);
  sized("b/cookies.txt", 5000);
  sized("b/x.TORRENT", 5000);
  sized("b/.hidden", 5000);
  // A folder competes with its total: 600 + 400 = 1000 beats the single file's 900. The three
  // 5000-byte entries would win on size but are passed over: the cookie file, the .torrent in any
  // case, and the hidden file.
  EXPECT_EQ(engine::torrent_output(sb.path("b")), sb.path("b/pack"));

  sized("c/.hidden", 10);
  sized("c/a.torrent", 10);
  // With nothing but passed-over entries there is no result, the same as for a missing folder.
  EXPECT_FALSE(engine::torrent_output(sb.path("c")));
  EXPECT_FALSE(engine::torrent_output(sb.path("none")));
}

}  // namespace
