/*
 * Feeds single output lines of a download run to apply_line and checks what they leave in a
 * RunProgress and which LineAnswer comes back. A RunProgress gathers state over a whole run, so
 * the order of the lines matters: the format line sets the part count and expected total, progress
 * lines add to the bytes of finished parts, and post-processor lines move the status on to
 * processing. Later tests cover malformed lines, stage wording, error texts and the number
 * helpers. Each test starts from a fresh RunProgress, and table tests that need independent cases
 * create one per case.
 */
#include "engine/progress.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using engine::apply_line;
using engine::Job;
using engine::LineAnswer;
using engine::RunProgress;
using engine::RunStatus;

// The kind selects the download wording, such as "Downloading audio" for audio jobs, and the
// format appears in the ExtractAudio stage.
Job job_of(std::string kind, std::string format = "mp4") {
  Job j;
  j.kind = std::move(kind);
  j.format = std::move(format);
  return j;
}

// One RunProgress passes through the whole table, so each row's expectation depends on the rows
// above it; reordering or removing a row changes the later ones. In this run the answer is
// immediate for the title and when the status changes, as from none to running at the first
// progress line.
TEST(ProgressLines, TwoStreamDownloadLineByLine) {
  const Job job = job_of("video");
  RunProgress p;
  struct Step {
    std::string line;
    LineAnswer answer;
    std::string stage;
    RunStatus status;
    double progress;
  };
  // Percentages are measured against the 52428800 bytes from the format line, not the current
  // stream's size: 1048576 gives 2, the finished first stream of 41943040 gives 80, and 1048576
  // more from the second gives 82. Post-processing leaves that figure at 82.
  const Step steps[] = {
      {"[youtube] Extracting URL: https://www.youtube.com/watch?v=x", LineAnswer::update,
       "Reading the video\u2026", RunStatus::none, 0},
      {R"([kqztitle] "My clip")", LineAnswer::immediate, "Reading the video\u2026", RunStatus::none,
       0},
      {R"([kqzthumb] "https://i.ytimg.com/vi/x/hq.jpg")", LineAnswer::none,
       "Reading the video\u2026", RunStatus::none, 0},
      {R"([kqzsite] "Youtube"|212)", LineAnswer::none, "Reading the video\u2026", RunStatus::none,
       0},
      {R"([kqzfmt] "137+140"|52428800)", LineAnswer::update, "Connecting\u2026", RunStatus::none,
       0},
      {"[kqz] downloading|1048576|41943040|NA|2097152.0|19", LineAnswer::immediate,
       "Video stream \u00b7 1/2", RunStatus::running, 2.0},
      {"[youtube] x: Downloading m3u8 information", LineAnswer::none, "Video stream \u00b7 1/2",
       RunStatus::running, 2.0},
      {"[kqz] finished|41943040|41943040|NA|NA|NA", LineAnswer::update, "Video stream \u00b7 1/2",
       RunStatus::running, 80.0},
      {"[kqz] downloading|1048576|10485760|NA|1048576.0|9", LineAnswer::update,
       "Audio stream \u00b7 2/2", RunStatus::running, 82.0},
      {"[kqzpp] started|Merger", LineAnswer::immediate, "Merging video + audio",
       RunStatus::processing, 82.0},
      {"[kqzpp] finished|Merger", LineAnswer::none, "Merging video + audio", RunStatus::processing,
       82.0},
      {"[kqzpp] started|MoveFiles", LineAnswer::update, "Finishing", RunStatus::processing, 82.0},
      {R"([kqzfile] "/d/.zorv-temp/1/My clip.mp4")", LineAnswer::none, "Finishing",
       RunStatus::processing, 82.0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.line);
    EXPECT_EQ(apply_line(p, job, s.line), s.answer);
    EXPECT_EQ(p.stage, s.stage);
    EXPECT_EQ(p.status, s.status);
    EXPECT_DOUBLE_EQ(p.progress, s.progress);
  }
  EXPECT_EQ(p.title, "My clip");
  EXPECT_EQ(p.thumbnail, "https://i.ytimg.com/vi/x/hq.jpg");
  EXPECT_EQ(p.site, "Youtube");
  EXPECT_DOUBLE_EQ(p.duration, 212);
  EXPECT_EQ(p.parts, 2u);
  EXPECT_EQ(p.finished_parts, 1u);
  // The last progress line reported a speed and 9 seconds left; the start of post-processing
  // resets both to their unknown values, 0 and -1.
  EXPECT_EQ(p.speed, 0);
  EXPECT_EQ(p.eta, -1);
  EXPECT_EQ(p.file, "/d/.zorv-temp/1/My clip.mp4");
  // Bytes of the finished stream plus those of the stream still in progress.
  EXPECT_EQ(p.downloaded(), 41943040u + 1048576u);
  EXPECT_EQ(p.total(), 52428800u);
  EXPECT_EQ(p.last_lines.size(), 1u);  // the m3u8 line after the first progress
  EXPECT_FALSE(p.error);
}

// With "NA" as the expected size the total has to be built from the streams seen so far, so it
// grows when another one starts.
TEST(ProgressLines, StreamsWithoutExpectedTotalKeepGrowing) {
  const Job job = job_of("video");
  RunProgress p;
  apply_line(p, job, R"([kqzfmt] "137+140"|"NA")");
  EXPECT_EQ(p.expected_total, 0u);
  // The fields after the state are downloaded bytes, exact total, estimated total, speed and
  // seconds left. Here 50 of 100 gives 50 percent, and the NA fields leave speed and eta unknown.
  EXPECT_EQ(apply_line(p, job, "[kqz] downloading|50|100|NA|NA|NA"), LineAnswer::immediate);
  EXPECT_EQ(p.eta, -1);
  EXPECT_EQ(p.speed, 0);
  EXPECT_DOUBLE_EQ(p.progress, 50);
  apply_line(p, job, "[kqz] finished|100|100|NA|NA|NA");
  // Nothing announced the second stream: the first looked like all of it.
  EXPECT_DOUBLE_EQ(p.progress, 99.5);
  // The exact total is NA, so the estimate of 40 is used: 100 finished plus 40 makes 140. The true
  // share is now 110 of 140, about 79 percent, but the shown progress holds at 99.5 instead of
  // falling back.
  apply_line(p, job, "[kqz] downloading|10|NA|40|NA|3");
  EXPECT_EQ(p.stage, "Audio stream \u00b7 2/2");
  EXPECT_EQ(p.total(), 140u);
  EXPECT_DOUBLE_EQ(p.progress, 99.5);
  // A later stream with no size at all: the finished bytes alone.
  apply_line(p, job, "[kqz] finished|40|40|NA|NA|NA");
  apply_line(p, job, "[kqz] downloading|5|NA|NA|NA|NA");
  EXPECT_DOUBLE_EQ(p.progress, 99.5);
  EXPECT_EQ(p.stage, "Audio stream \u00b7 2/2");  // k never passes n
}

TEST(ProgressLines, FirstStreamWithoutSizesLeavesProgressAlone) {
  const Job job = job_of("video");
  RunProgress p;
  apply_line(p, job, R"([kqzfmt] "18"|"NA")");
  apply_line(p, job, "[kqz] downloading|500|NA|NA|NA|NA");
  EXPECT_EQ(p.stage, "Downloading");
  EXPECT_EQ(p.progress, 0);
  // A second format line supplies the missing total, so the same 500 bytes now count as 500 of
  // 1000.
  apply_line(p, job, R"([kqzfmt] "18"|1000)");
  EXPECT_EQ(p.stage, "Downloading");  // status known: no "Connecting…" again
  apply_line(p, job, "[kqz] downloading|500|NA|NA|NA|NA");
  EXPECT_DOUBLE_EQ(p.progress, 50);
  // Never goes down.
  apply_line(p, job, "[kqz] downloading|100|NA|NA|NA|NA");
  EXPECT_DOUBLE_EQ(p.progress, 50);
}

TEST(ProgressLines, TaggedOneOffs) {
  const Job job = job_of("video");
  RunProgress p;
  // "NA" stands for a missing value: the line is still recognised and answered, but the title
  // stays empty.
  EXPECT_EQ(apply_line(p, job, R"([kqztitle] "NA")"), LineAnswer::immediate);
  EXPECT_EQ(p.title, "");
  apply_line(p, job, R"([kqzsite] "NA"|"NA")");
  EXPECT_EQ(p.site, "");
  EXPECT_EQ(p.duration, 0);
  apply_line(p, job, R"([kqzsite] "Vimeo"|12.5)");
  EXPECT_EQ(p.site, "Vimeo");
  EXPECT_EQ(p.duration, 12.5);
  // A site line replaces both values, so a missing duration clears the earlier 12.5 instead of
  // keeping it.
  apply_line(p, job, R"([kqzsite] "Other"|"NA")");
  EXPECT_EQ(p.duration, 0);
  apply_line(p, job, R"([kqzthumb] "NA")");
  // A thumbnail address with the ftp scheme is refused, leaving the field empty.
  apply_line(p, job, R"([kqzthumb] "ftp://x/y.jpg")");
  EXPECT_EQ(p.thumbnail, "");
  EXPECT_EQ(apply_line(p, job, "[kqz] downloading|1|2|3|4"), LineAnswer::none);  // 5 fields
  EXPECT_EQ(p.status, RunStatus::none);
  EXPECT_TRUE(p.last_lines.empty());
}

TEST(ProgressLines, SiteTextIsReadOnlyInItsQuotedForm) {
  const Job job = job_of("video");
  RunProgress p;
  // Escapes come back as the site's text, line breaks and tags included.
  apply_line(p, job, R"([kqztitle] "Clip\n[kqzfile] ../../keep.txt \"\u00e9\ud83d\udca9")");
  EXPECT_EQ(p.title, "Clip\n[kqzfile] ../../keep.txt \"\u00e9\U0001F4A9");
  // The bar inside the quotes belongs to the format id and does not split the field; the plus sign
  // gives two parts.
  apply_line(p, job, R"([kqzfmt] "a|b+c"|2048)");
  EXPECT_EQ(p.parts, 2u);
  EXPECT_EQ(p.expected_total, 2048u);
  apply_line(p, job, R"([kqzfile] "/d/t/x \"y\".mp4")");
  EXPECT_EQ(p.files, std::vector<std::string>{"/d/t/x \"y\".mp4"});

  // The unquoted form, as a line break in a title printed raw would make
  // it, is not a line of the protocol.
  RunProgress q;
  // Besides missing quotes, the list covers text after the closing quote, a second string, an
  // unclosed string and an unknown escape. Each must leave the state untouched, since a
  // half-accepted line could set a file path or part count.
  for (const char* forged :
       {"[kqzfile] ../../keep.txt", "[kqzfmt] 1+2+3+4+5|999999999", "[kqztitle] Clip",
        "[kqzthumb] https://e.com/t.jpg", "[kqzsite] Youtube|212", R"([kqzfile] "a" "b")",
        R"([kqztitle] "open)", R"([kqzfmt] "1"999)", R"([kqztitle] "bad \q escape")"})
    EXPECT_EQ(apply_line(q, job, forged), LineAnswer::none) << forged;
  EXPECT_FALSE(q.file);
  EXPECT_EQ(q.parts, 0u);
  EXPECT_EQ(q.title, "");
  EXPECT_EQ(q.thumbnail, "");
  EXPECT_EQ(q.site, "");
}

TEST(ProgressLines, PostProcessorStages) {
  struct Case {
    std::string name;
    std::string format;
    std::string stage;
  };
  // Names match by case, so "merger" falls through to the generic text that repeats the name, as
  // any unlisted name here does.
  const Case cases[] = {
      {"Merger", "mp4", "Merging video + audio"},
      {"Metadata", "mp4", "Writing tags"},
      {"MoveFiles", "mp4", "Finishing"},
      {"ExtractAudio", "mp3", "Converting to MP3"},
      {"ExtractAudio", "best", "Converting to BEST"},
      {"VideoRemuxer", "mp4", "Converting container"},
      {"EmbedSubtitle", "mp4", "Adding subtitles"},
      {"EmbedThumbnail", "mp4", "Adding cover art"},
      {"FixupM4a", "mp4", "Fixing file"},
      {"FixupM3u8", "mp4", "Fixing file"},
      {"FixupDuration", "mp4", "Fixing file"},
      {"FixupStretched", "mp4", "Fixing file"},
      {"FixupTimestamp", "mp4", "Fixing file"},
      {"FixupDuplicateMoov", "mp4", "Fixing file"},
      {"SponsorBlock", "mp4", "Processing (SponsorBlock)"},
      {"merger", "mp4", "Processing (merger)"},
  };
  for (const auto& c : cases) {
    RunProgress p;
    // Nonzero values are set first so that the reset checked below can be seen.
    p.speed = 5;
    p.eta = 3;
    EXPECT_EQ(apply_line(p, job_of("audio", c.format), "[kqzpp] started|" + c.name),
              LineAnswer::immediate);
    EXPECT_EQ(p.stage, c.stage);
    EXPECT_EQ(p.status, RunStatus::processing);
    EXPECT_EQ(p.speed, 0);
    EXPECT_EQ(p.eta, -1);
  }
}

TEST(ProgressLines, AudioJobsAndBackFromProcessing) {
  RunProgress p;
  const Job job = job_of("audio", "mp3");
  apply_line(p, job, R"([kqzfmt] "251"|"NA")");
  EXPECT_EQ(apply_line(p, job, "[kqz] downloading|1|10|NA|NA|NA"), LineAnswer::immediate);
  EXPECT_EQ(p.stage, "Downloading audio");
  apply_line(p, job, "[kqzpp] started|FixupM4a");
  // A further download part after post-processing changes the status back.
  EXPECT_EQ(apply_line(p, job, "[kqz] downloading|2|10|NA|NA|NA"), LineAnswer::immediate);
  EXPECT_EQ(p.status, RunStatus::running);
}

TEST(ProgressLines, ErrorsAndLastLines) {
  const Job job = job_of("video");
  RunProgress p;
  apply_line(p, job, "ERROR: [generic] Unsupported URL: x");
  apply_line(p, job, "ERROR:ERROR: second one ");
  // Repeated ERROR: prefixes and outer spaces are stripped, and a later error replaces an earlier
  // one.
  EXPECT_EQ(p.error, "second one");
  apply_line(p, job,
             "05/01 12:00:00 [ERROR] CUID#7 - Download aborted. errorCode=3 Resource not found");
  EXPECT_EQ(p.error, "aria2c: 3 Resource not found");
  EXPECT_EQ(p.last_lines.size(), 3u);
  for (int i = 0; i < 25; ++i)
    apply_line(p, job, "line " + std::to_string(i));
  ASSERT_EQ(p.last_lines.size(), 20u);
  EXPECT_EQ(p.last_lines.front(), "line 5");
  EXPECT_EQ(p.last_lines.back(), "line 24");
  apply_line(p, job, "x errorCode=22 aria2c exited with code 22");
  EXPECT_EQ(p.error, "aria2c: 22 aria2c exited with code 22");
}

TEST(ProgressLines, ExtractionLinesOnlyBeforeAnyStage) {
  const Job job = job_of("video");
  struct Case {
    std::string line;
    bool reading;
  };
  // A match needs a leading bracketed tag other than info or download, and a space after the colon
  // that precedes "Downloading".
  const Case cases[] = {
      {"[youtube] abc: Downloading webpage", true},
      {"[generic] Extracting URL: http://x", true},
      {"[info] abc: Downloading 1 format(s): 18", false},
      {"[download] Destination: x", false},
      {"youtube: Downloading webpage", false},
      {"[youtube] abc:Downloading webpage", false},
  };
  for (const auto& c : cases) {
    // A new state per case keeps the stage empty, without which an extraction line would have no
    // effect.
    RunProgress p;
    apply_line(p, job, c.line);
    EXPECT_EQ(p.stage == "Reading the video\u2026", c.reading) << c.line;
  }
}

// Parsing trims spaces and demands a finite, non-negative number with nothing left over. The
// conversions drop the fraction, 12.9 becoming 12, and clamp values too large for the integer type
// to its maximum.
TEST(ProgressNumbers, ParseAndConvert) {
  using engine::parse_number;
  EXPECT_EQ(parse_number("12"), 12.0);
  EXPECT_EQ(parse_number(" 2097152.0 "), 2097152.0);
  EXPECT_EQ(parse_number("1e3"), 1000.0);
  EXPECT_EQ(parse_number("-0"), 0.0);
  EXPECT_FALSE(parse_number("NA"));
  EXPECT_FALSE(parse_number("-1"));
  EXPECT_FALSE(parse_number("inf"));
  EXPECT_FALSE(parse_number("nan"));
  EXPECT_FALSE(parse_number("1,5"));
  EXPECT_FALSE(parse_number(""));
  EXPECT_FALSE(parse_number("12abc"));
  EXPECT_EQ(engine::to_bytes(12.9), 12u);
  EXPECT_EQ(engine::to_bytes(1e30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(engine::to_seconds(19.99), 19);
  EXPECT_EQ(engine::to_seconds(1e30), std::numeric_limits<std::int64_t>::max());
}

}  // namespace
