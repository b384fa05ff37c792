// Adding conversion jobs to the engine.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/engine.h"
#include "shell/recording_shell.h"
#include "support/sandbox.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
using engine::Job;
using engine::Status;

// An engine in a sandbox with a recording shell and a fixed clock. Nothing is converted here, so
// the clip only has to exist: add_convert accepts plain text under the name clip.mov.
class AddConvert : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::Settings s;
    s.downloadDir = sb.path("dl").string();
    // No runner: added jobs stay queued.
    e = engine::Engine::create(shell, sb.path("bin"), data, s, data / "settings.json",
                               [] { return std::int64_t{1'700'000'000'123}; });
    clip = sb.write("media/clip.mov", "not really a movie");
  }

  // A refusal is reported as a test failure and then gives a default Job, so the caller can go on
  // comparing fields without reading a missing id.
  Job added(const util::Result<std::string>& id) {
    EXPECT_TRUE(id.ok()) << id.error();
    return e->job(id.ok() ? *id : "").value_or(Job{});
  }

  // Members are initialised in this order, and data needs sb. Destruction runs backwards, so the
  // fixture lets go of its engine before the sandbox.
  testsupport::Sandbox sb;
  fs::path data = sb.path("data");
  std::shared_ptr<shell::RecordingShell> shell = std::make_shared<shell::RecordingShell>();
  std::shared_ptr<engine::Engine> e;
  fs::path clip;
};

TEST_F(AddConvert, FillsTheRecordSendsSavesAndQueues) {
  auto id = e->add_convert(clip, "mp4", 42.5, std::nullopt, "https://img.example/t.jpg");
  Job j = added(id);
  EXPECT_EQ(j.url, clip.string());
  EXPECT_EQ(j.sourceFile, clip.string());
  // No title was given, so the name of the result is used.
  EXPECT_EQ(j.title, "clip.mp4");
  EXPECT_EQ(j.thumbnail, "https://img.example/t.jpg");
  EXPECT_EQ(j.site, "Converter");
  EXPECT_EQ(j.kind, "convert");
  EXPECT_EQ(j.quality, "");
  EXPECT_EQ(j.format, "mp4");
  // The result goes next to its source and not into downloadDir, which is dl.
  EXPECT_EQ(j.dir, sb.path("media").string());
  EXPECT_EQ(j.duration, 42.5);
  EXPECT_EQ(j.fileName, "clip.mp4");
  EXPECT_EQ(j.section, "");
  // Comes from the clock passed in SetUp, so it can be compared exactly.
  EXPECT_EQ(j.created, 1'700'000'000'123);
  EXPECT_EQ(j.status, Status::queued);
  EXPECT_EQ(j.eta, -1);
  EXPECT_EQ(j.convLevel, 0);
  EXPECT_FALSE(j.autoDir);

  auto events = shell->events_named("job");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, engine::job_to_json(j));
  // The file is read on the next line, so a pending save has to be written first.
  e->flush_jobs();
  EXPECT_EQ(testsupport::read_all(data / "jobs.json"), engine::jobs_to_json({j}));

  // Appended after the jobs already there.
  auto second = e->add_convert(clip, "mp3_192", 0, "  My song ", std::nullopt);
  Job k = added(second);
  EXPECT_EQ(e->jobs().back().id, k.id);
  // A given title is kept with its spaces and has no influence on the file name.
  EXPECT_EQ(k.title, "  My song ");
  EXPECT_EQ(k.fileName, "clip (192k).mp3");
  EXPECT_EQ(k.thumbnail, "");
  EXPECT_NE(k.id, j.id);
  // A blank title is no title.
  EXPECT_EQ(added(e->add_convert(clip, "wav", 0, " \t")).title, "clip.wav");
  // Stored floats stay finite.
  EXPECT_EQ(added(e->add_convert(clip, "wav", std::nan(""))).duration, 0);
}

// The name shows whole seconds while the record keeps the fraction: 1.25 becomes 0m01s and 1.250,
// and 3700 becomes 1h01m40s. A reversed or unreadable range is no refusal; the job is added
// without a section.
TEST_F(AddConvert, SectionLabelsTheNameAndIsStoredWithThreeDecimals) {
  struct Row {
    std::optional<std::string> section;
    std::string name;
    std::string stored;
  };
  const Row rows[] = {
      {"65-150", "clip (1m05s-2m30s).mp4", "65.000-150.000"},
      {"1.25-3700", "clip (0m01s-1h01m40s).mp4", "1.250-3700.000"},
      {std::nullopt, "clip.mp4", ""},
      {"150-65", "clip.mp4", ""},
      {"abc", "clip.mp4", ""},
  };
  for (const auto& r : rows) {
    Job j = added(e->add_convert(clip, "mp4", 0, std::nullopt, std::nullopt, r.section));
    EXPECT_EQ(j.fileName, r.name) << r.section.value_or("(none)");
    EXPECT_EQ(j.title, r.name);
    EXPECT_EQ(j.section, r.stored);
  }
}

TEST_F(AddConvert, RefusalsAddNothing) {
  // Both arguments are bad here, which shows that the format is checked before the file. Preset
  // names are case-sensitive, so MP4 is unknown.
  EXPECT_EQ(e->add_convert(sb.path("gone.mov"), "MP4", 0).error(), "Unknown format.");
  EXPECT_EQ(e->add_convert(clip, "webm", 0).error(), "Unknown format.");
  EXPECT_EQ(e->add_convert(sb.path("gone.mov"), "mp4", 0).error(),
            "The file was moved or deleted.");
  // A folder exists but is not a file, and gets the same answer as a missing one.
  EXPECT_EQ(e->add_convert(sb.path("media"), "mp4", 0).error(), "The file was moved or deleted.");
  // A link to a file is followed; a dangling one is refused.
  fs::create_symlink(clip, sb.path("media/link.mov"));
  fs::create_symlink(sb.path("nowhere"), sb.path("media/dangling.mov"));
  EXPECT_EQ(e->add_convert(sb.path("media/dangling.mov"), "mp4", 0).error(),
            "The file was moved or deleted.");
  EXPECT_TRUE(e->jobs().empty());
  EXPECT_TRUE(shell->events_named("job").empty());
  // Comes last because it succeeds: the job it adds would upset the two checks for emptiness
  // above.
  EXPECT_TRUE(e->add_convert(sb.path("media/link.mov"), "mp4", 0).ok());
}

}  // namespace
