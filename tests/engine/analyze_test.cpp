#include "engine/analyze.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "engine/engine.h"
#include "shell/recording_shell.h"
#include "support/fake_tool.h"
#include "support/fixture_server.h"
#include "support/sandbox.h"
#include "support/tools_sandbox.h"
#include "util/text.h"

namespace {

namespace fs = std::filesystem;
namespace json = util::json;
using testsupport::FixtureServer;

// The badge is the upper-cased text after the last dot of the file name. A name with no dot, or
// only a leading one, gives "FILE"; a trailing dot gives an empty badge; a dot in a folder name
// does not count. Bytes that are not valid UTF-8 become the replacement character.
TEST(AnalyzeText, FileTypeBadge) {
  struct Case {
    const char* name;
    const char* badge;
  } cases[] = {
      {"clip.mp4", "MP4"}, {"archive.tar.gz", "GZ"},
      {"README", "FILE"},  {".profile", "FILE"},
      {"name.", ""},       {"dir.x/file", "FILE"},
      {"a/b.Mkv", "MKV"},  {"\xff.\xffx", "\xEF\xBF\xBDX"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine::file_type_badge(c.name), c.badge) << c.name;
}

// The last line starting with "ERROR: " wins, and a doubled prefix is removed whole. "ERROR:tight"
// lacks the space, so it is plain text; without an error line the last non-blank line is used, its
// blanks kept. The success flag matters only when nothing was said at all.
TEST(AnalyzeText, ErrorTextOfARead) {
  struct Case {
    std::string err;
    bool success;
    std::string text;
  } cases[] = {
      {"WARNING: x\nERROR: [generic] first\nERROR: ERROR: second\n", false, "second"},
      {"ERROR: a\r\nsome text\n", false, "a"},
      {"ERROR:tight\n", false, "ERROR:tight"},
      {"ERROR:\n", false, "ERROR:"},
      {"  some text \n\n   \n", false, "  some text "},
      {"line\r\n", true, "line"},
      {"", true, "No video found at this link."},
      {" \n\t\n", false, "Could not read this link."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine::read_error_text(c.err, c.success), c.text) << c.err;
}

TEST(AnalyzeText, KeyAndFileSummary) {
  // The digit before the bar is the playlist flag, so one link has two separate keys. The link is
  // trimmed first.
  EXPECT_EQ(engine::analysis_key(" https://e.com/v\n", false), "0|https://e.com/v");
  EXPECT_EQ(engine::analysis_key("https://e.com/v", true), "1|https://e.com/v");

  files::RemoteFile f;
  // Differs from the link passed to file_summary on purpose: the summary must show the link the
  // user asked for, not the address it resolved to.
  f.url = "https://cdn.e.com/real.zip";
  f.name = "setup.tar.gz";
  f.size = 123;
  f.mime = "application/gzip";
  f.host = "e.com";
  f.resumable = true;
  EXPECT_EQ(engine::file_summary("https://e.com/get", f),
            json::Value::parse(R"({"type":"file","url":"https://e.com/get","name":"setup.tar.gz",)"
                               R"("size":123,"mime":"application/gzip","host":"e.com",)"
                               R"("resumable":true,"ext":"GZ"})"));
}

// Has no blanks around it, so tests can compare the saved info file with it byte for byte.
constexpr const char* kDoc =
    R"({"title":"Clip","webpage_url":"https://e.com/v","duration":10,"formats":[{"format_id":"18","vcodec":"avc1","acodec":"mp4a","height":360,"filesize":1000}]})";

// A fake-tool line printing `text` on standard output (braces escaped).
std::string out(const std::string& text) {
  std::string line = "out ";
  for (char c : text)
    line += c == '{' ? "{{" : c == '}' ? "}}" : std::string(1, c);
  return line + "\n";
}

// Gives each test its own sandbox, engine and clock. No yt-dlp is installed at the start; a test
// that needs one puts it into bin itself.
class Analyze : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::Settings s;
    s.downloadDir = sb.path("dl").string();
    engine_ = engine::Engine::create(shell, bin, data, s, data / "settings.json");
    // The analysis reads the time from the member now, so a test ages the cache by adding to it
    // instead of waiting.
    env.now = [this] { return now; };
  }
  // Runs before the members are destroyed, so the engine stops while its sandbox folders still
  // exist.
  void TearDown() override { engine_->shutdown(); }

  void fake_ytdlp(const std::string& script) { testsupport::install_fake_ytdlp(bin, script); }
  // The log survives a change of script, so counts keep adding up over a whole test.
  std::size_t runs() const { return testsupport::fake_tool_runs(bin, "yt-dlp").size(); }

  // No cookie_ref and an empty one are different requests: the first may be answered from the
  // cache, the second runs afresh.
  engine::Analysis analyze(const std::string& url, bool playlist = false,
                           std::optional<std::string> cookie_ref = {}) {
    return engine::analyze(*engine_, url, playlist, cookie_ref, env);
  }

  // Must stay above data and bin, which are built from it. Members are destroyed in reverse order,
  // so it also outlives engine_.
  testsupport::Sandbox sb{true};
  std::shared_ptr<shell::RecordingShell> shell = std::make_shared<shell::RecordingShell>();
  fs::path data = sb.path("data");
  fs::path bin = data / "bin";
  std::shared_ptr<engine::Engine> engine_;
  engine::AnalyzeEnv env;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  // Nothing listens here: the resolver fails at once and, the link being
  // no file link, the analysis goes on to yt-dlp.
  const std::string page = "http://127.0.0.1:1/watch";
};

// With no tool installed, a bad link still gets the message about the link. Only a link that
// passes the check reaches the message about the missing engine.
TEST_F(Analyze, RefusesNonWebLinksBeforeLookingForTheTools) {
  for (const char* link : {"ftp://e.com/v", "file:///etc/passwd", "e.com/v", ""}) {
    auto r = analyze(link);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Please paste a full web link (starting with http:// or https://).");
  }
  auto r = analyze(page);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The download engine is not installed yet.");
}

TEST_F(Analyze, ConcurrentCallsShareOneRunAndTheCacheAgesBy600Seconds) {
  // The delay keeps the first run going while the second thread asks for the same link.
  fake_ytdlp("sleep 400\n" + out(kDoc));
  // Both start out as errors, so a success after the joins can only have come from the threads.
  engine::Analysis a = util::Err(""), b = util::Err("");
  std::thread t1([&] { a = analyze(page); });
  std::thread t2([&] { b = analyze(page); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(runs(), 1u);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*a)["type"], "single");
  EXPECT_TRUE(engine_->analyses().nothing_in_flight());

  // The argument list of a plain (not YouTube) read.
  auto argv = testsupport::fake_tool_runs(bin, "yt-dlp").at(0);
  // The "--" ends the options, so yt-dlp cannot take the link after it for one.
  std::vector<std::string> tail(argv.end() - 6, argv.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"-J", "--flat-playlist", "--no-warnings",
                                            "--no-playlist", "--", page}));
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--extractor-args"), argv.end());

  // At 599,999 ms the entry is still served; one more millisecond makes 600,000 and it has
  // expired. That also shows that being served does not renew an entry.
  now += std::chrono::milliseconds(599'999);
  EXPECT_TRUE(analyze(page).ok());
  EXPECT_EQ(runs(), 1u);
  now += std::chrono::milliseconds(1);
  EXPECT_TRUE(analyze(page).ok());
  EXPECT_EQ(runs(), 2u);

  // Playlist and single are two keys.
  EXPECT_TRUE(analyze(page, true).ok());
  EXPECT_EQ(runs(), 3u);
  // Third from the end is where the plain read had --no-playlist, before "--" and the link.
  EXPECT_EQ(testsupport::fake_tool_runs(bin, "yt-dlp").at(2).at(argv.size() - 3), "--yes-playlist");
}

TEST_F(Analyze, YtDlpReadsTheHrefThatWasChecked) {
  // Spellings of one link: yt-dlp gets the parsed form each time, and they
  // share one cache entry, so the check and the use cannot disagree.
  fake_ytdlp(out(kDoc));
  for (const char* link :
       {" HTTP://127.0.0.1:1/watch\n", "http://127.0.0.1:1/wa\ntch", "\thttp://127.0.0.1:1/watch"})
    ASSERT_TRUE(analyze(link).ok()) << link;
  ASSERT_EQ(runs(), 1u);
  EXPECT_EQ(testsupport::fake_tool_runs(bin, "yt-dlp").at(0).back(), page);

  // A cookie reference bypasses the cache, so this covers the other way to yt-dlp: it must get the
  // parsed link there as well.
  auto uncached =
      engine::analyze(*engine_, " http://127.0.0.1:1/wa\rtch ", true, std::string("none"), env);
  ASSERT_TRUE(uncached.ok()) << uncached.error();
  EXPECT_EQ(testsupport::fake_tool_runs(bin, "yt-dlp").at(1).back(), page);
}

TEST_F(Analyze, InfoFileBacksTheSingleSummary) {
  // The blanks around the document are trimmed before it is saved, which is why the file equals
  // kDoc below.
  fake_ytdlp(out("  " + std::string(kDoc) + "  "));
  auto r = analyze(page);
  ASSERT_TRUE(r.ok()) << r.error();
  std::string ref = (*r)["infoRef"];
  EXPECT_TRUE(ref.ends_with(".json"));
  EXPECT_EQ(testsupport::read_all(engine_->info_dir() / ref), kDoc);

  EXPECT_EQ(*analyze(page), *r);
  EXPECT_EQ(runs(), 1u);
  // Without its info file the entry is stale.
  fs::remove(engine_->info_dir() / ref);
  auto again = analyze(page);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(runs(), 2u);
  // The fresh read saves its document under a new name instead of reusing the old one.
  EXPECT_NE((*again)["infoRef"], ref);

  // Playlists get no info file and are cached without one.
  fake_ytdlp(out(R"({"_type":"playlist","title":"L","entries":[{"url":"https://e.com/1"}]})"));
  auto list = analyze(page, true);
  ASSERT_TRUE(list.ok());
  EXPECT_FALSE(list->contains("infoRef"));
  EXPECT_TRUE(analyze(page, true).ok());
  EXPECT_EQ(runs(), 3u);
}

// Two callers waiting on one run both get its error, but the next call runs yt-dlp again, so a
// passing failure does not stick to the link.
TEST_F(Analyze, ErrorsAreSharedButNotCached) {
  // The delay matters more here than for a success: with errors not cached, a second caller
  // arriving after the run had ended would start another.
  fake_ytdlp("sleep 300\nerr WARNING: careful\nerr ERROR: [generic] Unsupported URL: x\nexit 1\n");
  engine::Analysis a = util::Err(""), b = util::Err("");
  std::thread t1([&] { a = analyze(page); });
  std::thread t2([&] { b = analyze(page); });
  t1.join();
  t2.join();
  ASSERT_FALSE(a.ok());
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(a.error(), "[generic] Unsupported URL: x");
  EXPECT_EQ(b.error(), a.error());
  EXPECT_EQ(runs(), 1u);
  EXPECT_FALSE(analyze(page).ok());
  EXPECT_EQ(runs(), 2u);
  EXPECT_FALSE(engine_->analyses().holds(engine::analysis_key(page, false)));

  // No metadata and nothing said: the exit status picks the text.
  fake_ytdlp("out not json\n");
  EXPECT_EQ(analyze(page).error(), "No video found at this link.");
  fake_ytdlp("exit 3\n");
  EXPECT_EQ(analyze(page).error(), "Could not read this link.");
}

TEST_F(Analyze, CookieRequestsAlwaysRunAndLeaveNoCookieFile) {
  // A yt-dlp stand-in that keeps what it found at the cookie path.
  fs::create_directories(bin);
  fs::path exe = bin / "yt-dlp";
  // The script copies the cookie file and notes its mode and path while it runs, because the file
  // is gone once the analysis returns. It writes its own log, so this test counts lines with
  // count() and not with runs().
  std::ofstream(exe) << "#!/bin/sh\n"
                        "d=$(dirname \"$0\")\n"
                        "echo run >> \"$d/runs\"\n"
                        "while [ $# -gt 0 ]; do\n"
                        "  if [ \"$1\" = --cookies ]; then\n"
                        "    stat -c %a \"$2\" > \"$d/mode\"; cp \"$2\" \"$d/seen\"\n"
                        // Named relative to the folder yt-dlp runs in, which is the file's.
                        "    case \"$2\" in /*) p=\"$2\" ;; *) p=\"$(pwd)/${2#./}\" ;; esac\n"
                        "    echo \"$p\" > \"$d/path\"\n"
                        "  fi\n"
                        "  shift\n"
                        "done\n"
                        "echo '"
                     << kDoc << "'\n";
  ::chmod(exe.c_str(), 0755);
  auto count = [&] {
    std::ifstream in(bin / "runs");
    return std::count(std::istreambuf_iterator<char>(in), {}, '\n');
  };

  ASSERT_TRUE(analyze(page).ok());
  EXPECT_EQ(count(), 1);
  const std::string cookies = ".e.com\tTRUE\t/\tFALSE\t0\tsid\tsecret\n";
  std::string ref = engine_->store_cookies(cookies);
  auto r = analyze(page, false, ref);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(testsupport::read_all(bin / "seen"), cookies);
  EXPECT_EQ(util::trim(testsupport::read_all(bin / "mode")), "600");
  fs::path used(std::string(util::trim(testsupport::read_all(bin / "path"))));
  // The cookie file belongs in the engine's own tmp folder, and that folder must be empty
  // afterwards, with nothing left beside the removed file either.
  EXPECT_EQ(used.parent_path(), data / "tmp");
  EXPECT_FALSE(fs::exists(used));
  EXPECT_TRUE(fs::is_empty(data / "tmp"));
  // A single video still gets its info file; the result is not cached, and
  // the cached entry of the plain request is still served.
  EXPECT_TRUE(r->contains("infoRef"));
  EXPECT_TRUE(analyze(page).ok());
  EXPECT_EQ(count(), 2);
  // An empty or unknown reference also runs afresh, without cookies.
  fs::remove(bin / "path");
  EXPECT_TRUE(analyze(page, false, std::string()).ok());
  EXPECT_EQ(count(), 3);
  EXPECT_FALSE(fs::exists(bin / "path"));
}

TEST_F(Analyze, YouTubeTriesThreePlayerSettings) {
  // On the third run the block prints a usable video and exits. The earlier runs fall through to
  // the live answer, which makes the analysis try the next setting.
  fake_ytdlp("whenrun 3\n" + out(kDoc) + "exit 0\nend\n" +
             out(R"({"is_live":true,"formats":[{"height":1}]})"));
  auto r = analyze("https://www.youtube.com/watch?v=abc");
  ASSERT_TRUE(r.ok()) << r.error();
  auto all = testsupport::fake_tool_runs(bin, "yt-dlp");
  ASSERT_EQ(all.size(), 3u);
  // Returns the value following --extractor-args, or "none" when the option is absent, as it is on
  // the last try.
  auto extractor = [](const std::vector<std::string>& a) {
    auto it = std::find(a.begin(), a.end(), "--extractor-args");
    return it == a.end() ? std::string("none") : *(it + 1);
  };
  EXPECT_EQ(extractor(all[0]), "youtube:player_client=visionos;skip=hls");
  EXPECT_EQ(extractor(all[1]), "youtube:skip=hls");
  EXPECT_EQ(extractor(all[2]), "none");

  // Two live answers and a third one: the last read is used, usable or not.
  fake_ytdlp(out(R"({"is_live":true,"title":"Live","formats":[]})"));
  r = analyze("https://youtu.be/xyz");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["isLive"], true);
  // Three runs from the first link and three from this one: the analysis stops after the third
  // setting even though it is still live.
  EXPECT_EQ(testsupport::fake_tool_runs(bin, "yt-dlp").size(), 6u);
}

TEST_F(Analyze, DirectFilesNeedNoYtDlp) {
  fake_ytdlp("out {}\n");
  FixtureServer server;
  testsupport::Route mp4;
  mp4.stream_size = 5000;
  mp4.ranges = true;
  mp4.content_type = "video/mp4";
  server.route("/media/clip.mp4", mp4);
  auto r = analyze(server.url("/media/clip.mp4"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, json::Value::parse(R"({"type":"file","url":")" + server.url("/media/clip.mp4") +
                                   R"(","name":"clip.mp4","size":5000,"mime":"video/mp4",)"
                                   R"("host":"127.0.0.1","resumable":true,"ext":"MP4"})"));
  EXPECT_EQ(runs(), 0u);

  // A file link the resolver fails on: its message, no yt-dlp.
  r = analyze(server.url("/gone.zip"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("404"), std::string::npos) << r.error();
  EXPECT_EQ(runs(), 0u);

  // As a playlist the same link goes to yt-dlp, whose error stands.
  fake_ytdlp("err ERROR: Unsupported URL: {last}\nexit 1\n");
  r = analyze(server.url("/media/clip.mp4"), true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Unsupported URL: " + server.url("/media/clip.mp4"));
  EXPECT_EQ(runs(), 1u);
}

// ---- Debian's yt-dlp against loopback pages ----

TEST_F(Analyze, RealYtDlpReadsAPageWithAVideo) {
  // From here yt-dlp is the real program, so the checks rest on fields and parts of messages, not
  // on whole texts.
  testsupport::install_ytdlp_wrapper(bin);
  FixtureServer server;
  testsupport::serve_media(server);
  testsupport::Route page_with_video;
  page_with_video.content_type = "text/html";
  page_with_video.body =
      "<html><head><title>Loop clip</title></head><body>"
      "<video src=\"/clip.mp4\" controls></video></body></html>";
  server.route("/watch", page_with_video);
  testsupport::Route plain;
  plain.content_type = "text/html";
  plain.body = "<html><head><title>Nothing</title></head><body>just text</body></html>";
  server.route("/plain", plain);

  auto r = analyze(server.url("/watch"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["type"], "single");
  EXPECT_EQ((*r)["originalUrl"], server.url("/watch"));
  EXPECT_FALSE((*r)["title"].get<std::string>().empty());
  std::string ref = (*r)["infoRef"];
  // The saved info file has to be a complete JSON document that still lists the formats.
  auto info = json::parse(testsupport::read_all(engine_->info_dir() / ref));
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->contains("formats"));

  r = analyze(server.url("/plain"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("Unsupported URL: " + server.url("/plain")), std::string::npos)
      << r.error();
  // The prefix yt-dlp puts before its errors must be gone from the text shown to the user.
  EXPECT_FALSE(r.error().starts_with("ERROR"));
}

}  // namespace
