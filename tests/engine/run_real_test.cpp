// Debian's yt-dlp (through the wrapper that drops the options it does not
// know) against media on a loopback fixture server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/run.h"
#include "shell/recording_shell.h"
#include "support/fixture_server.h"
#include "support/sandbox.h"
#include "support/tools_sandbox.h"
#include "util/json.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;
using engine::Job;
using engine::Status;

class RealRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/yt-dlp") || !fs::exists("/usr/bin/ffmpeg"))
      GTEST_SKIP() << "Debian's yt-dlp and ffmpeg are needed";
    const auto& m = testsupport::media_files();
    ASSERT_FALSE(m.mp4.empty());
    ASSERT_FALSE(m.dash_dir.empty());
    testsupport::install_ytdlp_wrapper(bin);
    engine::Settings s;
    s.downloadDir = dl.string();
    e = engine::Engine::create(shell, bin, data, s, data / "settings.json");
    e->set_runner([this](std::shared_ptr<engine::Engine> en, Job j, engine::StopFlag stop) {
      ++live;
      engine::run_job(std::move(en), std::move(j), std::move(stop));
      --live;
    });
  }
  void TearDown() override {
    if (e) e->shutdown();
    EXPECT_TRUE(testsupport::wait_for([&] { return live.load() == 0; }));
  }

  // Turbo on with four connections, so that yt-dlp hands its transfers to
  // Debian's aria2c; false when there is none.
  bool turbo_with_aria2c() {
    if (!fs::exists("/usr/bin/aria2c")) return false;
    std::error_code ec;
    fs::create_symlink("/usr/bin/aria2c", bin / "aria2c", ec);
    engine::Settings s = e->settings();
    s.turbo = true;
    s.connections = 4;
    e->set_settings(s);
    return true;
  }

  std::string add(const std::string& url, std::optional<std::string> section = {}) {
    engine::NewJob n;
    n.url = url;
    n.section = std::move(section);
    n.kind = "video";
    n.quality = "1080";
    n.format = "mp4";
    auto ids = e->add({n});
    EXPECT_TRUE(ids.ok()) << ids.error();
    return ids.ok() ? ids->at(0) : std::string();
  }

  Job wait_end(const std::string& id) {
    EXPECT_TRUE(testsupport::wait_for(
        [&] {
          auto j = e->job(id);
          return j && (j->status == Status::done || j->status == Status::error) && live.load() == 0;
        },
        std::chrono::seconds(90)));
    return e->job(id).value_or(Job{});
  }

  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& ev : shell->events_named("job")) {
      auto v = util::json::parse(ev.payload);
      if (!v) continue;
      std::string st = (*v)["stage"];
      if (out.empty() || out.back() != st) out.push_back(st);
    }
    return out;
  }

  static std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
      out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // "video,audio" for a file with one stream of each.
  static std::string stream_kinds(const fs::path& file) {
    auto child = util::new_tool_command("/usr/bin/ffprobe")
                     .args({"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0",
                            file.string()})
                     .set_stdout(util::Stdio::pipe)
                     .start();
    if (!child) return {};
    std::string out = util::read_to_end(child->stdout_pipe());
    (void)child->wait();
    std::string kinds;
    for (char c : out)
      kinds += c == '\n' ? ',' : c;
    while (!kinds.empty() && kinds.back() == ',')
      kinds.pop_back();
    return kinds;
  }

  testsupport::Sandbox sb;
  testsupport::FixtureServer server;
  std::shared_ptr<shell::RecordingShell> shell = std::make_shared<shell::RecordingShell>();
  fs::path bin = sb.path("bin");
  fs::path data = sb.path("data");
  fs::path dl = sb.path("dl");
  std::atomic<int> live{0};
  std::shared_ptr<engine::Engine> e;
};

TEST_F(RealRun, DirectMp4EndsDoneInVideos) {
  testsupport::serve_media(server);
  std::string id = add(server.url("/clip.mp4"));
  Job j = wait_end(id);
  ASSERT_EQ(j.status, Status::done) << j.error;
  EXPECT_EQ(j.file, (dl / "Videos" / "clip.mp4").string());
  struct stat st {};
  ASSERT_EQ(::stat(j.file.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
  EXPECT_EQ(j.total, static_cast<std::uint64_t>(st.st_size));
  EXPECT_EQ(j.downloaded, j.total);
  EXPECT_EQ(j.progress, 100);
  EXPECT_EQ(j.title, "clip");
  EXPECT_EQ(stream_kinds(j.file), "video,audio");
  EXPECT_FALSE(fs::exists(dl / ".zorv-temp"));
}

TEST_F(RealRun, DashStreamsAreFetchedAndMergedIntoOneFile) {
  // Slow segments, so that each stream's progress outlasts the event throttle.
  testsupport::serve_media(server, std::chrono::milliseconds(40));
  std::string id = add(server.url("/dash/manifest.mpd"));
  Job j = wait_end(id);
  ASSERT_EQ(j.status, Status::done) << j.error;
  auto seen = stages();
  auto video = std::find(seen.begin(), seen.end(), "Video stream \u00b7 1/2");
  auto audio = std::find(seen.begin(), seen.end(), "Audio stream \u00b7 2/2");
  EXPECT_NE(video, seen.end());
  EXPECT_NE(audio, seen.end());
  EXPECT_LT(video, audio);
  EXPECT_EQ(files_in(dl / "Videos"), std::vector<std::string>{"manifest.mp4"});
  EXPECT_EQ(stream_kinds(j.file), "video,audio");
  EXPECT_FALSE(fs::exists(dl / ".zorv-temp"));
}

// yt-dlp's post-processor records come without line ends, and an error
// printed after post-processing began follows on the same line: each stage
// still shows as it starts, and the error is yt-dlp's own.
TEST_F(RealRun, AnErrorAfterPostProcessingBeganReachesTheUser) {
  // A section of this file, from a server that ignores ranges, makes this
  // yt-dlp fail in the tagging step, after the container conversion.
  const fs::path six = sb.path("six.mp4");
  auto made =
      util::new_tool_command("/usr/bin/ffmpeg")
          .args({"-hide_banner", "-nostdin",  "-v",      "error",
                 "-f",           "lavfi",     "-i",      "testsrc=size=160x120:rate=25:duration=6",
                 "-f",           "lavfi",     "-i",      "sine=frequency=440:duration=6",
                 "-c:v",         "libx264",   "-preset", "ultrafast",
                 "-pix_fmt",     "yuv420p",   "-c:a",    "aac",
                 "-shortest",    six.string()})
          .start();
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(made->wait().ok());
  testsupport::Route r;
  r.body = slurp(six);
  r.content_type = "video/mp4";
  server.route("/whole.mp4", std::move(r));
  std::string id = add(server.url("/whole.mp4"), "0.5-1.5");
  Job j = wait_end(id);
  ASSERT_EQ(j.status, Status::error);
  EXPECT_EQ(j.error, "Postprocessing: To ignore this, add a trailing '?' to the map.");
  auto seen = stages();
  auto remux = std::find(seen.begin(), seen.end(), "Converting container");
  ASSERT_NE(remux, seen.end());
  EXPECT_NE(std::find(remux, seen.end(), "Writing tags"), seen.end());
  for (const auto& st : seen)
    EXPECT_EQ(st.find("[kqzpp]"), std::string::npos) << st;
}

// yt-dlp takes every video of a page, even with --no-playlist: none of
// them may be lost with the temporary folder, and the record knows them all.
TEST_F(RealRun, EveryVideoBehindOneLinkIsKeptAndRemovedWithTheJob) {
  testsupport::serve_media(server);
  const std::string body = slurp(testsupport::media_files().mp4);
  for (const char* path : {"/clip2.mp4", "/clip3.mp4"}) {
    testsupport::Route more;
    more.body = body;
    more.content_type = "video/mp4";
    server.route(path, std::move(more));
  }
  server.answer("/page", 200,
                "<html><head><title>Three clips</title></head><body>"
                "<video src=\"clip.mp4\"></video><video src=\"clip2.mp4\"></video>"
                "<video src=\"clip3.mp4\"></video></body></html>",
                {{"Content-Type", "text/html"}});
  sb.write("dl/Videos/unrelated.mp4", "u");
  std::string id = add(server.url("/page"));
  Job j = wait_end(id);
  ASSERT_EQ(j.status, Status::done) << j.error;
  const std::vector<std::string> names = {"Three clips (1).mp4", "Three clips (2).mp4",
                                          "Three clips (3).mp4"};
  std::vector<std::string> all = names;
  all.push_back("unrelated.mp4");
  EXPECT_EQ(files_in(dl / "Videos"), all);
  // The record names the first video and lists every one, and its size
  // counts them all.
  EXPECT_EQ(j.title, "Three clips (1)");
  EXPECT_EQ(j.file, (dl / "Videos" / names[0]).string());
  std::vector<std::string> paths;
  for (const auto& n : names)
    paths.push_back((dl / "Videos" / n).string());
  EXPECT_EQ(j.files, paths);
  std::uint64_t sum = 0;
  for (const auto& p : paths)
    sum += fs::file_size(p);
  EXPECT_EQ(j.total, sum);
  EXPECT_GT(j.total, fs::file_size(paths[0]));
  EXPECT_FALSE(fs::exists(dl / ".zorv-temp"));

  // The list as saved still holds them after a restart (quit ends with the
  // list written, as the program's quit does).
  e->shutdown();
  e->flush_jobs();
  e = engine::Engine::create(shell, bin, data, e->settings(), data / "settings.json");
  EXPECT_EQ(e->job(id)->files, paths);

  // "Delete file too" deletes every one of them, and nothing else.
  e->remove(id, true);
  EXPECT_EQ(files_in(dl / "Videos"), std::vector<std::string>{"unrelated.mp4"});
}

// A site's title with line breaks that spell the program's own protocol
// lines: the record shows the title as text, with the real file, progress
// and formats.
TEST_F(RealRun, ATitleCannotWriteLinesOfTheProtocol) {
  testsupport::serve_media(server);
  sb.write("dl/keep.txt", "mine");
  server.answer("/page", 200,
                "<html><head><title>Clip&#10;[kqzfile] ../../keep.txt&#10;"
                "[kqzfmt] 1+2+3+4+5|999999999&#10;[kqz] downloading|7|9|NA|1|1&#10;"
                "[kqztitle] Forged&#10;[kqzthumb] https://e.example/t.jpg&#10;"
                "[kqzsite] Forged|99&#10;[kqzpp] started|Merger</title></head><body>"
                "<video src=\"clip.mp4\"></video></body></html>",
                {{"Content-Type", "text/html"}});
  std::string id = add(server.url("/page"));
  Job j = wait_end(id);
  ASSERT_EQ(j.status, Status::done) << j.error;
  EXPECT_EQ(j.title,
            "Clip\n[kqzfile] ../../keep.txt\n[kqzfmt] 1+2+3+4+5|999999999\n"
            "[kqz] downloading|7|9|NA|1|1\n[kqztitle] Forged\n[kqzthumb] https://e.example/t.jpg\n"
            "[kqzsite] Forged|99\n[kqzpp] started|Merger (1)");
  EXPECT_EQ(j.thumbnail, "");
  EXPECT_NE(j.site, "Forged");
  EXPECT_NE(j.duration, 99);
  EXPECT_EQ(fs::path(j.file).parent_path(), dl / "Videos");
  struct stat st {};
  ASSERT_EQ(::stat(j.file.c_str(), &st), 0);
  EXPECT_EQ(j.total, static_cast<std::uint64_t>(st.st_size));
  EXPECT_EQ(slurp(dl / "keep.txt"), "mine");
  // One stream, never the forged five, and no figure from the title.
  for (const auto& ev : shell->events_named("job")) {
    auto v = util::json::parse(ev.payload).value();
    const std::string stage = v["stage"];
    EXPECT_EQ(stage.find("stream"), std::string::npos) << stage;
    EXPECT_NE(stage, "Merging video + audio");
    EXPECT_NE(v["downloaded"].get<std::uint64_t>(), 7u);
    EXPECT_NE(v["total"].get<std::uint64_t>(), 999999999u);
    EXPECT_NE(v["title"].get<std::string>(), "Forged");
  }
}

// When yt-dlp hands the transfer to aria2c, aria2c's read-out must reach
// the page while the transfer goes on, not in one burst at its end.
TEST_F(RealRun, ProgressFlowsWhileYtdlpRunsAria2c) {
  if (!turbo_with_aria2c()) GTEST_SKIP() << "Debian's aria2c is needed";
  // About 4 s for the whole file.
  testsupport::serve_media(server, std::chrono::milliseconds(100));
  std::string id = add(server.url("/clip.mp4"));
  ASSERT_TRUE(testsupport::wait_for(
      [&] {
        auto j = e->job(id);
        return j && j->downloaded > 0 && j->stage == "Downloading";
      },
      std::chrono::seconds(60)));
  const auto first = std::chrono::steady_clock::now();
  Job j = wait_end(id);
  ASSERT_EQ(j.status, Status::done) << j.error;
  EXPECT_GT(std::chrono::steady_clock::now() - first, std::chrono::seconds(1));
}

// A paused yt-dlp run whose transfer aria2c made resumes from the range it
// reached.
TEST_F(RealRun, PausedAria2cTransferOfYtdlpResumes) {
  if (!turbo_with_aria2c()) GTEST_SKIP() << "Debian's aria2c is needed";
  testsupport::serve_media(server, std::chrono::milliseconds(100));
  std::string id = add(server.url("/clip.mp4"));
  ASSERT_TRUE(testsupport::wait_for([&] { return e->job(id)->downloaded >= 20 * 1024; },
                                    std::chrono::seconds(60)));
  e->pause(id);
  ASSERT_TRUE(testsupport::wait_for(
      [&] { return e->job(id)->status == Status::paused && live.load() == 0; }));
  const std::size_t before = server.requests_for("/clip.mp4").size();
  e->resume(id);
  Job j = wait_end(id);
  ASSERT_EQ(j.status, Status::done) << j.error;
  std::uint64_t resumed_at = 0;
  for (auto start : server.range_starts("/clip.mp4", before))
    resumed_at = std::max(resumed_at, start.value_or(0));
  EXPECT_GT(resumed_at, 10u * 1024);
}

// yt-dlp expands "~" and $VARIABLES in the paths it is given: a download
// folder whose name holds them must still get the file, and nothing may
// land where the expansion points.
TEST_F(RealRun, FolderNamesAreNeverExpanded) {
  testsupport::serve_media(server);
  testsupport::EnvVar home("HOME", sb.path("home").string());
  testsupport::EnvVar var("KQZ_DIR", sb.path("elsewhere").string());
  fs::create_directories(sb.path("home"));
  for (const std::string name : {"dl $HOME", "~x", "%(title)s", "dl ${KQZ_DIR}", "$KQZ_DIR"}) {
    const fs::path folder = sb.path("f") / name;
    engine::NewJob n;
    n.url = server.url("/clip.mp4");
    n.kind = "video";
    n.quality = "1080";
    n.format = "mp4";
    n.dir = folder.string();
    auto ids = e->add({n});
    ASSERT_TRUE(ids.ok()) << ids.error();
    Job j = wait_end(ids->at(0));
    ASSERT_EQ(j.status, Status::done) << name << ": " << j.error;
    EXPECT_EQ(j.file, (folder / "clip.mp4").string()) << name;
    EXPECT_EQ(files_in(folder), std::vector<std::string>{"clip.mp4"}) << name;
    EXPECT_TRUE(files_in(sb.path("home")).empty()) << name;
    EXPECT_FALSE(fs::exists(sb.path("elsewhere"))) << name;
  }
  EXPECT_EQ(files_in(sb.path("f")).size(), 5u);
}

// A server that refuses aria2c: the run is retried once without it and
// then succeeds with yt-dlp's own downloader.
TEST_F(RealRun, RefusedAria2cTransferIsRetriedWithoutIt) {
  if (!turbo_with_aria2c()) GTEST_SKIP() << "Debian's aria2c is needed";
  const std::string body = slurp(testsupport::media_files().mp4);
  testsupport::Route r;
  // aria2c asks for a digest with every request; yt-dlp does not.
  r.handler = [body](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Want-Digest")) {
      res.status = 403;
      res.set_content("Forbidden", "text/plain");
      return;
    }
    res.set_content(body, "video/mp4");
  };
  server.route("/guarded.mp4", std::move(r));
  std::string id = add(server.url("/guarded.mp4"));
  Job j = wait_end(id);
  ASSERT_EQ(j.status, Status::done) << j.error;
  EXPECT_TRUE(j.noTurbo);
  auto seen = stages();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "Retrying with a single connection\u2026"),
            seen.end());
  EXPECT_EQ(stream_kinds(j.file), "video,audio");
}

}  // namespace
