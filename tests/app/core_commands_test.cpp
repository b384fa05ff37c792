/*
 * Drives the app's commands by name with JSON arguments and checks both the answer and the traces
 * left in a recording shell and in the sandbox's files. The fixture writes a job list, then
 * start() builds the app on it, so whatever a test wants in place at startup has to be prepared
 * before that call. Successful answers arrive as JSON text and failures as plain messages, which
 * is why expected values are sometimes quoted and sometimes not. The shell object is shared
 * between test and app, and what it records accumulates until clear().
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>

#include "app/app.h"
#include "harness.h"
#include "shell/recording_shell.h"
#include "support/fake_tool.h"
#include "support/sandbox.h"
#include "support/tools_sandbox.h"
#include "util/file.h"

namespace {

namespace fs = std::filesystem;
namespace json = util::json;
using namespace std::chrono_literals;

using apptest::Answer;

// The recording shell, plus the dialog options it was asked for and a switch
// that leaves a dialog open (no answer) until the program quits.
class DialogShell : public shell::RecordingShell {
 public:
  // Notes the options first, then either parks the callback or passes the call on to the base
  // class. The base call is made after the lock is released, so a callback that comes back into
  // this class cannot deadlock on mu_.
  void pick(shell::DialogOptions options,
            std::function<void(std::vector<std::string>)> done) override {
    {
      std::lock_guard lock(mu_);
      dialogs_.push_back(options);
      if (hold_) {
        // Nothing ever calls a parked callback: hold(false) affects later dialogs only, and those
        // already held stay unanswered.
        held_.push_back(std::move(done));
        return;
      }
    }
    RecordingShell::pick(std::move(options), std::move(done));
  }
  // Returns a copy made under the lock, so a test can poll it while a dialog is being requested on
  // another thread.
  std::vector<shell::DialogOptions> dialogs() const {
    std::lock_guard lock(mu_);
    return dialogs_;
  }
  void hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
  }

 private:
  // Guards the three fields below; what the base class records is not covered by it.
  mutable std::mutex mu_;
  std::vector<shell::DialogOptions> dialogs_;
  std::vector<std::function<void(std::vector<std::string>)>> held_;
  bool hold_ = false;
};

using testsupport::EnvVar;

// The real core, engine and dispatcher over the recording shell, with a
// job list written before the start.
class CoreCommands : public ::testing::Test {
 protected:
  // Prepares one job for each situation the commands tell apart: a file that exists, a result that
  // is a folder, a file that was never created, and a queued job with no file name and a folder
  // that does not exist yet. The app is not started here, so a test can still change the job list
  // or the environment.
  void SetUp() override {
    video = sandbox.write("Downloads/ZORV Video Downloader/clip.mp4", "not really a video");
    torrent = sandbox.path("Downloads/ZORV Video Downloader/Some torrent");
    fs::create_directories(torrent);
    queued_dir = sandbox.path("Downloads/later/sub");
    auto job = [](const std::string& id, const std::string& status, const fs::path& file,
                  const fs::path& dir) {
      return json::Value{
          {"id", id}, {"status", status}, {"file", file.string()}, {"dir", dir.string()}};
    };
    json::Value jobs = json::Value::array();
    jobs.push_back(job("video", "done", video, video.parent_path()));
    // Belongs to the "video" job just added; the conversion test expects this length and picture
    // to be carried over to the new job.
    jobs.back()["duration"] = 12.5;
    jobs.back()["thumbnail"] = "https://img.example/t.jpg";
    jobs.push_back(job("torrent", "done", torrent, torrent.parent_path()));
    jobs.push_back(job("gone", "done", sandbox.path("Downloads/gone.mp4"), sandbox.path("x")));
    jobs.push_back(job("queued", "queued", "", queued_dir));
    sandbox.write("data/jobs.json", json::write(jobs));
  }

  // Builds and sets up the app, then clears the shell so that tests see only what their own
  // commands cause. The ASSERT leaves this function only, not the test that called it.
  void start() {
    app::AppOptions opt = apptest::sandbox_options(sandbox);
    app = std::make_shared<app::App>(shell, opt);
    auto r = app::setup_app(*app, {"zorv", "--minimized"});
    ASSERT_TRUE(r.ok()) << r.error();
    shell->clear();
  }

  Answer call(const std::string& name, const std::string& args = "{}") {
    return apptest::call(*app, name, args);
  }

  std::string download_dir() const {
    return sandbox.path("Downloads/ZORV Video Downloader").string();
  }

  // The app is null if a test never reached start(). Tests that quit by themselves get a second
  // shutdown() here, so shutdown() has to tolerate being repeated.
  void TearDown() override {
    if (app) app->shutdown();
  }

  // Members are destroyed in reverse order, so the fixture lets go of the app before the shell and
  // the sandbox it was built on.
  testsupport::Sandbox sandbox{true};
  std::shared_ptr<DialogShell> shell = std::make_shared<DialogShell>();
  std::shared_ptr<app::App> app;
  fs::path video, torrent, queued_dir;
};

// Gives the JSON form in which a command returns a string, for comparing with the raw answer text.
std::string quoted(const std::string& s) {
  return json::quote(s);
}

TEST_F(CoreCommands, AnswersAndRejections) {
  start();
  struct Case {
    const char* name;
    std::string args;
    bool ok;
    std::string text;
  } cases[] = {
      {"open_file", R"({"id":"nope"})", false, "Not found"},
      {"open_file", R"({"id":"gone"})", false, "The file was moved or deleted."},
      {"open_file", R"({"id":"queued"})", false, "The file was moved or deleted."},
      {"open_file", R"({"id":"torrent"})", true, "null"},
      {"play_file", R"({"id":"nope"})", false, "Not found"},
      {"play_file", R"({"id":"torrent"})", false, "The file was moved or deleted."},
      {"play_file", R"({"id":"gone"})", false, "The file was moved or deleted."},
      {"play_file", R"({"id":"video"})", true, quoted(video.string())},
      {"open_url", R"({"url":"ftp://example.com/a"})", false, "bad url"},
      {"open_url", R"({"url":"no link at all"})", false, "bad url"},
      {"open_url", R"({"url":"https://example.com/a?b=1"})", true, "null"},
      {"open_url", R"({"url":" HTTPS://Example.com/b\n--x "})", true, "null"},
      {"copy_text", R"({"text":")" + std::string(300, 'a') + "\"}", true, "null"},
      {"copy_text", R"({"text":")" + std::string(301, 'a') + "\"}", false, "too long"},
      {"voice_listen", R"({"lang":"en-US"})", false, "Voice search works on Windows only."},
      {"voice_listen", R"({"lang":null})", false, "Voice search works on Windows only."},
      {"voice_listen", "{}", false, "Voice search works on Windows only."},
      {"voice_languages", "{}", true, R"({"system":"","list":[]})"},
      {"voice_stop", "{}", true, "null"},
      {"voice_settings", R"({"which":"mic"})", true, "null"},
      {"voice_settings", R"({"which":"MIC"})", true, "null"},
      {"power_action", R"({"action":"hibernate"})", false, "Unknown action"},
      {"power_action", R"({"action":"Sleep"})", false, "Unknown action"},
  };
  for (const auto& c : cases) {
    auto a = call(c.name, c.args);
    EXPECT_TRUE(a.handled) << c.name;
    EXPECT_EQ(a.ok, c.ok) << c.name << " " << c.args << ": " << a.text;
    EXPECT_EQ(a.text, c.text) << c.name << " " << c.args;
  }
  // Only the successful opens reached the opener, each link as the href
  // that was checked, and only the played file entered the player's scope.
  EXPECT_EQ(shell->opened(),
            (std::vector<std::string>{torrent.string(), "https://example.com/a?b=1",
                                      "https://example.com/b--x"}));
  EXPECT_EQ(shell->allowed_assets(), std::vector<std::string>{video.string()});
  // The refused 301-byte text came after the accepted 300-byte one, so this also shows that a
  // refusal leaves the clipboard alone.
  EXPECT_EQ(shell->clipboard(), std::string(300, 'a'));
  EXPECT_EQ(shell->exit_code(), std::nullopt);
}

// Covers missing keys, wrong types and a null where a string is required. Null is not refused
// everywhere: open_folder takes a null id and voice_listen a null lang.
TEST_F(CoreCommands, ArgumentErrorsNameCommandAndKey) {
  start();
  struct Case {
    const char* name;
    const char* args;
    const char* key;
  } cases[] = {
      {"open_file", "{}", "id"},
      {"open_folder", R"({"id":7})", "id"},
      {"play_file", R"({"id":null})", "id"},
      {"open_url", "{}", "url"},
      {"copy_text", R"({"text":5})", "text"},
      {"power_action", "{}", "action"},
      {"set_autostart", R"({"enabled":"yes"})", "enabled"},
      {"media_info", "{}", "path"},
      {"voice_listen", R"({"lang":1})", "lang"},
      {"voice_settings", "{}", "which"},
  };
  for (const auto& c : cases) {
    auto a = call(c.name, c.args);
    EXPECT_TRUE(a.handled);
    EXPECT_FALSE(a.ok) << c.name << " " << c.args;
    // Only the command name and the key are looked for, so the rest of the wording can change
    // freely.
    EXPECT_NE(a.text.find(c.name), std::string::npos) << a.text;
    EXPECT_NE(a.text.find(c.key), std::string::npos) << a.text;
  }
  EXPECT_TRUE(shell->opened().empty());
}

// 150 two-byte characters make exactly 300 bytes and pass. One more "a" gives 301 bytes but only
// 151 characters, so a limit that counted characters would wrongly accept it.
TEST_F(CoreCommands, CopyTextCountsBytesNotCharacters) {
  start();
  std::string two_byte;
  for (int i = 0; i < 150; ++i)
    two_byte += "\xc3\xa9";  // é
  EXPECT_TRUE(call("copy_text", R"({"text":")" + two_byte + "\"}").ok);
  EXPECT_EQ(shell->clipboard(), two_byte);
  auto a = call("copy_text", R"({"text":")" + two_byte + "a\"}");
  EXPECT_EQ(a.text, "too long");
  EXPECT_EQ(shell->clipboard(), two_byte);
}

TEST_F(CoreCommands, OpenFolderFallsBackToTheDownloadFolder) {
  start();
  // Removes the folder made by SetUp, so the first round of the loop must create the download
  // folder again before opening it.
  fs::remove_all(sandbox.path("Downloads"));
  for (const char* args : {R"({"id":null})", "{}", R"({"id":"nope"})"}) {
    // Recorded calls accumulate, and the comparison below expects exactly one per round.
    shell->clear();
    auto a = call("open_folder", args);
    EXPECT_TRUE(a.ok) << args << ": " << a.text;
    EXPECT_EQ(shell->calls(), std::vector<std::string>{"open " + download_dir()}) << args;
    EXPECT_TRUE(fs::is_directory(download_dir()));
  }

  // A job without a file yet: its folder is made and opened.
  shell->clear();
  EXPECT_TRUE(call("open_folder", R"({"id":"queued"})").ok);
  EXPECT_TRUE(fs::is_directory(queued_dir));
  EXPECT_EQ(shell->calls(), std::vector<std::string>{"open " + queued_dir.string()});

  // An existing result is shown selected in the file manager.
  sandbox.write("Downloads/ZORV Video Downloader/clip.mp4", "back again");
  shell->clear();
  EXPECT_TRUE(call("open_folder", R"({"id":"video"})").ok);
  EXPECT_EQ(shell->calls(), std::vector<std::string>{"reveal " + video.string()});

  // Makes the shell's opener fail; its message has to reach the caller unchanged as the command's
  // error.
  shell->set_open_error("No application is registered for this kind of file");
  auto failed = call("open_folder", "{}");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "No application is registered for this kind of file");
}

// A link that stood for several videos: Show in folder reaches every
// folder that still holds one of them, each once, with its first file
// selected; Open and the player take the first one still there.
TEST_F(CoreCommands, AJobsSeveralFilesAreShownOpenedAndPlayed) {
  // The job lists four files: one missing, two sharing a folder, and one in another folder. The
  // missing file adds no folder and "a (3)" repeats the folder of "a (2)", so two reveals remain,
  // for "a (2)" and "a (4)".
  const fs::path one = sandbox.write("Downloads/one/a (2).mp4", "2");
  sandbox.write("Downloads/one/a (3).mp4", "3");
  const fs::path two = sandbox.write("Downloads/two/a (4).mp4", "4");
  const fs::path gone = sandbox.path("Downloads/gone/a (1).mp4");
  // Extends the list written by SetUp; this has to happen before start() for the app to begin with
  // the extra job.
  auto jobs = json::parse(sandbox.read("data/jobs.json")).value();
  jobs.push_back({{"id", "multi"},
                  {"status", "done"},
                  {"file", gone.string()},
                  {"dir", gone.parent_path().string()},
                  {"files",
                   {gone.string(), one.string(), sandbox.path("Downloads/one/a (3).mp4").string(),
                    two.string()}}});
  sandbox.write("data/jobs.json", json::write(jobs));
  start();
  EXPECT_TRUE(call("open_folder", R"({"id":"multi"})").ok);
  EXPECT_EQ(shell->calls(),
            (std::vector<std::string>{"reveal " + one.string(), "reveal " + two.string()}));
  shell->clear();
  EXPECT_TRUE(call("open_file", R"({"id":"multi"})").ok);
  EXPECT_EQ(shell->opened(), std::vector<std::string>{one.string()});
  auto played = call("play_file", R"({"id":"multi"})");
  EXPECT_TRUE(played.ok) << played.text;
  EXPECT_EQ(played.text, quoted(one.string()));
  EXPECT_EQ(shell->allowed_assets(), std::vector<std::string>{one.string()});

  // With every file gone, the job says so.
  fs::remove_all(sandbox.path("Downloads/one"));
  // The files disappear while the app is running, so the answers below must reflect the disk at
  // the time of the call and not what was there at startup.
  fs::remove_all(sandbox.path("Downloads/two"));
  EXPECT_EQ(call("open_file", R"({"id":"multi"})").text, "The file was moved or deleted.");
  EXPECT_EQ(call("play_file", R"({"id":"multi"})").text, "The file was moved or deleted.");
}

// Trimming comes before the length limit: a space, 4095 letters and a newline are 4097 bytes, yet
// the trimmed 4095 are returned, while 4096 letters give null. White space alone gives an empty
// string, not null.
TEST_F(CoreCommands, ReadClipboardTrimsAndLimits) {
  start();
  struct Case {
    std::optional<std::string> clip;
    std::string want;
  } cases[] = {
      {"  https://example.com/v\n", quoted("https://example.com/v")},
      {" \t\n\xe2\x80\x83", quoted("")},  // white space only, an em space among it
      {std::nullopt, "null"},
      {std::string(4096, 'x'), "null"},
      {" " + std::string(4095, 'x') + "\n", quoted(std::string(4095, 'x'))},
  };
  for (const auto& c : cases) {
    shell->set_clipboard(c.clip);
    auto a = call("read_clipboard");
    EXPECT_TRUE(a.ok);
    // Shortened because some rows hold thousands of characters that would flood a failure message.
    EXPECT_EQ(a.text, c.want) << c.clip.value_or("(none)").substr(0, 30);
  }
}

TEST_F(CoreCommands, AutostartFollowsWhatIsInForce) {
  start();
  auto on = call("set_autostart", R"({"enabled":true})");
  EXPECT_EQ(on.text, "true");
  EXPECT_EQ(call("get_autostart").text, "true");
  auto off = call("set_autostart", R"({"enabled":false})");
  EXPECT_EQ(off.text, "false");
  EXPECT_EQ(call("get_autostart").text, "false");
  // is_empty throws if the path does not exist, so turning autostart off must remove the entry but
  // leave the folder in place.
  EXPECT_TRUE(fs::is_empty(sandbox.path("home/.config/autostart")));

  // A file where the folder should be: the error of the login item is shown.
  fs::remove_all(sandbox.path("home/.config/autostart"));
  // With a regular file at this path no entry can be created beneath it, so enabling has to fail.
  sandbox.write("home/.config/autostart", "in the way");
  auto failed = call("set_autostart", R"({"enabled":true})");
  EXPECT_FALSE(failed.ok);
  EXPECT_FALSE(failed.text.empty());
}

// systemctl is found through PATH, which points only at the sandbox here:
// the test machine's own power commands cannot be reached.
TEST_F(CoreCommands, PowerActionClearsAfterDoneSavesJobsAndRunsSystemctl) {
  const fs::path bin = sandbox.path("fakebin");
  testsupport::install_fake_tool(bin, "systemctl", "sleep 3000\n");
  EnvVar path("PATH", bin.string());
  start();

  // Reads the setting from disk, not from memory. A file that is missing or does not parse gives
  // "?", which cannot be mistaken for the cleared value "".
  auto after_done = [&] {
    auto s = json::parse(sandbox.read("data/settings.json"));
    return s ? (*s)["afterDone"].get<std::string>() : std::string("?");
  };
  for (const char* action : {"sleep", "shutdown", "nonsense"}) {
    // Each round sets the choice again and deletes the job file, so the cleared setting and the
    // new file below can only be the work of this round's action.
    ASSERT_TRUE(call("save_settings", R"({"settings":{"afterDone":"close"}})").ok);
    ASSERT_EQ(after_done(), "close");
    fs::remove(sandbox.path("data/jobs.json"));
    auto t0 = std::chrono::steady_clock::now();
    auto a = call("power_action", std::string(R"({"action":")") + action + "\"}");
    // Answered while the (slow) power command still runs.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << action;
    EXPECT_EQ(a.text, action == std::string("nonsense") ? "Unknown action" : "null") << action;
    // Checked without waiting: the cleared setting must be on disk by the time the answer arrives,
    // while the job file may follow a little later. The unknown action clears it as well, although
    // it is then refused.
    EXPECT_EQ(after_done(), "");
    EXPECT_EQ(app->state()->engine->settings().afterDone, "");
    EXPECT_TRUE(testsupport::wait_for([&] { return fs::exists(sandbox.path("data/jobs.json")); }))
        << action;
  }
  // The two may start in either order: the first is still running.
  std::vector<std::vector<std::string>> runs;
  EXPECT_TRUE(testsupport::wait_for([&] {
    runs = testsupport::fake_tool_runs(bin, "systemctl");
    // Sorting makes the comparison independent of start order. "shutdown" runs poweroff and
    // "sleep" runs suspend; the unknown action must add no third run.
    std::sort(runs.begin(), runs.end());
    return runs == std::vector<std::vector<std::string>>{{"poweroff"}, {"suspend"}};
  }));
  EXPECT_EQ(runs.size(), 2u);
  EXPECT_EQ(shell->exit_code(), std::nullopt);

  // Quitting does not wait for a power command that is still running.
  auto t0 = std::chrono::steady_clock::now();
  app->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  // Both children were reaped: none is left as a zombie of this process.
  auto zombies = [] {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::ifstream in(e.path() / "stat");
      std::string line;
      // Entries of /proc without a readable stat file are passed over, including processes that
      // end during the scan.
      if (!std::getline(in, line)) continue;
      // The program name stands in parentheses and may itself contain spaces or parentheses, so
      // parsing starts after the last one. From "42 (a) b) Z 7" the rest is " Z 7", giving state Z
      // and parent 7.
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && state == 'Z' &&
          ppid == ::getpid())
        ++n;
    }
    return n;
  };
  EXPECT_TRUE(testsupport::wait_for([&] { return zombies() == 0; }, 5s));
}

TEST_F(CoreCommands, PowerActionCloseExitsAndMissingProgramIsReported) {
  const fs::path bin = sandbox.path("emptybin");
  fs::create_directories(bin);
  // PATH names only an empty folder, so systemctl cannot be found and starting it fails with
  // ENOENT.
  EnvVar path("PATH", bin.string());
  start();
  auto a = call("power_action", R"({"action":"sleep"})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, util::errno_text(ENOENT));
  // A failed power action must leave the program running; only "close" below ends it, with exit
  // code 0.
  EXPECT_EQ(shell->exit_code(), std::nullopt);
  EXPECT_EQ(call("power_action", R"({"action":"close"})").text, "null");
  EXPECT_EQ(shell->exit_code(), 0);
}

TEST_F(CoreCommands, MediaInfo) {
  const auto& media = testsupport::media_files();
  ASSERT_FALSE(media.mp4.empty()) << "ffmpeg could not make the fixture";
  fs::create_directories(sandbox.path("data/bin"));
  // Puts the system's ffprobe among the app's own tools before it starts. Creating the link does
  // not check that its target exists.
  fs::create_symlink("/usr/bin/ffprobe", sandbox.path("data/bin/ffprobe"));
  start();

  auto a = call("media_info", json::write(json::Value{{"path", media.mp4.string()}}));
  ASSERT_TRUE(a.ok) << a.text;
  auto v = json::parse(a.text).value();
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it)
    keys.push_back(it.key());
  // Looks at the raw text because key order could be lost in parsing; rfind with position 0 is a
  // test for a prefix.
  EXPECT_EQ(a.text.rfind(R"({"path":)", 0), 0u) << "keys in table order: " << a.text;
  EXPECT_EQ(v["path"], media.mp4.string());
  EXPECT_EQ(v["name"], media.mp4.filename().string());
  EXPECT_EQ(v["size"], fs::file_size(media.mp4));
  // The tolerance allows for a container length that is not exactly that of the requested clip.
  EXPECT_NEAR(v["duration"].get<double>(), 2.0, 0.2);
  EXPECT_EQ(v["video"], "h264");
  EXPECT_EQ(v["audio"], "aac");
  EXPECT_EQ(v["height"], 120);

  // Nothing the probe can read: zero values, every key present.
  auto text = sandbox.write("notes.txt", "hello");
  auto b = call("media_info", json::write(json::Value{{"path", text.string()}}));
  ASSERT_TRUE(b.ok) << b.text;
  // Comparing the whole text also fixes the key order and the number forms: duration stays a
  // decimal, "0.0", while height is a plain 0. The size 5 is the length of "hello".
  EXPECT_EQ(b.text, R"({"path":)" + quoted(text.string()) +
                        R"(,"name":"notes.txt","size":5,"duration":0.0,"video":"","audio":"",)"
                        R"("height":0})");

  // Unlike a file that cannot be probed, a missing path or a folder is an error.
  for (const fs::path& p : {sandbox.path("missing.mp4"), sandbox.path("data")}) {
    auto c = call("media_info", json::write(json::Value{{"path", p.string()}}));
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.text, "The file was moved or deleted.") << p;
  }
}

TEST_F(CoreCommands, PickersTitlesFiltersAndAnswers) {
  start();
  const std::vector<std::string> media_exts{"mp4", "mkv", "webm", "mov", "avi",  "flv",
                                            "wmv", "m4v", "3gp",  "ts",  "mp3",  "m4a",
                                            "aac", "wav", "flac", "ogg", "opus", "wma"};
  struct Case {
    const char* name;
    std::vector<std::string> chosen;
    std::string want;
  } cases[] = {
      {"pick_folder", {}, "null"},
      {"pick_folder", {"/home/u/Videos"}, quoted("/home/u/Videos")},
      {"pick_media_file", {}, "null"},
      {"pick_media_file", {"https://example.com/remote.mp4"}, "null"},
      {"pick_media_file", {"/a/b.MKV"}, quoted("/a/b.MKV")},
      {"pick_media_files", {}, "[]"},
      {"pick_media_files",
       {"/z/2.mp4", "smb://host/x.mp4", "/a/1 \xff.mp3"},
       R"(["/z/2.mp4","/a/1 )"
       "\xef\xbf\xbd"
       R"(.mp3"])"},
  };
  // Entries that are not local paths are dropped: a lone link gives null, and the smb entry
  // vanishes from the list while the others keep their order. The stray byte 0xff cannot stand in
  // JSON text and comes back as the replacement character, the bytes ef bf bd.
  for (const auto& c : cases) {
    shell->set_pick_answer(c.chosen);
    auto a = call(c.name);
    EXPECT_TRUE(a.ok) << c.name;
    EXPECT_EQ(a.text, c.want) << c.name;
  }
  auto dialogs = shell->dialogs();
  // One dialog is recorded per row, so the indexes below are row numbers: 0 is the first folder
  // picker, 2 the first single-file picker and 5 the first multi-file picker.
  ASSERT_EQ(dialogs.size(), std::size(cases));
  using Kind = shell::DialogOptions::Kind;
  EXPECT_EQ(dialogs[0].kind, Kind::Folder);
  EXPECT_EQ(dialogs[0].title, "Choose where to save downloads");
  EXPECT_TRUE(dialogs[0].filters.empty());
  // The folder chooser starts in the folder it changes.
  EXPECT_EQ(dialogs[0].folder, download_dir());
  EXPECT_TRUE(dialogs[2].folder.empty());
  EXPECT_EQ(dialogs[2].kind, Kind::File);
  EXPECT_EQ(dialogs[2].title, "Choose a video or audio file to convert");
  EXPECT_EQ(dialogs[5].kind, Kind::Files);
  EXPECT_EQ(dialogs[5].title, "Choose video or audio files to convert");
  for (int i : {2, 5}) {
    ASSERT_EQ(dialogs[i].filters.size(), 2u);
    EXPECT_EQ(dialogs[i].filters[0].name, "Video and audio");
    EXPECT_EQ(dialogs[i].filters[0].extensions, media_exts);
    EXPECT_EQ(dialogs[i].filters[1].name, "All files");
    EXPECT_EQ(dialogs[i].filters[1].extensions, std::vector<std::string>{"*"});
  }
}

// A known id wins over the path, as in the "video" row that gives both. An unknown id falls back
// to the path, but a known job whose file is gone is an error even when a usable path is given.
TEST_F(CoreCommands, ConvertMediaTakesTheJobsFileElseThePath) {
  start();
  const fs::path picked = sandbox.write("picked/song.wav", "RIFF");
  const std::string path_arg = json::quote(picked.string());
  struct Case {
    std::string args;
    std::string error;  // empty: a job is added
    fs::path source = {};
  } cases[] = {
      {R"({"id":null,"path":null,"preset":"mp4"})", "No file selected."},
      {R"({"preset":"mp4"})", "No file selected."},
      {R"({"id":"nope","preset":"mp4"})", "No file selected."},
      {R"({"id":"video","path":)" + path_arg + R"(,"preset":"mkv","section":"65-150"})", "", video},
      {R"({"id":"nope","path":)" + path_arg + R"(,"preset":"mp3_128"})", "", picked},
      {R"({"path":)" + path_arg + R"(,"preset":"webp"})", "Unknown format."},
      {R"({"id":"gone","path":)" + path_arg + R"(,"preset":"mp4"})",
       "The file was moved or deleted."},
      {R"({"id":"torrent","preset":"mp4"})", "The file was moved or deleted."},
  };
  for (const auto& c : cases) {
    // Lets a refused conversion be shown to have added no job.
    auto before = app->state()->engine->jobs().size();
    auto a = call("convert_media", c.args);
    if (!c.error.empty()) {
      EXPECT_FALSE(a.ok) << c.args;
      EXPECT_EQ(a.text, c.error) << c.args;
      EXPECT_EQ(app->state()->engine->jobs().size(), before) << c.args;
      continue;
    }
    ASSERT_TRUE(a.ok) << c.args << ": " << a.text;
    // The answer is the new job's id as a JSON string, so it is decoded before the lookup.
    auto job = app->state()->engine->job(json::parse(a.text).value().get<std::string>());
    ASSERT_TRUE(job) << a.text;
    EXPECT_EQ(job->sourceFile, c.source.string());
    EXPECT_EQ(job->kind, "convert");
    if (c.source == video) {
      EXPECT_EQ(job->duration, 12.5);
      EXPECT_EQ(job->thumbnail, "https://img.example/t.jpg");
      // The section "65-150" is stored with three decimals, and the title shows the same times as
      // minutes and seconds: 65 is 1m05s and 150 is 2m30s.
      EXPECT_EQ(job->section, "65.000-150.000");
      EXPECT_EQ(job->title, "clip (1m05s-2m30s).mkv");
    } else {
      // A file given by path has no earlier job to take a length or picture from.
      EXPECT_EQ(job->duration, 0);
      EXPECT_EQ(job->thumbnail, "");
      EXPECT_EQ(job->title, "song (128k).mp3");
    }
  }
  auto bad = call("convert_media", R"({"path":"/x"})");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.text.find("preset"), std::string::npos) << bad.text;
}

TEST_F(CoreCommands, QuitDoesNotWaitForAnOpenDialog) {
  start();
  // Must be switched on before the command runs, or the dialog would be answered at once.
  shell->hold(true);
  // The handler is invoked directly, since call() returns only with an answer. The callback refers
  // to this promise, which accepts a single value: a second answer would throw.
  std::promise<Answer> p;
  auto f = p.get_future();
  ASSERT_TRUE(app::invoke_handler(*app, "pick_media_files", "{}", [&p](bool ok, std::string t) {
    p.set_value({true, ok, std::move(t)});
  }));
  // Waits until the dialog has really been requested, so the quit below happens while it is open.
  ASSERT_TRUE(testsupport::wait_for([&] { return shell->dialogs().size() == 1; }));
  EXPECT_EQ(f.wait_for(200ms), std::future_status::timeout);
  // Runs the quit on its own thread so that the test can put a time limit on it.
  auto done = std::async(std::launch::async, [&] { app->shutdown(); });
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  // Waiting zero seconds means the answer must already have been delivered when shutdown()
  // returns. It equals that of a cancelled dialog, an empty list.
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(f.get().text, "[]");
}

}  // namespace
