// Whole conversion jobs through the engine: Debian's ffmpeg for the results,
// fake ffmpeg scripts for failures, progress and stop requests.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "convert/run/convert_run.h"
#include "engine/run.h"
#include "engine/temp.h"
#include "media_fixtures.h"
#include "shell/recording_shell.h"
#include "support/fake_tool.h"
#include "support/sandbox.h"
#include "support/state_access.h"
#include "util/json.h"
#include "util/process.h"
#include "util/text.h"

namespace {

namespace fs = std::filesystem;
using engine::Job;
using engine::Status;
using Args = std::vector<std::string>;

// Compares whole arguments, so "null" does not match a longer argument that merely contains it.
bool has(const Args& a, const std::string& v) {
  return std::find(a.begin(), a.end(), v) != a.end();
}

// The encoder answer is cached by ffmpeg's modification time and size, and
// every fake ffmpeg is the same executable: each gets a time of its own.
void stamp_unique(const fs::path& file) {
  // The counter is shared by the whole process. Each call moves the time on by at least a second
  // as long as the clock does not run backwards, so the stamps differ even where file times have
  // only whole seconds.
  static std::atomic<int> n{0};
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * 300) +
                                std::chrono::seconds(++n));
}

// Process group of a live process; none when it is gone or a zombie.
std::optional<int> live_group(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  // A process that has gone has no stat file, so the read fails and the answer is none.
  if (!std::getline(in, stat)) return std::nullopt;
  // The second field is the command name in parentheses and may itself contain spaces or a closing
  // parenthesis, so reading starts after the last one. From "123 (a b) S 1 120" this takes state
  // S, parent 1 and group 120.
  const auto close = stat.rfind(')');
  char state = 0;
  int ppid = 0, pgrp = 0;
  if (close == std::string::npos ||
      std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3 || state == 'Z')
    return std::nullopt;
  return pgrp;
}

// Runs whole jobs against a tools folder that each test picks. The usual path is make, then source
// to place a fixture, add to queue it and wait_status to follow it. The engine pointer is null
// until make has been called, so add and job must not come earlier.
class ConvertRun : public ::testing::Test {
 protected:
  // A run uses this fixture through its captured pointer, so the fixture has to stay until live is
  // back at 0. Shutdown comes first, because a run that is still busy would otherwise keep the
  // wait going. The pointer is null when a test was skipped before make.
  void TearDown() override {
    if (e) e->shutdown();
    EXPECT_TRUE(testsupport::wait_for([&] { return live.load() == 0; }, std::chrono::seconds(30)));
  }

  // With the default of 1, jobs run one after another; tests that need jobs side by side pass a
  // higher number.
  void make(const fs::path& tools, std::uint32_t max = 1) {
    engine::Settings s;
    s.downloadDir = sb.path("dl").string();
    s.maxConcurrent = max;
    e = engine::Engine::create(shell, tools, data, s, data / "settings.json");
    e->set_runner(runner());
  }

  // The runner of the program, counted so that no run outlives the test.
  engine::Engine::Runner runner() {
    auto inner = convert_run::with_conversions(engine::run_job);
    // The wrapped runner is copied into the lambda and outlives this call. The captured this
    // pointer keeps nothing alive, which is why TearDown waits.
    return [this, inner](std::shared_ptr<engine::Engine> en, Job j, engine::StopFlag stop) {
      ++live;
      inner(std::move(en), std::move(j), std::move(stop));
      // Lowered only after the inner runner has returned, so live at 0 also means that the run's
      // own cleanup is over. The checks on temporary folders rely on this.
      --live;
    };
  }

  // A copy of a fixture in a folder of this test, where results land.
  fs::path source(const fs::path& media, const std::string& name) {
    // After this report copy_file throws on the empty path, so the test does not go on with a file
    // that is not there.
    if (media.empty()) ADD_FAILURE() << "fixture missing";
    fs::create_directories(sb.path("src"));
    // All copies of a test share one folder. Two sources need different names, or the second
    // replaces the first.
    fs::path to = sb.path("src") / name;
    fs::copy_file(media, to, fs::copy_options::overwrite_existing);
    return to;
  }

  // The duration goes in as 0, so a run has to find the length of its source itself. A refused job
  // is reported and gives an empty id.
  std::string add(const fs::path& src, const std::string& preset,
                  std::optional<std::string> section = std::nullopt) {
    auto id = e->add_convert(src, preset, 0, std::nullopt, std::nullopt, std::move(section));
    EXPECT_TRUE(id.ok()) << id.error();
    return id.ok() ? *id : std::string();
  }

  Job job(const std::string& id) { return e->job(id).value_or(Job{}); }

  // Waits for exactly this status. A job that ends in another one is not noticed early and uses up
  // the full time, so callers print the job's error when the wait fails.
  bool wait_status(const std::string& id, Status want,
                   std::chrono::milliseconds d = std::chrono::seconds(60)) {
    return testsupport::wait_for(
        [&] {
          auto j = e->job(id);
          return j && j->status == want;
        },
        d);
  }

  // A tools folder with a fake ffmpeg and Debian's ffprobe.
  fs::path fake_tools(const std::string& script) {
    // The folder is the same for each call within a test. The real ffprobe reports the true
    // streams of the fixtures, while the script decides how the conversion goes.
    const fs::path bin = sb.path("fake");
    stamp_unique(testsupport::install_fake_tool(bin, "ffmpeg", script));
    if (!fs::exists(bin / "ffprobe")) fs::create_symlink("/usr/bin/ffprobe", bin / "ffprobe");
    return bin;
  }

  // Recorded ffmpeg runs that were conversions (not encoder tests).
  std::vector<Args> conversions(const fs::path& bin) {
    std::vector<Args> out;
    // An encoder test writes to ffmpeg's null output and so has "null" as an argument of its own,
    // which sets it apart from a conversion.
    for (auto& a : testsupport::fake_tool_runs(bin, "ffmpeg"))
      if (!has(a, "null")) out.push_back(a);
    return out;
  }

  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    std::ifstream in(data / "convert.log");
    // Drops the first word of each line so that only the message is compared. A line without a
    // space stays whole, because npos + 1 wraps around to 0. When there is no log file the list is
    // empty.
    for (std::string l; std::getline(in, l);)
      lines.push_back(l.substr(l.find(' ') + 1));
    return lines;
  }

  // Declared first and so destroyed last: the paths below are made from it, and the engine uses
  // them.
  testsupport::Sandbox sb;
  fs::path data = sb.path("data");
  std::shared_ptr<shell::RecordingShell> shell = std::make_shared<shell::RecordingShell>();
  std::shared_ptr<engine::Engine> e;
  // The number of runs in progress. Runs change it while the test thread reads it, hence the
  // atomic.
  std::atomic<int> live{0};
};

TEST_F(ConvertRun, EveryPresetConvertsWithDebiansFfmpeg) {
  const auto& m = convert_test::media();
  const fs::path tools = convert_test::real_tools_dir();
  // Up to four of the rows run at the same time, all writing their results into the same folder.
  make(tools, 4);
  struct Row {
    const char* preset;
    fs::path media;
    const char* name;
    // Codec names as convert::probe reports them for the result. An empty one means that the
    // stream must be absent: a GIF has no sound, and the cover picture of an MP3 does not count as
    // video.
    const char* video;
    const char* audio;
  };
  const Row rows[] = {
      {"mp4", m.h264_aac, "copy.mp4", "h264", "aac"},
      {"mp4_720", m.vp9_opus, "a.webm", "h264", "aac"},
      {"mp4_480", m.portrait, "portrait.mp4", "h264", "aac"},
      {"small16", m.h264_aac, "b.mp4", "h264", "aac"},
      {"small100", m.video_only, "silent.mp4", "h264", ""},
      {"gif", m.h264_aac, "c.mp4", "gif", ""},
      {"3gp", m.vp9_opus, "d.webm", "h263", "aac"},
      {"avi", m.h264_aac, "e.mp4", "mpeg4", "mp3"},
      {"mkv", m.vp9_opus, "f.webm", "vp9", "opus"},
      {"mp3_320", m.mp3_cover, "cover.mp3", "", "mp3"},
      {"mp3_192", m.audio_only, "g.m4a", "", "mp3"},
      {"mp3_128", m.h264_aac, "h.mp4", "", "mp3"},
      {"m4a", m.audio_only, "i.m4a", "", "aac"},
      {"wav", m.vp9_opus, "j.webm", "", "pcm_s16le"},
      {"flac", m.mp3_cover, "k.mp3", "", "flac"},
  };
  // A preset without a row stops the test here, so a newly added one cannot go unconverted.
  for (const convert::Preset& p : convert::presets())
    ASSERT_TRUE(std::any_of(std::begin(rows), std::end(rows),
                            [&](const Row& r) { return r.preset == p.key; }))
        << "no row for the preset " << p.key;
  std::vector<std::string> ids;
  for (const auto& r : rows)
    ids.push_back(add(source(r.media, r.name), r.preset));

  // Waits in the order of adding. A job that finished while an earlier one was awaited is seen as
  // done at once.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Row& r = rows[i];
    ASSERT_TRUE(wait_status(ids[i], Status::done, std::chrono::seconds(120)))
        << r.preset << ": " << job(ids[i]).error;
    Job j = job(ids[i]);
    EXPECT_EQ(fs::path(j.file).parent_path(), sb.path("src")) << r.preset;
    EXPECT_EQ(fs::path(j.file).filename(), j.fileName) << r.preset;
    EXPECT_EQ(j.progress, 100);
    EXPECT_GT(j.total, 0u);
    // The codecs are read back from the written file, since the record alone would not show what
    // ffmpeg produced.
    auto probe = convert::probe(tools, j.file);
    EXPECT_EQ(probe.video, r.video) << r.preset;
    EXPECT_EQ(probe.audio, r.audio) << r.preset;
  }
  // Every temporary folder went with its job.
  EXPECT_FALSE(fs::exists(sb.path("src/.zorv-temp")));
}

TEST_F(ConvertRun, LongSourceSplitsIntoPartsAndJoinsWithSound) {
  // With graphics hardware the ladder may begin at a GPU encoder, and the checks for libx264 below
  // would not hold.
  if (fs::exists("/dev/dri")) GTEST_SKIP() << "this machine has graphics hardware";
  // Debian's ffmpeg behind a wrapper that keeps each command line.
  const fs::path bin = sb.path("wrap");
  // Made before the first run, because mktemp does not create missing folders.
  fs::create_directories(bin / "argv");
  fs::create_symlink("/usr/bin/ffprobe", bin / "ffprobe");
  {
    // The stream lives in a block of its own, so the script is written out and closed before
    // anything tries to execute it.
    std::ofstream w(bin / "ffmpeg");
    // Parts run at the same time, so each run gets a file of its own with one argument per line.
    // Through exec the shell becomes ffmpeg and keeps its process id, so a signal to that process
    // reaches ffmpeg itself.
    w << "#!/bin/sh\nf=$(mktemp \"" << (bin / "argv").string() << "/run.XXXXXX\")\n"
      << "printf '%s\\n' \"$@\" > \"$f\"\nexec /usr/bin/ffmpeg \"$@\"\n";
  }
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  make(bin);

  const std::string id = add(source(convert_test::media().long25, "long.mp4"), "mp4_720");
  ASSERT_TRUE(wait_status(id, Status::done)) << job(id).error;

  std::vector<Args> runs;
  // A directory is listed in no fixed order, so the runs are told apart by their arguments below
  // and not by position.
  for (const auto& f : fs::directory_iterator(bin / "argv")) {
    Args a;
    std::ifstream in(f.path());
    for (std::string l; std::getline(in, l);)
      a.push_back(l);
    runs.push_back(a);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  // Counts the processors this process may use, which can be fewer than the machine has.
  const unsigned threads = static_cast<unsigned>(CPU_COUNT(&set));
  // One thread is raised to two parts, two threads give two, and eight give min(3, 8, 4) = 3.
  const std::size_t want_parts = std::min({3u, std::max(threads, 2u), 4u});

  std::size_t parts = 0, audio = 0, joins = 0, tests = 0;
  for (const auto& a : runs) {
    // Each run counts once, under the first mark that fits it.
    if (has(a, "null")) {
      ++tests;
    } else if (has(a, "concat")) {
      ++joins;
    } else if (has(a, "-progress")) {
      // The parts carry no sound (-an). It is encoded once over the whole length by a separate
      // run, so it has no seams where the parts meet.
      ++parts;
      // Without graphics hardware the ladder starts at the software encoder.
      EXPECT_TRUE(has(a, "libx264"));
      EXPECT_FALSE(has(a, "-vaapi_device"));
      EXPECT_TRUE(has(a, "-an"));
    } else if (a.back().ends_with("audio.m4a")) {
      ++audio;
    }
  }
  EXPECT_EQ(parts, want_parts);
  EXPECT_EQ(audio, 1u);
  EXPECT_EQ(joins, 1u);
  EXPECT_LE(tests, 2u);  // none when another test already asked this ffmpeg

  Job j = job(id);
  EXPECT_EQ(fs::path(j.file).filename(), "long (720p).mp4");
  auto probe = convert::probe(bin, j.file);
  EXPECT_EQ(probe.video, "h264");
  EXPECT_EQ(probe.audio, "aac");
  EXPECT_NEAR(probe.duration, 25, 0.5);
  // The stage named the parts while they ran.
  bool saw_parts = false;
  // The stage is only passing, so the recorded events are searched and not the finished job.
  for (const auto& ev : shell->events_named("job"))
    saw_parts = saw_parts || ev.payload.find("Converting in " + std::to_string(want_parts) +
                                             " parts") != std::string::npos;
  EXPECT_TRUE(saw_parts);
  EXPECT_FALSE(fs::exists(sb.path("src/.zorv-temp")));
}

// Split parts joined again hold every source frame once: a frame lost or
// repeated at a join would shift the picture against the sound.
TEST_F(ConvertRun, SplitConversionsKeepEveryFrame) {
  if (fs::exists("/dev/dri")) GTEST_SKIP() << "this machine has graphics hardware";
  // With -count_frames ffprobe decodes the stream and counts, instead of repeating a number stored
  // in the container. If ffprobe cannot start, the text is empty and matches none of the expected
  // counts.
  auto frames = [](const fs::path& file) {
    auto child =
        util::new_tool_command("/usr/bin/ffprobe")
            .args({"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                   "stream=nb_read_frames", "-of", "csv=p=0", file.string()})
            .set_stdout(util::Stdio::pipe)
            .start();
    if (!child) return std::string();
    // The pipe is emptied before the wait; a child blocked on a full pipe would never end.
    std::string out = util::read_to_end(child->stdout_pipe());
    (void)child->wait();
    return std::string(util::trim(out));
  };
  make(convert_test::real_tools_dir());
  const auto& m = convert_test::media();
  struct Case {
    fs::path media;
    const char* name;
    // Text, so that it compares directly with ffprobe's output. 625 frames in 25 s are 25 a
    // second. At 24000/1001 a second, 672 frames last 28.028 s, so a cut at a whole second
    // generally falls between two frames.
    const char* frames;
  } cases[] = {
      {m.ntsc2997, "ntsc.mp4", "780"},
      {m.film_webm, "film.webm", "672"},
      {m.long25, "long.mp4", "625"},
  };
  for (const auto& c : cases) {
    // The source is counted first, so a fixture with another length fails here and is not mistaken
    // for a lost frame.
    ASSERT_EQ(frames(c.media), c.frames) << c.name;
    const std::string id = add(source(c.media, c.name), "mp4_720");
    ASSERT_TRUE(wait_status(id, Status::done)) << c.name << ": " << job(id).error;
    bool split = false;
    for (const auto& ev : shell->events_named("job"))
      split = split || ev.payload.find("Converting in ") != std::string::npos;
    // An unsplit conversion would keep its frames too and prove nothing about the joins.
    EXPECT_TRUE(split) << c.name;
    EXPECT_EQ(frames(job(id).file), c.frames) << c.name;
    // Events left from this case would make split true for the next one.
    shell->clear();
  }
}

TEST_F(ConvertRun, FailingEncoderWalksEveryLevelThenFails) {
  // An encoder test succeeds for h264_vaapi and fails for other encoders, so the ladder starts at
  // level 0. A conversion prints two lines on stderr and fails, whatever its encoder.
  const fs::path bin = fake_tools(
      "when null\nwhen h264_vaapi\nexit 0\nend\nexit 1\nend\n"
      "err [h264 @ 0x5] first complaint\nerr Conversion failed!\nexit 1\n");
  make(bin);
  const std::string id = add(source(convert_test::media().vp9_opus, "clip.webm"), "mp4");
  ASSERT_TRUE(wait_status(id, Status::error));
  Job j = job(id);
  // The job shows the last line of stderr; the log further down has both lines, joined by a bar.
  EXPECT_EQ(j.error, "Conversion failed!");
  EXPECT_EQ(j.convLevel, 3);

  auto runs = conversions(bin);
  // One run for each level: GPU decoding and encoding, GPU encoding alone, libx264, and finally
  // mpeg4. The short source is not split, so no level needs more than one process.
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_TRUE(has(runs[0], "-hwaccel") && has(runs[0], "h264_vaapi"));
  EXPECT_TRUE(!has(runs[1], "-hwaccel") && has(runs[1], "h264_vaapi"));
  EXPECT_TRUE(has(runs[2], "libx264") && !has(runs[2], "-vaapi_device"));
  EXPECT_TRUE(has(runs[3], "mpeg4"));

  // A level is logged when another one follows it. Level 3 is the last, so its failure appears
  // only as the job's error.
  const std::vector<std::string> want = {
      "level 0 (vt) failed: [h264 @ 0x5] first complaint | Conversion failed!",
      "level 1 (vt) failed: [h264 @ 0x5] first complaint | Conversion failed!",
      "level 2 (vt) failed: [h264 @ 0x5] first complaint | Conversion failed!"};
  EXPECT_EQ(log_lines(), want);

  std::vector<std::string> stages;
  for (const auto& ev : shell->events_named("job")) {
    auto v = util::json::parse(ev.payload).value();
    std::string stage = v["stage"].get<std::string>();
    if (stage.starts_with("Retrying")) stages.push_back(stage);
    // While a job is unfinished its progress stays at 99 or below, through the retries as well.
    EXPECT_LE(v["progress"].get<double>(), 99.0);
  }
  const std::vector<std::string> retries = {"Retrying without GPU decoding\u2026",
                                            "Retrying with the software encoder\u2026",
                                            "Retrying with the basic encoder\u2026"};
  EXPECT_EQ(stages, retries);
  EXPECT_EQ(shell->notifications().back().first, "Download failed");
}

TEST_F(ConvertRun, CopiesAndAudioFailAtOnce) {
  const fs::path bin = fake_tools("when null\nexit 1\nend\nerr nope\nexit 1\n");
  make(bin);
  const auto& m = convert_test::media();
  // None of these encodes a picture: the streams are copied or only sound is written. Another
  // video encoder could not help, so there is no ladder to walk.
  const std::pair<const char*, fs::path> rows[] = {
      {"mkv", m.vp9_opus}, {"wav", m.audio_only}, {"mp4", m.h264_aac}};
  int n = 0;
  for (const auto& [preset, media] : rows) {
    // The ending .bin says nothing about the content, so the choice between copying and encoding
    // has to come from the probe.
    const std::string id = add(source(media, "s" + std::to_string(n++) + ".bin"), preset);
    ASSERT_TRUE(wait_status(id, Status::error)) << preset;
    EXPECT_EQ(job(id).error, "nope");
    EXPECT_EQ(job(id).convLevel, 0);
  }
  // One attempt for each row. As no level was retried, there is no log file either.
  EXPECT_EQ(conversions(bin).size(), 3u);
  EXPECT_FALSE(fs::exists(data / "convert.log"));
}

TEST_F(ConvertRun, EarlyFailures) {
  const auto& m = convert_test::media();
  // Any ffmpeg call fails without a message, so the error texts below come from the runner's own
  // checks.
  const fs::path bin = fake_tools("exit 1\n");
  make(bin);

  const std::string no_sound = add(source(m.video_only, "silent.mp4"), "wav");
  ASSERT_TRUE(wait_status(no_sound, Status::error));
  EXPECT_EQ(job(no_sound).error, "This file has no sound to convert.");

  const std::string no_picture = add(source(m.audio_only, "song.m4a"), "gif");
  ASSERT_TRUE(wait_status(no_picture, Status::error));
  EXPECT_EQ(job(no_picture).error,
            "This file has no video picture - pick an audio format instead.");

  // Records changed behind the engine's back: a stored preset that no longer
  // exists, a source gone since it was added.
  e->set_runner({});
  // Without a runner both jobs stay queued and can be changed before they start.
  const std::string unknown = add(source(m.audio_only, "u.m4a"), "wav");
  const std::string moved = add(source(m.audio_only, "moved.m4a"), "wav");
  // add_convert refuses an unknown format, so it has to be written into the stored record
  // directly. The job was just added, so find gives a valid index.
  engine::StateAccess::with_state(*e, [&](engine::State& s) {
    s.jobs.edit(static_cast<std::size_t>(s.jobs.find(unknown))).format = "ogg";
  });
  fs::remove(sb.path("src/moved.m4a"));
  e->set_runner(runner());
  // Both jobs were queued while there was no runner; this starts them now.
  e->schedule();
  ASSERT_TRUE(wait_status(unknown, Status::error));
  EXPECT_EQ(job(unknown).error, "Unknown format.");
  ASSERT_TRUE(wait_status(moved, Status::error));
  EXPECT_EQ(job(moved).error, "The original file was moved or deleted.");

  // No ffmpeg at all.
  fs::remove(bin / "ffmpeg");
  // Adding a job does not need ffmpeg. The failure comes when the run tries to start it, and the
  // text after the colon is the system's own.
  const std::string no_tool = add(source(m.audio_only, "t.m4a"), "wav");
  ASSERT_TRUE(wait_status(no_tool, Status::error));
  EXPECT_EQ(job(no_tool).error, "Could not start the converter: No such file or directory");
  // A run that fails early must still give up its place; with one job at a time, a leftover entry
  // would block the next.
  EXPECT_TRUE(
      engine::StateAccess::with_state(*e, [](engine::State& s) { return s.running.empty(); }));
}

TEST_F(ConvertRun, ProgressOnlyGrowsAndTheStageShowsTheSpeed) {
  // The source lasts about 2 s. The first report is 1.5 s, about 75 percent; N/A has no value, and
  // 0.5 s would be 25. ffmpeg gives out_time_ms in microseconds too, so the last one is 1 s, or
  // 50. None of the later reports may pull the progress back. The final line writes the output
  // file, without which there would be no result to move.
  const fs::path bin = fake_tools(
      "out out_time_us=1500000\nsleep 700\nout out_time_us=N/A\nout out_time_us=500000\n"
      "out out_time_ms=1000000\nsleep 700\nerr harmless\nfile {last} RIFF....\n");
  make(bin);
  const fs::path src = source(convert_test::media().audio_only, "tune.m4a");
  // A stored name that would lead out of the temporary folder is not used.
  e->set_runner({});
  const std::string id = add(src, "wav");
  // Done while the job waits without a runner, so the run sees only the changed name. It then
  // falls back to a name made from the source, tune.wav.
  engine::StateAccess::with_state(*e, [&](engine::State& s) {
    s.jobs.edit(static_cast<std::size_t>(s.jobs.find(id))).fileName = "../../escape.wav";
  });
  e->set_runner(runner());
  e->schedule();
  ASSERT_TRUE(wait_status(id, Status::done)) << job(id).error;
  EXPECT_EQ(fs::path(job(id).file).filename(), "tune.wav");
  EXPECT_FALSE(fs::exists(sb.path("escape.wav")));

  double last = 0;
  // saw_most needs one event near the first report: 1.5 of 2 s is 75 percent, and 1.5 of 2.04 s
  // about 73.5.
  bool saw_speed = false, saw_most = false;
  for (const auto& ev : shell->events_named("job")) {
    auto v = util::json::parse(ev.payload).value();
    if (v["id"].get<std::string>() != id) continue;
    const double p = v["progress"].get<double>();
    const std::string stage = v["stage"].get<std::string>();
    if (v["status"].get<std::string>() != "done") {
      EXPECT_LE(p, 99);
    }
    // Compared across all events of this job, whatever the stage, so a step backwards anywhere
    // fails.
    EXPECT_GE(p, last) << stage;
    last = p;
    // 1.5 of about 2 seconds.
    saw_most = saw_most || (p >= 70 && p <= 76);
    if (stage.starts_with("Converting \u00b7 ") && stage.ends_with("\u00d7 speed")) {
      saw_speed = true;
      // Once a speed is known the remaining time can be worked out, so the -1 for no estimate must
      // be gone.
      EXPECT_GE(v["eta"].get<std::int64_t>(), 0);
    }
  }
  EXPECT_TRUE(saw_most);
  EXPECT_TRUE(saw_speed);
}

TEST_F(ConvertRun, StopRequestsEndEveryProcessOfTheRun) {
  // Each conversion process puts a file named after its process id here and then sleeps, so
  // counting the files counts the processes that have started. Encoder tests exit before that line
  // and leave none.
  const fs::path pids = sb.path("pids");
  const fs::path bin =
      fake_tools("when null\nexit 1\nend\npidfile " + pids.string() + "/{pid}\nsleep 60000\n");
  make(bin);
  // The same source serves all three rounds, since none of them lives long enough to produce a
  // result.
  const fs::path src = source(convert_test::media().long25, "long.mp4");
  // Encoder "none" starts at level 1: the split that the machine allows,
  // plus the audio process.
  const std::size_t procs =
      convert_run::part_count(25, true, 1, convert_run::machine_threads()) + 1;

  // The three requests end the processes alike but leave different things behind: a pause keeps
  // the temporary folder, emptied, while cancel and remove delete it.
  enum Op { pause, cancel, remove };
  for (Op op : {pause, cancel, remove}) {
    // Files of the previous round would be counted as processes of this one.
    fs::remove_all(pids);
    fs::create_directories(pids);
    const std::string id = add(src, "mp4_720");
    // Generous: a loaded machine starts the parts slowly.
    ASSERT_TRUE(testsupport::wait_for(
        [&] {
          return fs::exists(pids) &&
                 static_cast<std::size_t>(std::distance(fs::directory_iterator(pids),
                                                        fs::directory_iterator())) == procs;
        },
        std::chrono::seconds(60)))
        << engine::status_name(job(id).status) << ": " << job(id).error;
    std::vector<int> started;
    for (const auto& f : fs::directory_iterator(pids))
      started.push_back(std::stoi(f.path().filename().string()));
    // The engine knows the run's process group, and every process is in it.
    const auto group = engine::StateAccess::with_state(
        *e, [&](engine::State& s) { return s.running.at(id).target->group(); });
    // A signal to the group reaches every member at once; a process outside it would live on after
    // the stop.
    for (int pid : started)
      EXPECT_EQ(live_group(pid), std::optional<int>(static_cast<int>(group)));
    // Taken before the stop, because a removed job has no record left from which to work out the
    // folder.
    const fs::path temp = engine::job_temp_dir(job(id)).value();
    ASSERT_TRUE(fs::exists(temp));

    if (op == pause) e->pause(id);
    if (op == cancel) e->cancel(id);
    if (op == remove) e->remove(id, false);
    EXPECT_TRUE(testsupport::wait_for([&] {
      return std::none_of(started.begin(), started.end(),
                          [](int pid) { return live_group(pid).has_value(); });
    }));
    // A removed job has no status to wait for, so the missing record and the event take its place.
    if (op == remove) {
      ASSERT_TRUE(testsupport::wait_for([&] { return !e->job(id); }));
      EXPECT_TRUE(shell->wait_for_event("job-removed", 1, 5000));
    } else {
      ASSERT_TRUE(wait_status(id, op == pause ? Status::paused : Status::canceled));
      Job j = job(id);
      // A stopped conversion keeps no partial progress. This holds for a pause as well, whose
      // folder is found empty below.
      EXPECT_EQ(j.progress, 0);
      EXPECT_EQ(j.downloaded, 0u);
      EXPECT_EQ(j.eta, -1);
      EXPECT_EQ(j.stage, "");
    }
    // The record changes first; the folder is dealt with as the run ends.
    ASSERT_TRUE(testsupport::wait_for([&] { return live.load() == 0; }));
    if (op == pause) {
      EXPECT_TRUE(fs::exists(temp) && fs::is_empty(temp));
    } else {
      EXPECT_FALSE(fs::exists(temp));
    }
  }
}

TEST_F(ConvertRun, NoFfmpegOutlivesTheEnginesShutdown) {
  const fs::path pids = sb.path("pids");
  const fs::path bin =
      fake_tools("when null\nexit 1\nend\npidfile " + pids.string() + "/{pid}\nsleep 60000\n");
  // With a single slot the second job would stay queued and its process would never show up in the
  // count.
  make(bin, 2);
  fs::create_directories(pids);
  const std::string a = add(source(convert_test::media().long25, "a.mp4"), "mp4_480");
  const std::string b = add(source(convert_test::media().audio_only, "b.m4a"), "wav");
  // The parts of the first job, plus its sound process and the one process of the second job.
  const std::size_t procs =
      convert_run::part_count(25, true, 1, convert_run::machine_threads()) + 2;
  // Every part's ffmpeg up; a sanitizer build on a loaded machine has taken
  // over 10 s to start them all.
  ASSERT_TRUE(testsupport::wait_for(
      [&] {
        return fs::exists(pids) &&
               static_cast<std::size_t>(
                   std::distance(fs::directory_iterator(pids), fs::directory_iterator())) == procs;
      },
      std::chrono::seconds(60)));
  std::vector<int> started;
  for (const auto& f : fs::directory_iterator(pids))
    started.push_back(std::stoi(f.path().filename().string()));

  // Called while both jobs are in mid-run. TearDown calls it again afterwards, so a second call
  // has to be harmless.
  e->shutdown();
  EXPECT_TRUE(testsupport::wait_for([&] {
    return std::none_of(started.begin(), started.end(),
                        [](int pid) { return live_group(pid).has_value(); });
  }));
  // The statuses are read only after both runs have returned, so nothing can change them in
  // between.
  ASSERT_TRUE(testsupport::wait_for([&] { return live.load() == 0; }));
  // A shutdown leaves running conversions paused, neither failed nor canceled.
  EXPECT_EQ(job(a).status, Status::paused);
  EXPECT_EQ(job(b).status, Status::paused);
}

}  // namespace
