/*
 * Pins down the argument lists the engine builds for yt-dlp: the shared base options, a whole
 * download command, and the options that depend on the job, the settings and the tools found in
 * the bin folder. A fixture gives each test its own sandbox and engine; a test changes a few
 * fields of a Job or Settings, builds the list and compares it whole or looks up single options.
 * Lists are mostly inspected without being run; only the metadata reading test starts a yt-dlp,
 * and that is a fake which records its arguments. Fake tools stay in the sandbox once installed,
 * so within a test the checks made before an install must come first.
 */
#include "engine/args.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <locale>

#include "engine/engine.h"
#include "engine/info.h"
#include "shell/recording_shell.h"
#include "support/sandbox.h"
#include "support/tools_sandbox.h"

namespace {

namespace fs = std::filesystem;
using engine::Job;
using Args = std::vector<std::string>;

class ArgsTest : public ::testing::Test {
 protected:
  // The bin folder starts out empty, so a test sees a tool only after installing a fake one. Tests
  // hand their own Settings to each call instead of changing those the engine was created with.
  void SetUp() override {
    fs::create_directories(bin);
    e = engine::Engine::create(std::make_shared<shell::RecordingShell>(), bin, data, {},
                               data / "settings.json");
  }

  // A plain baseline job, so that a test shows only the fields it changes. The id is also the last
  // folder name of `temp`.
  static Job video(std::string url = "https://media.example/v/1") {
    Job j;
    j.id = "18c2f3a4b5c001";
    j.url = std::move(url);
    j.kind = "video";
    j.quality = "1080p";
    j.format = "mp4";
    return j;
  }

  // The fixture only names `temp` and does not create it; a test that needs a real job folder
  // makes its own.
  Args download(const Job& j, const engine::Settings& s) {
    return engine::download_args(*e, j, s, temp);
  }

  // Everything after the last template option (formats, aria2c, limits,
  // referer, source).
  Args tail(const Job& j, const engine::Settings& s) {
    Args a = download(j, s);
    // Looks for the template's text and not for its option, because --progress-template occurs
    // twice and a search for the option would stop at the first.
    auto it = std::find(a.begin(), a.end(),
                        "postprocess:[kqzpp] %(progress.status)s|%(progress.postprocessor)s");
    EXPECT_NE(it, a.end());
    return Args(it + 1, a.end());
  }

  // Compares whole arguments, so "--cookies" is not found in a list that holds only
  // "--cookies-from-browser".
  static bool has(const Args& a, const std::string& x) {
    return std::find(a.begin(), a.end(), x) != a.end();
  }
  static std::string after(const Args& a, const std::string& opt) {
    auto it = std::find(a.begin(), a.end(), opt);
    return it == a.end() || it + 1 == a.end() ? std::string("<none>") : *(it + 1);
  }

  // Creates or empties the file, then moves its times back by `ago`; a negative value puts them in
  // the future.
  static void touch_ago(const fs::path& p, std::chrono::seconds ago) {
    std::FILE* f = std::fopen(p.c_str(), "w");
    std::fclose(f);
    auto t = std::chrono::system_clock::now() - ago;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    // Access and modification time are both set to the whole second. The dropped fraction makes
    // the file up to a second older than asked, never younger.
    struct timeval tv[2] = {{secs, 0}, {secs, 0}};
    ::utimes(p.c_str(), tv);
  }

  // Must stay the first member: the paths below are initialised from it in order of declaration.
  // Destruction runs the other way, so the fixture lets go of its engine before the sandbox goes.
  testsupport::Sandbox sb;
  fs::path bin = sb.path("bin");
  fs::path data = sb.path("data");
  fs::path temp = sb.path("dl/.zorv-temp/18c2f3a4b5c001");
  std::shared_ptr<engine::Engine> e;
};

TEST_F(ArgsTest, BaseOptions) {
  engine::Settings s;
  const Args base = {"--ignore-config",         "--encoding",        "utf-8",     "--cache-dir",
                     (data / "cache").string(), "--ffmpeg-location", bin.string()};
  // Full equality also shows that no --js-runtimes is given while the bin folder is empty.
  EXPECT_EQ(engine::build_args(*e, s, ""), base);

  s.cookiesBrowser = "firefox";
  Args with_browser = base;
  with_browser.insert(with_browser.end(), {"--cookies-from-browser", "firefox"});
  // A vanished cookie file falls back to the browser.
  EXPECT_EQ(engine::build_args(*e, s, sb.path("gone.txt").string()), with_browser);

  auto cookies = sb.write("c/cookies.txt", "# Netscape HTTP Cookie File\n");
  // Starts again from `base`, although the browser is still set: a cookie file that exists
  // replaces the browser option and is not added to it.
  Args with_file = base;
  with_file.insert(with_file.end(), {"--cookies", cookies.string()});
  EXPECT_EQ(engine::build_args(*e, s, cookies.string()), with_file);

  // qjs has to be checked before deno is installed, because with both present the list ends in
  // deno's entry. The default settings name no browser, which leaves the runtime as the last
  // option.
  testsupport::install_fake_tool(bin, "qjs", "");
  EXPECT_EQ(engine::build_args(*e, {}, "").back(), "quickjs:" + (bin / "qjs").string());
  testsupport::install_fake_tool(bin, "deno", "");
  Args js = engine::build_args(*e, {}, "");
  EXPECT_EQ(Args(js.end() - 2, js.end()),
            (Args{"--js-runtimes", "deno:" + (bin / "deno").string()}));
}

// The one test that fixes the complete order. "720p" becomes res:720, the H.264 preference adds
// its two codecs to the same -S value, and the subtitle languages stay one argument with their
// comma. The link comes last, after "--", so that it cannot be read as an option.
TEST_F(ArgsTest, WholeVideoCommandInOrder) {
  engine::Settings s;
  s.turbo = false;
  s.subLangs = "en.*,de";
  s.preferH264 = true;
  Job j = video();
  j.quality = "720p";
  j.format = "mkv";
  j.subs = true;
  const Args want = {
      "--ignore-config",
      "--encoding",
      "utf-8",
      "--cache-dir",
      (data / "cache").string(),
      "--ffmpeg-location",
      bin.string(),
      "--newline",
      "--progress",
      "--progress-delta",
      "0.5",
      "--no-simulate",
      "--no-playlist",
      "--no-mtime",
      "--no-overwrites",
      "--retries",
      "10",
      "--fragment-retries",
      "10",
      "-N",
      "8",
      "-P",
      ".",
      "-o",
      "%(title).150B.%(ext)s",
      "--print",
      "before_dl:[kqztitle] %(title)j",
      "--print",
      "before_dl:[kqzthumb] %(thumbnail)j",
      "--print",
      "before_dl:[kqzsite] %(extractor_key)j|%(duration)j",
      "--print",
      "before_dl:[kqzfmt] %(format_id)j|%(filesize,filesize_approx)j",
      "--print",
      "after_move:[kqzfile] %(filepath)j",
      "--progress-template",
      "download:[kqz] %(progress.status)s|%(progress.downloaded_bytes)s|%(progress.total_bytes)s|"
      "%(progress.total_bytes_estimate)s|%(progress.speed)s|%(progress.eta)s",
      "--progress-template",
      "postprocess:[kqzpp] %(progress.status)s|%(progress.postprocessor)s",
      "-f",
      "bv*+ba/b",
      "-S",
      "res:720,vcodec:h264,acodec:aac",
      "--merge-output-format",
      "mkv",
      "--remux-video",
      "mkv",
      "--embed-metadata",
      "--write-subs",
      "--embed-subs",
      "--sub-langs",
      "en.*,de",
      "--",
      "https://media.example/v/1"};
  EXPECT_EQ(download(j, s), want);
}

TEST_F(ArgsTest, FormatsByKind) {
  struct Case {
    std::string kind, quality, format;
    bool h264;
    // Exactly what is expected between the last template and the closing "--".
    Args formats;
  };
  // Audio knows mp3, best and m4a here: "wav" and an empty format both become mp3, and only mp3
  // carries --audio-quality. The H.264 preference leaves audio alone, as the wav row shows. For
  // video, "webm" and the upper-case "MKV" fall back to mp4, so the format is matched by case. The
  // height is taken from the leading digits ("1080pp" gives res:1080, "480" gives res:480), while
  // "best" and an empty quality sort by a bare res.
  const Case cases[] = {
      {"audio",
       "",
       "mp3",
       false,
       {"-f", "ba/b", "-x", "--audio-format", "mp3", "--audio-quality", "0", "-S", "+res",
        "--embed-metadata", "--embed-thumbnail"}},
      {"audio",
       "",
       "wav",
       true,
       {"-f", "ba/b", "-x", "--audio-format", "mp3", "--audio-quality", "0", "-S", "+res",
        "--embed-metadata", "--embed-thumbnail"}},
      {"audio",
       "",
       "",
       false,
       {"-f", "ba/b", "-x", "--audio-format", "mp3", "--audio-quality", "0", "-S", "+res",
        "--embed-metadata", "--embed-thumbnail"}},
      {"audio",
       "",
       "best",
       false,
       {"-f", "ba/b", "-x", "--audio-format", "best", "-S", "+res", "--embed-metadata",
        "--embed-thumbnail"}},
      {"audio",
       "",
       "m4a",
       false,
       {"-f", "ba/b", "-x", "--audio-format", "m4a", "-S", "+res,acodec:aac", "--embed-metadata",
        "--embed-thumbnail"}},
      {"video",
       "best",
       "webm",
       false,
       {"-f", "bv*+ba/b", "-S", "res", "--merge-output-format", "mp4", "--remux-video", "mp4",
        "--embed-metadata"}},
      {"video",
       "",
       "mp4",
       true,
       {"-f", "bv*+ba/b", "-S", "res,vcodec:h264,acodec:aac", "--merge-output-format", "mp4",
        "--remux-video", "mp4", "--embed-metadata"}},
      {"video",
       "1080pp",
       "MKV",
       false,
       {"-f", "bv*+ba/b", "-S", "res:1080", "--merge-output-format", "mp4", "--remux-video", "mp4",
        "--embed-metadata"}},
      {"video",
       "480",
       "mkv",
       false,
       {"-f", "bv*+ba/b", "-S", "res:480", "--merge-output-format", "mkv", "--remux-video", "mkv",
        "--embed-metadata"}},
  };
  for (const auto& c : cases) {
    engine::Settings s;
    s.turbo = false;
    s.preferH264 = c.h264;
    Job j = video();
    j.kind = c.kind;
    j.quality = c.quality;
    j.format = c.format;
    j.subs = c.kind == "audio";  // subtitles are a video matter
    Args want = c.formats;
    // With no limit, referer or cookies set, nothing may stand between the format options and the
    // link.
    want.insert(want.end(), {"--", j.url});
    EXPECT_EQ(tail(j, s), want) << c.kind << " " << c.quality << " " << c.format;
  }
}

TEST_F(ArgsTest, Aria2cConnectionsAndWhenItIsLeftOut) {
  const std::string dl_args =
      "aria2c:--no-conf --no-netrc=true --max-connection-per-server=16 --split=16 "
      "--min-split-size=1M "
      "--file-allocation=none --console-log-level=warn --max-tries=5 --retry-wait=2 "
      "--auto-save-interval=1";
  engine::Settings s;
  s.turbo = true;
  // Above what is passed on: 32 comes out as 16 in both --max-connection-per-server and --split.
  s.connections = 32;
  Job j = video();
  // Without aria2c in the tools folder it is never used.
  EXPECT_FALSE(engine::use_aria2c(*e, j, s));
  testsupport::install_fake_aria2c(bin);
  EXPECT_TRUE(engine::use_aria2c(*e, j, s));
  Args a = download(j, s);
  EXPECT_EQ(after(a, "--downloader-args"), dl_args);
  auto d = std::find(a.begin(), a.end(), "--downloader");
  ASSERT_NE(d, a.end());
  // The second --downloader hands DASH and HLS streams back to yt-dlp's own downloader, so aria2c
  // gets the other downloads.
  EXPECT_EQ(Args(d, d + 5), (Args{"--downloader", "aria2c", "--downloader", "dash,m3u8:native",
                                  "--downloader-args"}));

  s.connections = 2;
  EXPECT_EQ(after(download(j, s), "--downloader-args"),
            "aria2c:--no-conf --no-netrc=true --max-connection-per-server=2 --split=2 "
            "--min-split-size=1M "
            "--file-allocation=none --console-log-level=warn --max-tries=5 --retry-wait=2 "
            "--auto-save-interval=1");
  // A single connection leaves aria2c out altogether instead of running it with --split=1.
  s.connections = 1;
  EXPECT_FALSE(has(download(j, s), "--downloader"));

  // Back to a count that allows aria2c; with the 1 from above, every case below would pass for the
  // wrong reason.
  s.connections = 8;
  // Each case differs from a job that would use aria2c in one respect, named by `why`.
  struct Off {
    std::string why;
    Job job;
    bool turbo;
  };
  Job yt = video("https://www.youtube.com/watch?v=abc");
  Job section = video();
  section.section = "12.500-30.000";
  Job no_turbo = video();
  no_turbo.noTurbo = true;
  for (const auto& o : {Off{"youtube", yt, true}, Off{"section", section, true},
                        Off{"noTurbo", no_turbo, true}, Off{"turbo off", video(), false}}) {
    // A copy, so that one case's turbo value does not carry over into the next.
    engine::Settings t = s;
    t.turbo = o.turbo;
    EXPECT_FALSE(engine::use_aria2c(*e, o.job, t)) << o.why;
    EXPECT_FALSE(has(download(o.job, t), "--downloader")) << o.why;
  }
}

TEST_F(ArgsTest, LimitRefererAndCookies) {
  engine::Settings s;
  s.turbo = false;
  s.speedLimitKb = 500;
  Job j = video();
  j.referer = "https://page.example/a";
  Args a = download(j, s);
  EXPECT_EQ(after(a, "--limit-rate"), "500K");
  EXPECT_EQ(after(a, "--referer"), "https://page.example/a");
  // Only the scheme changed from the referer accepted above, and that is enough to drop the
  // option.
  j.referer = "ftp://page.example/a";
  EXPECT_FALSE(has(download(j, s), "--referer"));
  // yt-dlp sends the referer in a header and hands it on to aria2c: only
  // the parsed address goes, never a line break of the raw text.
  struct Hostile {
    // Line breaks vanish and join the text around them, a NUL becomes %00, an inner space %20,
    // outer spaces are trimmed and the host is put in lower case.
    std::string referer;
    std::string want;
  } hostile[] = {
      {"https://a.example/page\ndir=/tmp/x\nout=evil", "https://a.example/pagedir=/tmp/xout=evil"},
      {"https://a.example/p\r\nX-Other: 1", "https://a.example/pX-Other:%201"},
      {std::string("https://a.example/p") + '\0' + "x", "https://a.example/p%00x"},
      {" https://A.example/a b ", "https://a.example/a%20b"},
      {"-https://a.example/", "<none>"},
      {"$HOME", "<none>"},
  };
  for (const auto& h : hostile) {
    j.referer = h.referer;
    Args b = download(j, s);
    EXPECT_EQ(after(b, "--referer"), h.want) << h.referer;
    // The set is given with its length of 3, since a plain C string would end before the NUL and
    // leave it unchecked.
    for (const auto& arg : b)
      EXPECT_EQ(arg.find_first_of(std::string_view("\r\n\0", 3)), std::string::npos) << arg;
  }
  // The last hostile value is still in the job, so a valid referer is put back.
  j.referer = "https://page.example/a";
  s.speedLimitKb = 0;
  EXPECT_FALSE(has(download(j, s), "--limit-rate"));

  s.cookiesBrowser = "safari";
  EXPECT_EQ(after(download(j, s), "--cookies-from-browser"), "safari");
  s.cookiesBrowser.clear();
  EXPECT_FALSE(has(download(j, s), "--cookies-from-browser"));
  // Clearing the browser must not bring in a cookie file option either, as the job has none.
  EXPECT_FALSE(has(download(j, s), "--cookies"));
}

// yt-dlp expands "~" and $VARIABLES in paths and reads "%(...)s" in
// templates: no folder name reaches it; the output and the job's cookie file
// are relative to the job's folder, where the run starts it.
TEST_F(ArgsTest, HostileFolderNamesNeverReachYtdlp) {
  engine::Settings s;
  s.turbo = false;
  for (const std::string& name : std::vector<std::string>{
           "dl $HOME", "~x", "%(uploader)s dir", "-o x", "..x", "a\nb", std::string(250, 'x')}) {
    const fs::path folder = sb.path(name) / ".zorv-temp" / "18c2f3a4b5c001";
    // The folder must really exist, because the cookie file is written into it and a missing
    // cookie file would be left out of the arguments.
    fs::create_directories(folder);
    Job j = video();
    j.cookieFile = (folder / "cookies.txt").string();
    std::ofstream(j.cookieFile) << "# Netscape HTTP Cookie File\n";
    Args a = engine::download_args(*e, j, s, folder);
    EXPECT_EQ(after(a, "-P"), ".") << name;
    // The job holds the absolute path; the argument keeps only the file name, behind "./".
    EXPECT_EQ(after(a, "--cookies"), "./cookies.txt") << name;
    // The bin and data paths lie beside the odd folder and not in it, so a match here can only
    // come from the job's own path.
    for (const auto& arg : a)
      EXPECT_EQ(arg.find(name), std::string::npos) << name << ": " << arg;
    EXPECT_EQ(a.at(a.size() - 2), "--");
    // The working directory is the one place that carries the folder's name, and it is what makes
    // "." and "./cookies.txt" point there. The command is built but not started.
    auto cmd = engine::ytdlp_command(*e, a, folder);
    EXPECT_EQ(cmd.working_dir(), folder.string());
  }
}

// Built under a comma-decimal locale: nothing the tool reads may change.
TEST_F(ArgsTest, SectionsIgnoreTheLocale) {
  // The locale is compiled into the sandbox and found through LOCPATH, so the machine need not
  // have a German one installed.
  fs::path locales = sb.path("locales");
  fs::create_directories(locales);
  std::string make =
      "localedef -i de_DE -f UTF-8 " + (locales / "de_DE.UTF-8").string() + " >/dev/null 2>&1";
  bool have = std::system(make.c_str()) == 0;
  if (have) {
    ::setenv("LOCPATH", locales.c_str(), 1);
    have = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  }
  if (have) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.1f", 1.5);
    EXPECT_STREQ(buf, "1,5");  // the locale is really in force
    std::locale::global(std::locale(""));
  }
  Job j = video();
  j.section = "12.5-30";
  Args a = download(j, {});
  // Locale and LOCPATH belong to the whole process, so they are put back before the checks and do
  // not reach later tests.
  std::setlocale(LC_ALL, "C");
  std::locale::global(std::locale::classic());
  ::unsetenv("LOCPATH");
  // Times are written with three decimals and a point, behind the "*" that marks a time range for
  // yt-dlp.
  EXPECT_EQ(after(a, "--download-sections"), "*12.500-30.000");
  // The file name shows whole seconds, 12.5 rounded up to 13, and the title may take 140 bytes
  // where a full video has 150.
  EXPECT_EQ(after(a, "-o"), "%(title).140B (0m13s-0m30s).%(ext)s");
  // Skipping comes last: without the locale the two checks above have still run, under the
  // ordinary one.
  if (!have) GTEST_SKIP() << "no comma-decimal locale could be made";
}

TEST_F(ArgsTest, FreshMetadataReplacesTheLink) {
  // SetUp does not make this folder, and touch_ago needs it to create the file.
  fs::create_directories(data / "info");
  fs::path info = data / "info" / "x.json";
  Job j = video();
  j.infoFile = info.string();
  touch_ago(info, std::chrono::minutes(20));
  EXPECT_TRUE(engine::info_fresh(info.string()));
  Args a = download(j, {});
  // A fresh info file takes the place of both "--" and the link; a stale one brings them back, as
  // the check at 31 minutes shows.
  EXPECT_EQ(Args(a.end() - 2, a.end()), (Args{"--load-info-json", info.string()}));
  EXPECT_FALSE(has(a, "--"));
  EXPECT_FALSE(has(a, j.url));

  touch_ago(info, std::chrono::minutes(31));
  EXPECT_FALSE(engine::info_fresh(info.string()));
  a = download(j, {});
  EXPECT_EQ(Args(a.end() - 2, a.end()), (Args{"--", j.url}));

  // The limit of 30 minutes is itself too old: 1799 seconds still count as fresh, 1800 do not.
  touch_ago(info, std::chrono::seconds(1799));
  EXPECT_TRUE(engine::info_fresh(info.string()));
  touch_ago(info, std::chrono::seconds(1800));
  EXPECT_FALSE(engine::info_fresh(info.string()));
  touch_ago(info, -std::chrono::minutes(5));  // in the future
  EXPECT_FALSE(engine::info_fresh(info.string()));
  // An empty path and a file that does not exist are simply not fresh; neither is an error.
  EXPECT_FALSE(engine::info_fresh(""));
  EXPECT_FALSE(engine::info_fresh(sb.path("none.json").string()));
}

TEST_F(ArgsTest, ReadJsonAndItsAnswers) {
  testsupport::install_fake_ytdlp(bin, "out {{\"formats\":[{{\"format_id\":\"18\"}}]}}\n");
  engine::Settings s;
  // The three calls differ in link, playlist flag and final number. The run with 0 names a player
  // client and skips HLS, the one with 1 only skips HLS, and the one with 2 has no
  // --extractor-args. The flag chooses between --yes-playlist and --no-playlist.
  auto r = engine::read_json(*e, s, "https://www.youtube.com/watch?v=a", false, "", 0);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(engine::info_usable(r));
  EXPECT_TRUE(engine::read_json(*e, s, "https://x.example/p", true, "", 1).ok());
  EXPECT_TRUE(engine::read_json(*e, s, "https://x.example/p", false, "", 2).ok());
  auto runs = testsupport::fake_tool_runs(bin, "yt-dlp");
  // Stops the test on a wrong count, since the entries are indexed below.
  ASSERT_EQ(runs.size(), 3u);
  Args base = engine::build_args(*e, s, "");
  auto with = [&](Args more) {
    Args a = base;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  EXPECT_EQ(runs[0], with({"--extractor-args", "youtube:player_client=visionos;skip=hls", "-J",
                           "--flat-playlist", "--no-warnings", "--no-playlist", "--",
                           "https://www.youtube.com/watch?v=a"}));
  EXPECT_EQ(runs[1], with({"--extractor-args", "youtube:skip=hls", "-J", "--flat-playlist",
                           "--no-warnings", "--yes-playlist", "--", "https://x.example/p"}));
  EXPECT_EQ(runs[2], with({"-J", "--flat-playlist", "--no-warnings", "--no-playlist", "--",
                           "https://x.example/p"}));

  // Wraps text as a finished run's output, so that info_usable is judged on the answer alone.
  auto answer = [](std::string out) {
    return util::Result<engine::Capture>(engine::Capture{false, std::move(out), "x"});
  };
  // White space around the object is accepted, but other text after it is not. The answer must be
  // an object, not a list, with at least one format, and must not be live; an explicit is_live of
  // false is fine. A failed run is never usable.
  EXPECT_TRUE(engine::info_usable(answer(" {\"formats\":[1]}\n")));
  EXPECT_TRUE(engine::info_usable(answer("{\"formats\":[1],\"is_live\":false}")));
  EXPECT_FALSE(engine::info_usable(answer("{\"formats\":[]}")));
  EXPECT_FALSE(engine::info_usable(answer("{\"formats\":[1],\"is_live\":true}")));
  EXPECT_FALSE(engine::info_usable(answer("[{\"formats\":[1]}]")));
  EXPECT_FALSE(engine::info_usable(answer("{\"formats\":[1]} trailing")));
  EXPECT_FALSE(engine::info_usable(util::Result<engine::Capture>(util::Err("too long"))));
}

}  // namespace
