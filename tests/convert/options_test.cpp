/*
 * Checks the functions that turn a preset and a probed source into an output name, a size budget
 * and ffmpeg arguments. No process is started: sources are Probe values filled in by hand, and
 * argument lists are mostly compared whole, so their order counts too. The level is a ladder of
 * fallbacks. With encoder "vt", level 0 may use the hardware for decoding and encoding, level 1
 * for encoding alone, level 2 uses libx264 and level 3 mpeg4.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "convert/convert.h"

namespace {

using convert::Probe;
using convert::sv;
using Args = std::vector<std::string>;

const convert::Preset& P(std::string_view key) {
  const convert::Preset* p = convert::preset(key);
  // EXPECT and not ASSERT, as gtest's ASSERT macros return without a value and so need a void
  // function.
  EXPECT_NE(p, nullptr) << key;
  return *p;
}

Probe video(std::string codec, std::uint32_t height, double duration = 60,
            std::string audio = "aac") {
  Probe p;
  p.duration = duration;
  // Integer arithmetic for a 16:9 picture: 1080 gives 1920, 360 gives 640, and an unknown height
  // of 0 gives a width of 0.
  p.width = height * 16 / 9;
  p.height = height;
  p.video = std::move(codec);
  p.audio = std::move(audio);
  return p;
}

TEST(Presets, TableAndCaseSensitiveLookup) {
  ASSERT_EQ(convert::presets().size(), 15u);
  EXPECT_EQ(convert::presets().front().key, "mp4");
  // Comparing addresses shows that the lookup returns an entry of the table itself and not a copy.
  EXPECT_EQ(convert::preset("mp4"), &convert::presets().front());
  EXPECT_EQ(convert::preset("MP4"), nullptr);
  EXPECT_EQ(convert::preset(""), nullptr);
  // "mp3" is merely the start of keys such as mp3_320, so the lookup has to match the whole key.
  EXPECT_EQ(convert::preset("mp3"), nullptr);

  int audio = 0;
  for (const auto& p : convert::presets())
    audio += p.audio_only;
  EXPECT_EQ(audio, 6);
  EXPECT_EQ(P("small100").suffix, " (100 MB)");
  EXPECT_EQ(P("flac").ext, "flac");
  EXPECT_TRUE(P("wav").audio_only);
  EXPECT_FALSE(P("mkv").audio_only);
}

TEST(OutputName, Table) {
  struct Case {
    // " (converted)" appears where the result would otherwise carry the source's own name,
    // compared without regard to case: clip.MP4 would become clip.mp4. A preset's own suffix is
    // used when the extension stays the same, and neither is needed when it changes. Just the last
    // extension is cut, and a path without a usable name gives "converted".
    std::string source, preset, name;
  } cases[] = {
      {"/v/clip.MP4", "mp4", "clip (converted).mp4"},
      {"/v/clip.MP4", "mp4_720", "clip (720p).mp4"},
      {"/v/clip.mov", "mp4", "clip.mp4"},
      {"/m/song.mp3", "m4a", "song.m4a"},
      {"/m/song.mp3", "mp3_320", "song (converted).mp3"},
      {"/m/song.mp3", "mp3_192", "song (192k).mp3"},
      {"/m/song", "mp3_320", "song.mp3"},  // no extension: the preset's suffix
      {"/m/archive.tar.gz", "gif", "archive.tar.gif"},
      {"/", "mp4", "converted.mp4"},
      {"", "wav", "converted.wav"},
      {"/v/..", "mkv", "converted.mkv"},
      {"/v/a:b|c?.avi", "mp4_480", "a_b_c_ (480p).mp4"},
      {"/v/x\xFFy.webm", "mp4", "x\xEF\xBF\xBDy.mp4"},
  };
  // In the last two rows the characters ':', '|' and '?' turn into underscores, and the byte FF,
  // which is not valid UTF-8, turns into the three bytes of U+FFFD.
  for (const auto& c : cases)
    EXPECT_EQ(convert::output_name(c.source, P(c.preset)), c.name) << c.source << " " << c.preset;

  // A long name keeps its suffix and extension, within 200 characters and
  // 255 bytes.
  const std::string ascii(250, 'a');
  // 189 letters, 7 characters of suffix and 4 of extension make exactly 200.
  EXPECT_EQ(convert::output_name("/x/" + ascii + ".mov", P("mp4_720")),
            std::string(189, 'a') + " (720p).mp4");
  std::string accents;
  for (int i = 0; i < 250; ++i)
    accents += "\xC3\xA9";
  // Here the byte limit bites first: each accented letter takes two bytes, so 125 of them plus
  // ".mp4" make 254, and one more would make 256. The cut must not fall inside a letter.
  const std::string cut = convert::output_name("/x/" + accents + ".mov", P("mp4"));
  EXPECT_EQ(cut, accents.substr(0, 250) + ".mp4");  // 125 scalars, 254 bytes
}

TEST(PathArg, LeadingDashNeverReadsAsOption) {
  // ffmpeg would take an argument starting with '-' for an option. The first character of the
  // whole path decides, so a dash after a folder needs no change.
  EXPECT_EQ(convert::path_arg("-i.mp4"), "./-i.mp4");
  EXPECT_EQ(convert::path_arg("dir/-x.mp4"), "dir/-x.mp4");
  EXPECT_EQ(convert::path_arg("/tmp/-x.mp4"), "/tmp/-x.mp4");
  EXPECT_EQ(convert::path_arg("clip.mp4"), "clip.mp4");
}

TEST(StreamCopy, Table) {
  struct Case {
    std::string preset, video, audio;
    // The two flags are not opposites: gif, avi and mp3_320 neither copy the video nor need H.264.
    // For mp4 both streams matter, as Opus sound rules out the copy even when the picture is H.264
    // already. A preset that scales or limits the size encodes even a source that would fit.
    bool copy, encode;
  } cases[] = {
      {"mp4", "h264", "aac", true, false},
      {"mp4", "h264", "mp3", true, false},
      {"mp4", "h264", "", true, false},
      {"mp4", "h264", "opus", false, true},
      {"mp4", "vp9", "aac", false, true},
      {"mp4_720", "h264", "aac", false, true},
      {"small16", "h264", "aac", false, true},
      {"mkv", "vp9", "opus", true, false},
      {"mkv", "", "", true, false},
      {"gif", "h264", "", false, false},
      {"avi", "h264", "aac", false, false},
      {"mp3_320", "h264", "aac", false, false},
  };
  for (const auto& c : cases) {
    Probe p = video(c.video, 1080, 60, c.audio);
    EXPECT_EQ(convert::can_copy_video(P(c.preset), p), c.copy) << c.preset << c.video << c.audio;
    EXPECT_EQ(convert::needs_h264_encode(P(c.preset), p), c.encode)
        << c.preset << c.video << c.audio;
  }
}

TEST(SizeBudget, PartNumbers) {
  using B = convert::SizeBudget;
  struct Case {
    std::string preset;
    double duration;
    // The budget holds the height cap and the video rate in kbit/s. The rows follow from 115,200
    // kbit for small16 and 720,000 for small100, divided by the duration, less 96 or 128 for the
    // sound. For small16 at 60 s that is 1,920 - 96 = 1,824. The rate is kept between 100 and
    // 8,000, and the height steps down below 2,500, 1,400, 700 and 350.
    std::optional<B> budget;
  } cases[] = {
      {"small16", 600, B{240, 100}},     // 96 raised to the floor of 100
      {"small100", 60, B{1080, 8000}},   // 11,872 capped; height from the uncapped value
      {"small16", 40, B{720, 2784}},     // 2,880 - 96 >= 2,500: the top height
      {"small16", 60, B{720, 1824}},     // >= 1,400
      {"small16", 120, B{480, 864}},     // >= 700
      {"small16", 250, B{360, 364}},     // 460.8 - 96 = 364.8 >= 350, truncated
      {"small100", 300, B{720, 2272}},   // 2,400 - 128 >= 1,400
      {"small100", 0.5, B{1080, 8000}},  // below one second counts as one
      {"small16", 0, B{720, 8000}},      // unknown duration counts as one
      {"small16", std::numeric_limits<double>::quiet_NaN(), B{720, 8000}},
      {"mp4", 60, std::nullopt},
      {"mp4_720", 60, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(convert::size_budget(P(c.preset), video("h264", 1080, c.duration, "opus")), c.budget)
        << c.preset << " " << c.duration;
}

TEST(HardwareDecoding, OnlyLevelZeroWithTheHardwareEncoder) {
  const Args hw = sv({"-hwaccel", "vaapi", "-hwaccel_device", "/dev/dri/renderD128"});
  struct Case {
    std::string preset, codec;
    std::uint8_t level;
    std::string encoder;
    // True where the decoding options are expected; otherwise the list must be empty. For 3gp and
    // gif the source codec decides: AV1 goes to the hardware, while H.264 for 3gp and VP9 for gif
    // do not. The mkv preset copies its streams, so it has nothing to decode.
    bool hw;
  } cases[] = {
      {"mp4", "vp9", 0, "vt", true},      {"mp4", "vp9", 1, "vt", false},
      {"mp4", "vp9", 0, "vtsw", false},   {"mp4", "vp9", 0, "none", false},
      {"mp4", "h264", 0, "vt", false},  // stream copy
      {"small16", "h264", 0, "vt", true}, {"avi", "h264", 0, "vt", true},
      {"3gp", "h264", 0, "vt", false},    {"3gp", "av1", 0, "vt", true},
      {"gif", "vp9", 0, "vt", false},     {"gif", "av1", 0, "vt", true},
      {"mkv", "av1", 0, "vt", false},     {"m4a", "av1", 0, "vt", false},
  };
  for (const auto& c : cases) {
    Probe p = video(c.codec, 1080, 60, "aac");
    // The level is an 8-bit integer, which a stream would print as a character; hence the cast.
    EXPECT_EQ(convert::hw_decode_args(P(c.preset), p, c.level, c.encoder), c.hw ? hw : Args{})
        << c.preset << " " << c.codec << " " << int(c.level) << " " << c.encoder;
  }
}

TEST(HardwareEncodeDevice, OnlyWhereTheVaapiEncoderRuns) {
  const Args dev = sv({"-vaapi_device", "/dev/dri/renderD128"});
  Probe vp9 = video("vp9", 1080);
  EXPECT_EQ(convert::hw_encode_device_args(P("mp4"), vp9, 0, "vt"), dev);
  // Level 1 gives up hardware decoding but still encodes on the device, so the device option has
  // to stay.
  EXPECT_EQ(convert::hw_encode_device_args(P("small100"), vp9, 1, "vt"), dev);
  EXPECT_EQ(convert::hw_encode_device_args(P("mp4"), vp9, 2, "vt"), Args{});
  EXPECT_EQ(convert::hw_encode_device_args(P("mp4"), vp9, 0, "vtsw"), Args{});
  // H.264 with AAC is copied into mp4, so no encoder runs and no device is needed.
  EXPECT_EQ(convert::hw_encode_device_args(P("mp4"), video("h264", 1080), 0, "vt"), Args{});
  // avi does not use the H.264 encoder, whatever the machine offers.
  EXPECT_EQ(convert::hw_encode_device_args(P("avi"), vp9, 0, "vt"), Args{});
}

TEST(AudioOptions, Table) {
  struct Case {
    std::string preset, audio;
    // The rates of small16 and small100 are the 96 and 128 kbit/s that the size budget sets aside.
    // Copying AAC of unknown rate could break that budget, so these presets encode it again. A
    // source without sound gets the same options as one that needs encoding.
    Args args;
  } cases[] = {
      {"small16", "aac", sv({"-c:a", "aac", "-b:a", "96k"})},
      {"small100", "aac", sv({"-c:a", "aac", "-b:a", "128k"})},
      {"mp4", "aac", sv({"-c:a", "copy"})},
      {"mp4", "opus", sv({"-c:a", "aac", "-b:a", "192k"})},
      {"mp4", "", sv({"-c:a", "aac", "-b:a", "192k"})},
      {"mp4_720", "aac", sv({"-c:a", "aac", "-b:a", "128k"})},
      {"mp4_480", "opus", sv({"-c:a", "aac", "-b:a", "128k"})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(convert::audio_args(P(c.preset), video("vp9", 720, 60, c.audio)), c.args)
        << c.preset << " " << c.audio;
}

TEST(VideoOptions, BitrateFromHeightForMp4) {
  struct Case {
    std::uint32_t height;
    // The heights stand in pairs on either side of each limit, which includes its own value: 2000
    // gives 20M and 1999 gives 12M. An unknown height of 0 falls through to the lowest rate.
    std::string br;
  } cases[] = {{2160, "20M"},  {2000, "20M"},  {1999, "12M"}, {1400, "12M"},
               {1080, "6M"},   {1000, "6M"},   {720, "3M"},   {700, "3M"},
               {480, "1500k"}, {450, "1500k"}, {449, "1M"},   {0, "1M"}};
  for (const auto& c : cases)
    EXPECT_EQ(convert::video_args(P("mp4"), video("vp9", c.height), 2, "vtsw"),
              sv({"-c:v", "libx264", "-b:v", c.br, "-pix_fmt", "yuv420p"}))
        << c.height;
}

TEST(VideoOptions, ScaleFilterOnlyAboveTheCapOrUnknownHeight) {
  const Args x264_2500 = sv({"-c:v", "libx264", "-b:v", "2500k", "-pix_fmt", "yuv420p"});
  // The -2 keeps the proportions and rounds the width to an even number, which yuv420p needs:
  // 1920x1080 scaled to 480 lines becomes 854 wide and not 853.
  Args scaled = sv({"-vf", "scale=-2:720:flags=fast_bilinear"});
  scaled.insert(scaled.end(), x264_2500.begin(), x264_2500.end());

  EXPECT_EQ(convert::video_args(P("mp4_720"), video("vp9", 720), 2, "vtsw"), x264_2500);
  EXPECT_EQ(convert::video_args(P("mp4_720"), video("vp9", 721), 2, "vtsw"), scaled);
  // An unknown height might exceed the cap, so it is scaled to be sure.
  EXPECT_EQ(convert::video_args(P("mp4_720"), video("vp9", 0), 2, "vtsw"), scaled);
  // Level 3 means mpeg4 at a constant quality, even where the hardware encoder is available.
  EXPECT_EQ(convert::video_args(P("mp4_480"), video("vp9", 1080), 3, "vt"),
            sv({"-vf", "scale=-2:480:flags=fast_bilinear", "-c:v", "mpeg4", "-q:v", "3"}));
  // "mp4" has no cap, whatever the height.
  EXPECT_EQ(convert::video_args(P("mp4"), video("vp9", 4320), 3, "none"),
            sv({"-c:v", "mpeg4", "-q:v", "3"}));
}

TEST(VideoOptions, SmallerPresetsNeverAskMoreThanTheSourceRate) {
  struct Case {
    const char* preset;
    // Zero stands for an unknown rate. The stream's rate is preferred, then the whole file's, and
    // the smaller of that and the preset's rate wins: 830 against 1200 gives 830k, 5000 against
    // 1200 gives 1200k.
    std::uint32_t video_kbps, total_kbps;
    const char* br;
  } cases[] = {
      {"mp4_480", 0, 0, "1200k"},        // nothing known: the preset's own rate
      {"mp4_480", 700, 830, "700k"},     // a 360p source of 700 kbit/s
      {"mp4_480", 0, 830, "830k"},       // no stream rate: the whole file's bounds it
      {"mp4_480", 5000, 5200, "1200k"},  // a richer source takes the preset's rate
      {"mp4_720", 1800, 1950, "1800k"}, {"mp4_720", 0, 9000, "2500k"},
      {"mp4", 700, 830, "1M"},  // no promise of a smaller file: the height's rate
  };
  for (const auto& c : cases) {
    Probe p = video("h264", 360);
    p.video_kbps = c.video_kbps;
    p.total_kbps = c.total_kbps;
    const Args a = convert::video_args(P(c.preset), p, 2, "vtsw");
    const auto br = std::find(a.begin(), a.end(), "-b:v");
    // The value is read from the position after "-b:v", so a missing option must end the test
    // here.
    ASSERT_NE(br, a.end());
    EXPECT_EQ(*(br + 1), c.br) << c.preset << " " << c.video_kbps << "/" << c.total_kbps;
  }
}

TEST(VideoOptions, LevelsAndEncoders) {
  const Probe p = video("vp9", 1080);
  // The filters share one -vf, since ffmpeg uses just the last one given for a stream. The scale
  // must precede hwupload because it works on frames in main memory. There is no -pix_fmt, as the
  // chain has already fixed the format.
  const Args vaapi = sv({"-vf", "scale=-2:720:flags=fast_bilinear,format=nv12,hwupload", "-c:v",
                         "h264_vaapi", "-b:v", "2500k"});
  const Args x264 = sv({"-vf", "scale=-2:720:flags=fast_bilinear", "-c:v", "libx264", "-b:v",
                        "2500k", "-pix_fmt", "yuv420p"});
  const Args mpeg4 = sv({"-vf", "scale=-2:720:flags=fast_bilinear", "-c:v", "mpeg4", "-q:v", "3"});
  // Just "vt" changes the encoder, and just at levels 0 and 1. With "none" the first three levels
  // still try libx264, the same as with "vtsw".
  struct Case {
    std::uint8_t level;
    std::string encoder;
    const Args& args;
  } cases[] = {
      {0, "vt", vaapi},  {1, "vt", vaapi},  {2, "vt", x264},   {3, "vt", mpeg4},
      {0, "vtsw", x264}, {1, "vtsw", x264}, {2, "vtsw", x264}, {3, "vtsw", mpeg4},
      {0, "none", x264}, {1, "none", x264}, {2, "none", x264}, {3, "none", mpeg4},
  };
  for (const auto& c : cases)
    EXPECT_EQ(convert::video_args(P("mp4_720"), p, c.level, c.encoder), c.args)
        << int(c.level) << " " << c.encoder;

  // Without a scale the VAAPI chain is the upload alone.
  EXPECT_EQ(convert::video_args(P("mp4"), video("vp9", 1080), 0, "vt"),
            sv({"-vf", "format=nv12,hwupload", "-c:v", "h264_vaapi", "-b:v", "6M"}));
}

TEST(VideoOptions, SizeBudgetExtras) {
  // small16, 600 s: 100 kbit/s, cap 240.
  const Probe long_src = video("vp9", 1080, 600);
  // The peak rate is 11/10 of the budget's rate and the buffer twice that rate: 100 gives 110k and
  // 200k.
  EXPECT_EQ(convert::video_args(P("small16"), long_src, 2, "vtsw"),
            sv({"-vf", "scale=-2:240:flags=fast_bilinear", "-c:v", "libx264", "-b:v", "100k",
                "-pix_fmt", "yuv420p", "-maxrate", "110k", "-bufsize", "200k"}));
  // The hardware encoder gets the same rate limits as libx264 and lacks just the pixel format.
  EXPECT_EQ(convert::video_args(P("small16"), long_src, 0, "vt"),
            sv({"-vf", "scale=-2:240:flags=fast_bilinear,format=nv12,hwupload", "-c:v",
                "h264_vaapi", "-b:v", "100k", "-maxrate", "110k", "-bufsize", "200k"}));
  // Level 3 trades the constant quality for the budget's bitrate, in place.
  EXPECT_EQ(convert::video_args(P("small16"), long_src, 3, "vt"),
            sv({"-vf", "scale=-2:240:flags=fast_bilinear", "-c:v", "mpeg4", "-b:v", "100k"}));

  // small100, 60 s, 1080 source: 8000k, no scale (1080 is the cap).
  const Probe minute = video("h264", 1080, 60, "opus");
  // The scale is left out when the source height equals the cap, here 1080; the last check below
  // does the same with 360. The limits follow from 8000: 8800k and 16000k.
  EXPECT_EQ(convert::video_args(P("small100"), minute, 1, "none"),
            sv({"-c:v", "libx264", "-b:v", "8000k", "-pix_fmt", "yuv420p", "-maxrate", "8800k",
                "-bufsize", "16000k"}));
  // mpeg4 gets the budget's rate alone, without the peak and buffer limits of the other encoders.
  EXPECT_EQ(convert::video_args(P("small100"), minute, 3, "none"),
            sv({"-c:v", "mpeg4", "-b:v", "8000k"}));
  // small16 on a 250 s source: 364 kbit/s, K * 11 / 10 truncated.
  EXPECT_EQ(convert::video_args(P("small16"), video("vp9", 360, 250), 2, "vtsw"),
            sv({"-c:v", "libx264", "-b:v", "364k", "-pix_fmt", "yuv420p", "-maxrate", "400k",
                "-bufsize", "728k"}));
}

}  // namespace
