// Command lines, trimming, levels and parts of the conversion run, without
// starting anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "convert/run/convert_run.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using convert_run::Plan;
using convert_run::Span;
using Args = std::vector<std::string>;

// Looks a preset up in the program's own table and hands back a reference into it. The key must be
// one the table holds, because the pointer is dereferenced without a check.
const convert::Preset& P(std::string_view key) {
  return *convert::preset(key);
}

// The value after the first `opt`, or "(none)".
std::string after(const Args& a, const std::string& opt) {
  auto it = std::find(a.begin(), a.end(), opt);
  // An option in last place has no value, so it counts as absent; reading past it would run off
  // the end of the vector.
  if (it == a.end() || it + 1 == a.end()) return "(none)";
  return *(it + 1);
}

// Compares whole arguments and makes no difference between an option and a value that happens to
// read the same.
bool has(const Args& a, const std::string& v) {
  return std::find(a.begin(), a.end(), v) != a.end();
}

// A span is a start, a length, and two flags: the first asks for a seek to the start, the second
// for a limit on the length. The command tests below show the flags turning into -ss and -t.
TEST(Span, TrimmingTable) {
  struct Row {
    const char* preset;
    double duration;
    const char* section;
    Span want;
  };
  // "10-100" on 60 seconds is clipped to the end of the source: 60 - 10 = 50 seconds from 10.
  // "0-60" covers the whole source, so neither flag is set. A GIF source of 10.04 seconds counts
  // as ten and needs no limit, while one of 30 is cut to 10 with the second flag alone.
  const Row rows[] = {
      // Sections on a 60-second source.
      {"mp4", 60, "5-30", {5, 25, true, true}},
      {"mp4", 60, "0-30", {0, 30, false, true}},
      {"mp4", 60, "0-60", {0, 60, false, false}},
      {"mp4", 60, "10-100", {10, 50, true, true}},
      {"mp4", 60, "70-80", {0, 60, false, false}},  // starts past the end: whole file
      {"mp4", 60, "30-10", {0, 60, false, false}},  // not a section
      {"mp4", 60, "", {0, 60, false, false}},
      // Unknown duration: the section's own end bounds it.
      {"mp4", 0, "5-30", {5, 25, true, true}},
      {"mp4", 0, "0-30", {0, 30, false, true}},
      {"mp4", 0, "", {0, 0, false, false}},
      // GIFs take at most ten seconds.
      {"gif", 30, "", {0, 10, false, true}},
      {"gif", 9, "", {0, 9, false, false}},
      {"gif", 10.04, "", {0, 10, false, false}},
      {"gif", 0, "", {0, 10, false, false}},
      {"gif", 30, "12-16", {12, 4, true, true}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(convert_run::span_of(P(r.preset), r.duration, r.section), r.want)
        << r.preset << " " << r.duration << " " << r.section;
  }
}

// The encoder sets the lowest level that may be used and 3 is the highest: "vt" starts at 0,
// "none" at 1 and "vtsw" at 2.
TEST(Level, FromStoredLevelAndEncoder) {
  struct Row {
    std::uint8_t stored;
    const char* encoder;
    std::uint8_t want;
  };
  // A stored level is raised to the encoder's lowest (0 with "vtsw" gives 2) and lowered to 3 when
  // it is out of range, as 9 and 200 are. Levels between the two pass unchanged.
  const Row rows[] = {{0, "vt", 0},   {1, "vt", 1},   {2, "vt", 2},   {3, "vt", 3},
                      {9, "vt", 3},   {0, "vtsw", 2}, {1, "vtsw", 2}, {3, "vtsw", 3},
                      {0, "none", 1}, {1, "none", 1}, {2, "none", 2}, {200, "none", 3}};
  for (const auto& r : rows)
    EXPECT_EQ(convert_run::choose_level(r.stored, r.encoder), r.want)
        << int(r.stored) << " " << r.encoder;
}

// Splitting needs H.264 output and at least 20 seconds; anything else stays in one part.
TEST(Parts, Table) {
  struct Row {
    double length;
    bool h264;
    std::uint8_t level;
    unsigned threads;
    unsigned want;
  };
  // Level 0 gives 2 parts whatever the thread count, 1 or 16. At the other levels length and
  // threads both limit the number: 20 seconds on 8 threads gives 2, 600 seconds on 3 threads gives
  // 3, and a single thread still gives 2. The ceiling is 4. The 1e300 row matters because
  // converting a double that large to an integer is undefined, so the ceiling has to be applied
  // before any conversion.
  const Row rows[] = {{19.9, true, 1, 8, 1}, {20, true, 1, 8, 2},   {20, false, 1, 8, 1},
                      {25, true, 0, 1, 2},   {600, true, 0, 16, 2}, {25, true, 1, 4, 3},
                      {25, true, 1, 2, 2},   {25, true, 1, 1, 2},   {600, true, 1, 8, 4},
                      {600, true, 3, 3, 3},  {1e300, true, 2, 8, 4}};
  for (const auto& r : rows)
    EXPECT_EQ(convert_run::part_count(r.length, r.h264, r.level, r.threads), r.want)
        << r.length << " level " << int(r.level) << " threads " << r.threads;
  // The machine's own count is meant to serve as the thread argument above, so it may not be zero.
  EXPECT_GE(convert_run::machine_threads(), 1u);
}

// Builds plans by hand, so a test picks encoder, level, span and parts directly and depends on
// none of the choosing functions tested above.
class Commands : public ::testing::Test {
 protected:
  Plan plan(std::string_view preset, convert::Probe probe, std::string encoder, std::uint8_t level,
            Span span, unsigned parts) {
    Plan p;
    // The plan holds a pointer, not a copy, so the preset must outlive it; those from the table
    // do.
    p.preset = &P(preset);
    p.probe = std::move(probe);
    p.encoder = std::move(encoder);
    p.level = level;
    p.span = span;
    p.parts = parts;
    // The space in the name shows that a path travels as one argument, with no quoting added.
    p.source = "/media/in clip.mov";
    p.temp = "/dl/.zorv-temp/abc";
    // The same output name is used for each preset, which is why the GIF and audio rows below also
    // end in out.mp4.
    p.output = p.temp / "out.mp4";
    return p;
  }
  // Keeps the order of the commands, so index i is part i and a separate audio command comes last.
  // Program names and part numbers are dropped.
  std::vector<Args> args_of(const Plan& p) {
    std::vector<Args> out;
    for (const auto& c : convert_run::build_commands(tools, p))
      out.push_back(c.command.arguments());
    return out;
  }
  fs::path tools = "/t";
  // Opus audio keeps the "mp4" preset from simply copying the streams, as it does for H.264 with
  // AAC, so these plans really encode. The frame rate is left unset, which makes split parts cut
  // by time.
  convert::Probe h264_opus{30, 1920, 1080, "h264", "opus"};
};

// The whole command line is compared because order matters to ffmpeg: -ss and -t before -i apply
// to reading the source, and the options after it apply to the output.
TEST_F(Commands, SingleFileH264ReencodeInOrder) {
  auto p = plan("mp4_720", h264_opus, "vtsw", 2, {5, 25, true, true}, 1);
  auto cmds = convert_run::build_commands(tools, p);
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].command.program(), "/t/ffmpeg");
  // A lone command still counts as part 0; only the separate audio command has no part number.
  EXPECT_EQ(cmds[0].part, std::optional<std::size_t>(0));
  const Args want = {"-hide_banner",
                     "-nostdin",
                     "-y",
                     "-loglevel",
                     "error",
                     "-ss",
                     "5.000",
                     "-t",
                     "25.000",
                     "-i",
                     "/media/in clip.mov",
                     "-map",
                     "0:v:0",
                     "-map",
                     "0:a:0?",
                     "-vf",
                     "scale=-2:720:flags=fast_bilinear",
                     "-c:v",
                     "libx264",
                     "-b:v",
                     "2500k",
                     "-pix_fmt",
                     "yuv420p",
                     "-c:a",
                     "aac",
                     "-b:a",
                     "128k",
                     "-movflags",
                     "+faststart",
                     "-progress",
                     "pipe:1",
                     "-nostats",
                     "/dl/.zorv-temp/abc/out.mp4"};
  EXPECT_EQ(cmds[0].command.arguments(), want);
}

TEST_F(Commands, HardwareArgumentsStandBeforeTheInput) {
  // One part and two parts are both tried, since each video process has to open the hardware for
  // itself.
  for (unsigned parts : {1u, 2u}) {
    auto p = plan("mp4", h264_opus, "vt", 0, {0, 30, false, false}, parts);
    for (const auto& a : args_of(p)) {
      if (!has(a, "-progress")) continue;  // the audio process has none
      // A missing option yields the index one past the end, which can't be below that of -i. The
      // two comparisons therefore also prove that the options are present.
      auto input = std::find(a.begin(), a.end(), "-i") - a.begin();
      auto dev = std::find(a.begin(), a.end(), "-vaapi_device") - a.begin();
      auto hw = std::find(a.begin(), a.end(), "-hwaccel") - a.begin();
      EXPECT_LT(dev, input);
      EXPECT_LT(hw, input);
      EXPECT_EQ(after(a, "-c:v"), "h264_vaapi");
    }
  }
}

TEST_F(Commands, PresetArgumentTable) {
  // At 640x360 this source is smaller than the 720 preset asks for, so its row expects no scaling;
  // the 480 row uses a 1080-line source to get one.
  convert::Probe vp9{30, 640, 360, "vp9", "opus"};
  convert::Probe aac{30, 0, 0, "", "aac"};
  struct Row {
    const char* preset;
    convert::Probe probe;
    Args preset_args;
  };
  // Each row lists only what lies between the input and the progress options. "m4a" appears twice
  // because AAC is copied while Opus is encoded. For the 30-second source "small16" gets 3744k
  // video and 96k audio, together 3840k or 14.4 MB. Its -maxrate is 1.1 times the video rate,
  // rounded down (4118k), and -bufsize is twice the rate (7488k). "small100" has the same ratios
  // at 8000k.
  const Row rows[] = {
      {"mp4",
       {30, 640, 360, "h264", "aac"},
       {"-map", "0:v:0", "-map", "0:a?", "-c", "copy", "-movflags", "+faststart"}},
      {"gif",
       {30, 1920, 1080, "h264", "aac"},
       {"-map", "0:v:0", "-an", "-vf",
        "fps=12,scale=480:-2:flags=lanczos,split[a][b];[a]palettegen=stats_mode=diff[p];[b][p]"
        "paletteuse=dither=bayer:bayer_scale=4",
        "-loop", "0", "-f", "gif"}},
      {"3gp",
       vp9,
       {"-map",
        "0:v:0",
        "-map",
        "0:a:0?",
        "-vf",
        "fps=15,scale=176:144:force_original_aspect_ratio=decrease:flags=fast_bilinear,"
        "pad=176:144:(ow-iw)/2:(oh-ih)/2,setsar=1",
        "-c:v",
        "h263",
        "-b:v",
        "200k",
        "-c:a",
        "aac",
        "-ac",
        "1",
        "-ar",
        "22050",
        "-b:a",
        "32k",
        "-f",
        "3gp"}},
      {"avi",
       vp9,
       {"-map", "0:v:0", "-map", "0:a:0?", "-c:v", "mpeg4", "-vtag", "xvid", "-q:v", "4", "-c:a",
        "libmp3lame", "-b:a", "192k"}},
      {"mkv", vp9, {"-map", "0", "-c", "copy"}},
      {"mp3_320", aac, {"-vn", "-map", "0:a:0", "-c:a", "libmp3lame", "-b:a", "320k"}},
      {"mp3_192", aac, {"-vn", "-map", "0:a:0", "-c:a", "libmp3lame", "-b:a", "192k"}},
      {"mp3_128", aac, {"-vn", "-map", "0:a:0", "-c:a", "libmp3lame", "-b:a", "128k"}},
      {"m4a", aac, {"-vn", "-map", "0:a:0", "-c:a", "copy"}},
      {"m4a", vp9, {"-vn", "-map", "0:a:0", "-c:a", "aac", "-b:a", "192k"}},
      {"wav", aac, {"-vn", "-map", "0:a:0", "-c:a", "pcm_s16le"}},
      {"flac", aac, {"-vn", "-map", "0:a:0", "-c:a", "flac"}},
      {"mp4_720",
       vp9,
       {"-map", "0:v:0", "-map", "0:a:0?", "-c:v", "libx264", "-b:v", "2500k", "-pix_fmt",
        "yuv420p", "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart"}},
      {"mp4_480",
       {30, 1920, 1080, "h264", "aac"},
       {"-map", "0:v:0", "-map", "0:a:0?", "-vf", "scale=-2:480:flags=fast_bilinear", "-c:v",
        "libx264", "-b:v", "1200k", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k",
        "-movflags", "+faststart"}},
      {"small16", vp9, {"-map",     "0:v:0", "-map",     "0:a:0?",    "-c:v",
                        "libx264",  "-b:v",  "3744k",    "-pix_fmt",  "yuv420p",
                        "-maxrate", "4118k", "-bufsize", "7488k",     "-c:a",
                        "aac",      "-b:a",  "96k",      "-movflags", "+faststart"}},
      {"small100", vp9, {"-map",     "0:v:0", "-map",     "0:a:0?",    "-c:v",
                         "libx264",  "-b:v",  "8000k",    "-pix_fmt",  "yuv420p",
                         "-maxrate", "8800k", "-bufsize", "16000k",    "-c:a",
                         "aac",      "-b:a",  "128k",     "-movflags", "+faststart"}},
  };
  // Every preset of the table has its own row: a new one cannot go untested.
  for (const convert::Preset& p : convert::presets())
    EXPECT_TRUE(std::any_of(std::begin(rows), std::end(rows),
                            [&](const Row& r) { return r.preset == p.key; }))
        << "no row for the preset " << p.key;
  for (const auto& r : rows) {
    // Both span flags are off, so no -ss or -t gets between the fixed opening and the input.
    auto all = args_of(plan(r.preset, r.probe, "none", 1, {0, 30, false, false}, 1));
    ASSERT_EQ(all.size(), 1u);
    const Args& a = all[0];
    Args want = {"-hide_banner", "-nostdin",          "-y", "-loglevel", "error",
                 "-i",           "/media/in clip.mov"};
    want.insert(want.end(), r.preset_args.begin(), r.preset_args.end());
    want.insert(want.end(), {"-progress", "pipe:1", "-nostats", "/dl/.zorv-temp/abc/out.mp4"});
    EXPECT_EQ(a, want) << r.preset;
  }
  // A narrow source keeps its own width.
  auto gif = args_of(plan("gif", {30, 320, 240, "h264", ""}, "none", 1, {0, 10, false, true}, 1));
  // The first 22 characters end just after the width, enough to tell 320 from the 480 that the
  // 1920-wide source gets in the table.
  EXPECT_EQ(after(gif[0], "-vf").substr(0, 22), "fps=12,scale=320:-2:fl");
  // Only the second flag is set here, and it alone produces the limit.
  EXPECT_EQ(after(gif[0], "-t"), "10.000");
}

TEST_F(Commands, PresetWithoutArgumentsOfItsOwnIsRefused) {
  // Not in the table: a preset added there without its arguments.
  const convert::Preset ogg{"ogg", "ogg", "", true};
  Plan p = plan("flac", {30, 0, 0, "", "aac"}, "none", 1, {0, 30, false, false}, 1);
  // Set afterwards because plan() can only find presets in the table. The local object lives until
  // the end of the test, so the pointer stays valid.
  p.preset = &ogg;
  EXPECT_THROW(convert_run::build_commands(tools, p), std::invalid_argument);
}

TEST_F(Commands, SplitPartsAudioAndJoin) {
  // A 30-second source in 2 parts without a section.
  auto p = plan("mp4", h264_opus, "none", 1, {0, 30, false, false}, 2);
  auto cmds = convert_run::build_commands(tools, p);
  // Two video parts and one audio command, which encodes the sound in one piece so that it has no
  // seams where the parts meet.
  ASSERT_EQ(cmds.size(), 3u);
  const Args& p0 = cmds[0].command.arguments();
  const Args& p1 = cmds[1].command.arguments();
  const Args& au = cmds[2].command.arguments();
  EXPECT_EQ(after(p0, "-ss"), "0.000");
  EXPECT_EQ(after(p0, "-t"), "15.000");
  EXPECT_EQ(after(p1, "-ss"), "15.000");
  // Without a section the last part runs to the end of the source, so a duration probed slightly
  // short can't cost the final frames.
  EXPECT_FALSE(has(p1, "-t"));
  EXPECT_EQ(p0.back(), "/dl/.zorv-temp/abc/part0.mp4");
  EXPECT_EQ(p1.back(), "/dl/.zorv-temp/abc/part1.mp4");
  EXPECT_TRUE(has(p0, "-an"));
  EXPECT_EQ(after(p0, "-c:v"), "libx264");
  EXPECT_EQ(cmds[0].part, std::optional<std::size_t>(0));
  EXPECT_EQ(cmds[1].part, std::optional<std::size_t>(1));

  EXPECT_EQ(cmds[2].part, std::nullopt);
  // The map "0:a:0" has no question mark, so ffmpeg would fail on a source without sound. That is
  // why a silent source must get no audio command at all.
  const Args audio = {"-hide_banner",
                      "-nostdin",
                      "-y",
                      "-loglevel",
                      "error",
                      "-i",
                      "/media/in clip.mov",
                      "-map",
                      "0:a:0",
                      "-vn",
                      "-c:a",
                      "aac",
                      "-b:a",
                      "192k",
                      "/dl/.zorv-temp/abc/audio.m4a"};
  EXPECT_EQ(au, audio);

  // With a section the last part and the audio are cut as well.
  auto cut = args_of(plan("mp4", h264_opus, "none", 1, {10, 50, true, true}, 3));
  ASSERT_EQ(cut.size(), 4u);
  // 50 seconds in 3 parts is 16.667 each, so the third starts at 10 + 2 x 16.667 = 43.333 and ends
  // at 60.
  EXPECT_EQ(after(cut[2], "-ss"), "43.333");
  EXPECT_EQ(after(cut[2], "-t"), "16.667");
  EXPECT_EQ(after(cut[3], "-ss"), "10.000");
  EXPECT_EQ(after(cut[3], "-t"), "50.000");

  // With the frame rate known, parts are cut at frames: each seeks a quarter
  // frame before its first frame and takes the frames up to the next part's.
  convert::Probe timed = h264_opus;
  timed.frame_rate = 25;
  // Frames now lie at 0.04 + n/25 seconds. Frame 249 is at 10.000 and frame 499 at 20.000; a
  // quarter frame is 0.01, hence the seeks to 9.990 and 19.990, with 499 - 249 = 250 frames in the
  // first part.
  timed.video_start = 0.04;
  auto framed = args_of(plan("mp4", timed, "none", 1, {10, 20, true, true}, 2));
  ASSERT_EQ(framed.size(), 3u);
  EXPECT_EQ(after(framed[0], "-ss"), "9.990");
  EXPECT_EQ(after(framed[0], "-frames:v"), "250");
  EXPECT_EQ(after(framed[1], "-ss"), "19.990");
  EXPECT_EQ(after(framed[1], "-frames:v"), "250");
  // The frame count replaces the time limit; the audio has no video frames to count and keeps its
  // -t.
  EXPECT_FALSE(has(framed[0], "-t") || has(framed[1], "-t"));
  EXPECT_EQ(after(framed[2], "-t"), "20.000");

  // No audio command for a silent source.
  auto silent = args_of(plan("mp4", {30, 320, 240, "vp9", ""}, "none", 1, {0, 30}, 2));
  EXPECT_EQ(silent.size(), 2u);

  // The parts are joined by copying, without another encode. "-safe 0" is needed because the
  // concat reader otherwise refuses absolute paths such as those in the list.
  const Args join = {"-hide_banner",
                     "-nostdin",
                     "-y",
                     "-loglevel",
                     "error",
                     "-f",
                     "concat",
                     "-safe",
                     "0",
                     "-i",
                     "/dl/.zorv-temp/abc/parts.txt",
                     "-i",
                     "/dl/.zorv-temp/abc/audio.m4a",
                     "-map",
                     "0:v:0",
                     "-map",
                     "1:a:0",
                     "-c",
                     "copy",
                     "-movflags",
                     "+faststart",
                     "/dl/.zorv-temp/abc/out.mp4"};
  EXPECT_EQ(convert_run::join_command(tools, p, true).arguments(), join);
  Args no_audio = join;
  // Elements 11 to 16 are the second input and both -map pairs. With one input left there is
  // nothing to choose between, so no mapping is expected.
  no_audio.erase(no_audio.begin() + 11, no_audio.begin() + 17);
  EXPECT_EQ(convert_run::join_command(tools, p, false).arguments(), no_audio);
}

TEST_F(Commands, RelativePathsStartingWithDashAreNotOptions) {
  auto p = plan("wav", {3, 0, 0, "", "aac"}, "none", 1, {0, 3}, 1);
  p.source = "-i";
  p.temp = "-t";
  p.output = "-t/-out.wav";
  auto a = args_of(p)[0];
  // The source itself is called "-i", so this would read "-i" if the path went in unchanged. Only
  // a leading dash matters: the one in "-out.wav" further down the output path stays as it is.
  EXPECT_EQ(after(a, "-i"), "./-i");
  EXPECT_EQ(a.back(), "./-t/-out.wav");
}

TEST(StageText, BaseByPartsAndEncoder) {
  Plan p;
  p.preset = convert::preset("mp4");
  p.probe = {30, 640, 360, "vp9", "opus"};
  p.encoder = "vt";
  p.level = 1;
  p.parts = 2;
  EXPECT_EQ(convert_run::stage_base(p), "Converting in 2 parts on the graphics hardware");
  // Level 2 encodes in software even with "vt", so the hardware is no longer mentioned.
  p.level = 2;
  EXPECT_EQ(convert_run::stage_base(p), "Converting in 2 parts");
  p.parts = 1;
  // Level 0 would allow the hardware, so the plain text that follows comes from the GIF preset,
  // which has no H.264 to encode.
  p.level = 0;
  p.preset = convert::preset("gif");
  EXPECT_EQ(convert_run::stage_base(p), "Converting");
}

TEST(ConcatList, QuotesAndSlashes) {
  // A quote can't be escaped inside single quotes in the list, so the text is closed, an escaped
  // quote added and the text opened again: it's becomes it'\''s. The backslash in the name turns
  // into a slash.
  EXPECT_EQ(convert_run::concat_list({"/a/part0.mp4", "/b/it's\\x/part1.mp4"}),
            "file '/a/part0.mp4'\nfile '/b/it'\\''s/x/part1.mp4'\n");
  // The byte ff is not valid UTF-8 and comes out as the replacement character, whose three bytes
  // are ef bf bd.
  EXPECT_EQ(convert_run::concat_list({std::string("/a\xff/p.mp4")}),
            "file '/a\xef\xbf\xbd/p.mp4'\n");
}

TEST(ConversionError, Table) {
  convert::Probe h264{10, 320, 240, "h264", "aac"};
  // The last line that isn't blank is taken, as ffmpeg's closing line usually says most; spaces
  // and tabs alone count as blank. The chosen line is returned untrimmed, as " x " shows.
  EXPECT_EQ(convert_run::conversion_error({"a", "Broken pipe", "  ", ""}, h264), "Broken pipe");
  EXPECT_EQ(convert_run::conversion_error({" x "}, h264), " x ");
  EXPECT_EQ(convert_run::conversion_error({}, h264), "The conversion failed.");
  EXPECT_EQ(convert_run::conversion_error({" ", "\t"}, h264), "The conversion failed.");
  // For an AV1 source the advice takes the place of ffmpeg's own line.
  convert::Probe av1{10, 320, 240, "av1", "opus"};
  EXPECT_EQ(convert_run::conversion_error({"Broken pipe"}, av1),
            "This video is AV1, and this computer can't decode AV1. Download it again with "
            "\"Prefer H.264\" on (Settings), then convert.");
}

TEST(ConvertLog, AppendsAndStartsAfreshPastTheLimit) {
  testsupport::Sandbox sb;
  const fs::path data = sb.root();
  convert_run::convert_log(data, "level 0 (vt) failed: a | b");
  convert_run::convert_log(data, "level 1 (vt) failed: c");
  std::string text = sb.read("convert.log");
  // Each line is "<seconds> <text>"; the two writes may fall in different seconds.
  std::istringstream lines(text);
  std::vector<long long> stamps;
  std::vector<std::string> rest;
  for (std::string line; std::getline(lines, line);) {
    // Only the first space separates the stamp, since the text has spaces of its own.
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    stamps.push_back(std::stoll(line.substr(0, space)));
    rest.push_back(line.substr(space + 1));
  }
  EXPECT_EQ(rest,
            (std::vector<std::string>{"level 0 (vt) failed: a | b", "level 1 (vt) failed: c"}));
  // Stops here on a wrong count, because the checks below index both stamps.
  ASSERT_EQ(stamps.size(), 2u);
  EXPECT_NEAR(static_cast<double>(stamps[0]), static_cast<double>(convert_run::now_secs()), 5);
  EXPECT_LE(stamps[0], stamps[1]);
  EXPECT_LE(stamps[1] - stamps[0], 5);
  // getline accepts a last line without its newline, so this is checked apart; without it the next
  // entry would run on in the same line.
  EXPECT_EQ(text.back(), '\n');

  // Exactly at the limit it grows; past it the new line starts the file.
  sb.write("convert.log", std::string(65'536, 'x'));
  convert_run::convert_log(data, "kept");
  // A larger file proves that the line was added to the old content and did not replace it.
  EXPECT_GT(fs::file_size(data / "convert.log"), 65'536u);
  convert_run::convert_log(data, "fresh");
  text = sb.read("convert.log");
  // The first space must follow the new stamp directly. Had the old content stayed, it would come
  // before "kept" and the comparison would fail.
  EXPECT_EQ(text.substr(text.find(' ')), " fresh\n");

  // An unwritable place is ignored.
  convert_run::convert_log(data / "missing" / "folder", "lost");
}

}  // namespace
