/*
 * Checks how ffprobe's key=value text becomes a Probe, first from literal strings given to
 * parse_probe, then through probe, which runs the ffprobe of a tools folder. The parser tables
 * compare whole Probe values or chosen fields, so one row can pin several rules about which stream
 * a line belongs to. The later tests use real media for the values and a scripted ffprobe for the
 * exact command line. The last test covers an absent tool and an absent file, which both yield a
 * default Probe instead of an error.
 */
#include <gtest/gtest.h>

#include "convert/convert.h"
#include "media_fixtures.h"
#include "support/fake_tool.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using convert::Probe;

// Sets the five fields that the rows vary and leaves the others at the defaults of Probe. The
// texts compared against its result therefore carry no frame rate, start or bit rate lines.
Probe make(double duration, std::uint32_t w, std::uint32_t h, std::string video,
           std::string audio) {
  Probe p;
  p.duration = duration;
  p.width = w;
  p.height = h;
  p.video = std::move(video);
  p.audio = std::move(audio);
  return p;
}

// In ffprobe's flat output nothing marks the end of a stream: codec_name opens one, and the lines
// after it belong to it. In the cover art row mjpeg and png are passed over together with their
// sizes, so the result is vp9 at 640x360.
TEST(ParseProbe, Table) {
  struct Case {
    const char* name;
    std::string out;
    // A 0 or an empty string stands for a value that was absent or refused. In the row with bad
    // sizes, width=-5 is refused and +640 taken; for the height, " 360", 99999999999 and "480x"
    // are refused before 480 is taken.
    Probe want;
  } cases[] = {
      {"plain",
       "codec_name=h264\ncodec_type=video\nwidth=1920\nheight=1080\ncodec_name=aac\n"
       "codec_type=audio\nduration=12.5\n",
       make(12.5, 1920, 1080, "h264", "aac")},
      {"cover art first, real video later",
       "codec_name=mjpeg\ncodec_type=video\nwidth=600\nheight=600\ncodec_name=png\n"
       "codec_type=video\nwidth=1\nheight=1\ncodec_name=vp9\ncodec_type=video\nwidth=640\n"
       "height=360\n",
       make(0, 640, 360, "vp9", "")},
      {"only cover art",
       "codec_name=mp3\ncodec_type=audio\ncodec_name=png\ncodec_type=video\nwidth=64\n"
       "height=64\nduration=2.037551\n",
       make(2.037551, 0, 0, "", "mp3")},
      {"audio stream's size lines and a second video do not count",
       "codec_name=opus\ncodec_type=audio\nwidth=5\nheight=6\ncodec_name=h264\ncodec_type=video\n"
       "codec_name=hevc\ncodec_type=video\nwidth=7\nheight=8\ncodec_name=aac\ncodec_type=audio\n",
       make(0, 0, 0, "h264", "opus")},
      {"N/A duration", "duration=N/A\n", make(0, 0, 0, "", "")},
      {"later duration wins, CRLF", "duration=3\r\nduration=4.25\r\n", make(4.25, 0, 0, "", "")},
      {"bad then good size",
       "codec_name=h264\ncodec_type=video\nwidth=-5\nwidth=+640\nheight= 360\nheight=99999999999\n"
       "height=480x\nheight=480\n",
       make(0, 640, 480, "h264", "")},
      {"non-finite and odd durations", "duration=inf\n", make(0, 0, 0, "", "")},
      {"nan duration", "duration=nan\n", make(0, 0, 0, "", "")},
      {"signed duration", "duration=+7.5\n", make(7.5, 0, 0, "", "")},
      {"keys are exact, lines without = skipped",
       " codec_name=h264\ncodec_type =video\n[STREAM]\ncodec_name=h264\ncodec_type=video",
       make(0, 0, 0, "h264", "")},
      {"a carriage return without a line feed stays in the value",
       "codec_name=aac\ncodec_type=audio\r", make(0, 0, 0, "", "")},
      {"invalid UTF-8 replaced", "codec_name=h\xFFx\ncodec_type=audio\n",
       make(0, 0, 0, "", "h\xEF\xBF\xBDx")},
      {"unknown stream types ignored",
       "codec_name=mov_text\ncodec_type=subtitle\ncodec_name=bin_data\ncodec_type=data\n",
       make(0, 0, 0, "", "")},
      {"empty", "", Probe{}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(convert::parse_probe(c.out), c.want) << c.name;

  // The frame rate and start of the chosen video stream; the container's
  // start comes last.
  struct Timing {
    const char* name;
    std::string out;
    // A fraction is divided out, so 24000/1001 gives about 23.976. A zero denominator, as in 30/0,
    // gives 0.
    double rate;
    // The stream's start less the container's, in seconds: 0.007 - (-0.007) = 0.014. An N/A start
    // leaves it at 0.
    double video_start;
  } timings[] = {
      {"video after the container",
       "codec_name=opus\ncodec_type=audio\nr_frame_rate=0/0\nstart_time=-0.007000\n"
       "codec_name=vp9\ncodec_type=video\nwidth=160\nheight=90\nr_frame_rate=24000/1001\n"
       "start_time=0.007000\nstart_time=-0.007000\nduration=28.043\n",
       24000.0 / 1001, 0.014},
      {"video stream last, container at 0",
       "codec_name=h264\ncodec_type=video\nr_frame_rate=25/1\nstart_time=0.000000\n"
       "start_time=0.000000\nduration=25\n",
       25, 0},
      {"unreadable values",
       "codec_name=h264\ncodec_type=video\nr_frame_rate=30/0\nstart_time=N/A\n", 0, 0},
      {"a cover's rate does not count",
       "codec_name=png\ncodec_type=video\nr_frame_rate=90000/1\nstart_time=0\n", 0, 0},
  };
  for (const auto& t : timings) {
    const Probe p = convert::parse_probe(t.out);
    EXPECT_DOUBLE_EQ(p.frame_rate, t.rate) << t.name;
    // The difference of two parsed decimals can miss the expected value by a rounding error, hence
    // a tolerance instead of equality.
    EXPECT_NEAR(p.video_start, t.video_start, 1e-9) << t.name;
  }

  // Bit rates: the chosen video stream's, and the container's (last).
  struct Rates {
    const char* name;
    std::string out;
    // In thousands of bits per second, cut off and not rounded: 830999 gives 830. Zero means
    // unknown, as for N/A, -5 and 1e6. When the video stream comes last and its own rate is N/A,
    // the 450000 that follows still goes to the total and not to the video.
    std::uint32_t video, total;
  } rates[] = {
      {"audio first, both known",
       "codec_name=aac\ncodec_type=audio\nbit_rate=128000\ncodec_name=h264\ncodec_type=video\n"
       "bit_rate=700123\ncodec_name=mjpeg\ncodec_type=video\nbit_rate=9\nbit_rate=830999\n",
       700, 830},
      {"stream rate N/A, video stream last",
       "codec_name=vp9\ncodec_type=video\nbit_rate=N/A\nduration=2\nbit_rate=450000\n", 0, 450},
      {"no video", "codec_name=mp3\ncodec_type=audio\nbit_rate=192000\nbit_rate=193000\n", 0, 193},
      {"bad numbers", "codec_name=h264\ncodec_type=video\nbit_rate=-5\nbit_rate=1e6\n", 0, 0},
  };
  for (const auto& r : rates) {
    const Probe p = convert::parse_probe(r.out);
    EXPECT_EQ(p.video_kbps, r.video) << r.name;
    EXPECT_EQ(p.total_kbps, r.total) << r.name;
  }
}

// The same rules against real ffprobe output. The picture in mp3_cover counts as no video, so its
// size stays 0 by 0.
TEST(ProbeFile, RealFixtures) {
  const auto& m = convert_test::media();
  struct Case {
    fs::path file;
    std::string video, audio;
    std::uint32_t w, h;
    double duration;
  } cases[] = {
      {m.h264_aac, "h264", "aac", 320, 240, 2}, {m.vp9_opus, "vp9", "opus", 320, 240, 2},
      {m.mp3_cover, "", "mp3", 0, 0, 2},        {m.audio_only, "", "aac", 0, 0, 2},
      {m.video_only, "h264", "", 320, 240, 2},  {m.portrait, "h264", "aac", 180, 320, 2},
      {m.long25, "h264", "aac", 160, 90, 25},
  };
  for (const auto& c : cases) {
    // An empty path means that the fixture is not there; probing it would only compare default
    // values.
    ASSERT_FALSE(c.file.empty()) << "fixture missing";
    const Probe p = convert::probe(convert_test::real_tools_dir(), c.file);
    EXPECT_EQ(p.video, c.video) << c.file;
    EXPECT_EQ(p.audio, c.audio) << c.file;
    EXPECT_EQ(p.width, c.w) << c.file;
    EXPECT_EQ(p.height, c.h) << c.file;
    // Encoded media seldom lasts a whole number of seconds, so a tenth of a second either way is
    // accepted.
    EXPECT_NEAR(p.duration, c.duration, 0.1) << c.file;
    EXPECT_GT(p.total_kbps, 0u) << c.file;
  }
  const Probe film = convert::probe(convert_test::real_tools_dir(), m.film_webm);
  // The rate must be the exact quotient; a rounded 23.98 here or 29.97 below would fail.
  EXPECT_DOUBLE_EQ(film.frame_rate, 24000.0 / 1001);
  EXPECT_NEAR(film.video_start, 0.014, 1e-6);
  const Probe ntsc = convert::probe(convert_test::real_tools_dir(), m.ntsc2997);
  EXPECT_DOUBLE_EQ(ntsc.frame_rate, 30000.0 / 1001);
  EXPECT_EQ(ntsc.video_start, 0);
}

TEST(ProbeFile, CommandLineAndExitStatusIgnored) {
  testsupport::Sandbox box;
  const fs::path tools = box.path("bin");
  // The script prints usable lines, complains on stderr and exits with 1. It does not look at its
  // arguments, so the media path below need not exist.
  testsupport::install_fake_tool(tools, "ffprobe",
                                 "out codec_name=h264\nout codec_type=video\nout width=10\n"
                                 "out height=20\nerr something broke\nexit 1\n");
  const Probe p = convert::probe(tools, "/media/a clip.mkv");
  EXPECT_EQ(p, make(0, 10, 20, "h264", ""));

  // A relative name that looks like an option reaches ffprobe as a path.
  convert::probe(tools, "-i.mp4");
  const auto runs = testsupport::fake_tool_runs(tools, "ffprobe");
  ASSERT_EQ(runs.size(), 2u);
  // The arguments before the file name. With nw=1 ffprobe leaves out the section wrappers but
  // keeps the keys, which gives the plain key=value lines that parse_probe reads.
  const std::vector<std::string> head = {
      "-v",
      "error",
      "-show_entries",
      "format=duration,start_time,bit_rate:stream=codec_type,codec_name,width,height,"
      "r_frame_rate,start_time,bit_rate",
      "-of",
      "default=nw=1"};
  auto with = [&](std::string path) {
    auto v = head;
    v.push_back(std::move(path));
    return v;
  };
  // The space stays inside one argument, since the path is passed on as a single string.
  EXPECT_EQ(runs[0], with("/media/a clip.mkv"));
  EXPECT_EQ(runs[1], with("./-i.mp4"));
}

TEST(ProbeFile, MissingProbeOrFileGivesTheDefault) {
  testsupport::Sandbox box;
  // Nothing is installed in bin, so there is no ffprobe to start. The next line has the real tool
  // but no file; the two cases give equal results.
  EXPECT_EQ(convert::probe(box.path("bin"), box.write("a.mp4", "not media")), Probe{});
  EXPECT_EQ(convert::probe(convert_test::real_tools_dir(), box.path("nothing.mp4")), Probe{});
}

}  // namespace
