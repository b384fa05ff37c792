/*
 * Runs the yt-dlp self-update and version query, mostly against a scripted fake, and checks the
 * summary, the registry and the processes left behind. A test adjusts the Rig's config before
 * make(), because Tools is constructed from it there. self_update_ytdlp() starts the program with
 * -U, then with --version to record what it now reports. The fake logs its runs, so tests can
 * count them, and pid files show whether hung children are gone after a limit or a stop.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <fstream>
#include <future>
#include <regex>

#include "shell/recording_shell.h"
#include "support/fake_tool.h"
#include "support/fixture_server.h"
#include "support/sandbox.h"
#include "tools/tools.h"
#include "util/json.h"
#include "zip_maker.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FixtureServer;
using testsupport::Sandbox;

// The version the fake yt-dlp reports after its update run.
constexpr char kReported[] = "2099.02.03";

struct Rig {
  Sandbox box;
  fs::path bin = box.path("bin");
  tools::Config config;
  std::unique_ptr<tools::Tools> tools;

  Rig() {
    config.update_server = "https://127.0.0.1:1";
    config.manifest_env = "http://127.0.0.1:1/m.json";
    fs::create_directories(bin);
  }
  tools::Tools& make() {
    tools = std::make_unique<tools::Tools>(bin, "ZORV-Video-Downloader/1.0.0", config);
    return *tools;
  }
  // A fake yt-dlp: "--version" prints kReported, "-U" runs `update`.
  void fake(const std::string& update) {
    // The --version block exits before reaching `update`, so the text passed in governs the -U run
    // alone.
    testsupport::install_fake_tool(
        bin, "yt-dlp",
        "when --version\nout " + std::string(kReported) + "\nexit 0\nend\n" + update);
  }
};

bool process_gone(const fs::path& pidfile) {
  std::ifstream in(pidfile);
  pid_t pid = 0;
  in >> pid;
  // Signal 0 delivers nothing and only tests for existence. ESRCH means the process is gone,
  // whereas a killed child not yet waited for would still be found. A missing or empty pid file
  // leaves pid at 0 and gives false; kill() with 0 would probe the caller's own process group.
  return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(SelfUpdate, SummaryExitStatusAndRegistry) {
  // The last qualifying line becomes the summary, with blanks trimmed. ERROR must open its line,
  // while "up to date" may stand anywhere. In the fourth case stdout ends without a line break, so
  // "yt-dlp is" and " up to date" from stderr join into one line. A failing exit status means
  // failure, except that an unsupported auto-update succeeds with empty text despite exit 1.
  struct Case {
    const char* what;
    std::string script;  // the "-U" run
    bool ok;
    std::string text;  // summary, or the error
  } cases[] = {
      {"ERROR last wins over an earlier Updated",
       "out Updated yt-dlp to stable@2099.02.03\nerr ERROR: could not write the new version\nexit "
       "1",
       false, "ERROR: could not write the new version"},
      {"a leading blank hides ERROR; up to date anywhere",
       "out Latest version: 2099.02.03\nout   yt-dlp is up to date (2099.02.03)  \n"
       "err  ERROR: not at the start\nexit 0",
       true, "yt-dlp is up to date (2099.02.03)"},
      {"CR LF endings, trailing line break",
       "outraw Checking\\r\\nUpdated yt-dlp to 2099.02.03\\r\\n\nexit 0", true,
       "Updated yt-dlp to 2099.02.03"},
      {"stdout runs straight into stderr", "outraw yt-dlp is\nerr  up to date\nexit 0", true,
       "yt-dlp is up to date"},
      {"exit 0 without a qualifying line", "out Checking for updates\nout done\nexit 0", true, ""},
      {"auto-update not supported", "err ERROR: Auto-update is not supported here\nexit 1", true,
       ""},
      {"failure without a line", "out something went wrong\nexit 2", false,
       "Engine update failed."},
      {"killed by a signal", "kill 9", false, "Engine update failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.fake(c.script);
    rig.box.write("bin/ffmpeg.old-17", "previous");
    rig.box.write("bin/tools.json", R"({"yt-dlp":"2000.01.01","ffmpeg":"6.0"})");
    auto& tools = rig.make();
    auto got = tools.self_update_ytdlp();
    ASSERT_EQ(got.ok(), c.ok) << (got ? *got : got.error());
    EXPECT_EQ(got ? *got : got.error(), c.text);
    // Recorded even when the update failed or was killed, since the version is asked for after the
    // -U run either way.
    EXPECT_EQ(tools.installed().at("yt-dlp"), kReported);
    EXPECT_EQ(tools.installed().at("ffmpeg"), "6.0");
    EXPECT_FALSE(fs::exists(rig.bin / "ffmpeg.old-17"));
    const auto runs = testsupport::fake_tool_runs(rig.bin, "yt-dlp");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], (std::vector<std::string>{"--ignore-config", "-U"}));
    EXPECT_EQ(runs[1], (std::vector<std::string>{"--version"}));
  }
}

TEST(SelfUpdate, EnvironmentIsInheritedUnchanged) {
  Rig rig;
  rig.fake("env PATH PYTHONIOENCODING\nexit 0");
  ::setenv("PYTHONIOENCODING", "latin-1", 1);
  // The variable is removed right after this call, before a failed assertion could return early
  // and leave it set for later tests.
  auto got = rig.make().self_update_ytdlp();
  ::unsetenv("PYTHONIOENCODING");
  ASSERT_TRUE(got) << got.error();
  const auto env = testsupport::fake_tool_env(rig.bin, "yt-dlp");
  // One entry, because the --version run exits before the env line.
  ASSERT_EQ(env.size(), 1u);
  auto v = util::json::parse(env[0]);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["PATH"], std::string(::getenv("PATH")));
  EXPECT_EQ((*v)["PYTHONIOENCODING"], "latin-1");
}

TEST(SelfUpdate, HungRunIsKilledAtItsLimit) {
  Rig rig;
  rig.config.self_update_limit = 1s;
  const fs::path pidfile = rig.box.path("pid");
  rig.fake("when -U\npidfile " + pidfile.string() + "\nsleep 600000\nend");
  auto& tools = rig.make();
  const auto t0 = std::chrono::steady_clock::now();
  auto got = tools.self_update_ytdlp();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Engine update failed.");
  EXPECT_TRUE(process_gone(pidfile));
  // The version it still reports is recorded all the same.
  EXPECT_EQ(tools.installed().at("yt-dlp"), kReported);
}

TEST(SelfUpdate, HungVersionQueryGivesNone) {
  Rig rig;
  rig.config.version_query_limit = 1s;
  const fs::path pidfile = rig.box.path("pid");
  // Installed directly, since fake() would answer --version and exit. It prints 1.0 before
  // hanging, which shows that output from a query killed at its limit is not used.
  testsupport::install_fake_tool(rig.bin, "yt-dlp",
                                 "pidfile " + pidfile.string() + "\nout 1.0\nsleep 600000");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rig.make().ytdlp_version(), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(process_gone(pidfile));
}

TEST(SelfUpdate, VersionQueryReadsStdoutOnlyAndTrims) {
  Rig rig;
  testsupport::install_fake_tool(rig.bin, "yt-dlp",
                                 "err 1999.01.01\nout  \\t2024.05.06\\xff \nexit 3");
  // Stderr and exit status 3 do not matter. Blanks and the tab are trimmed, and the byte 0xFF,
  // invalid in UTF-8, comes back as U+FFFD, encoded EF BF BD.
  EXPECT_EQ(rig.make().ytdlp_version(), "2024.05.06\xEF\xBF\xBD");
  // The same Tools object sees the new script, so the earlier version is not reused. Output of
  // blanks alone counts as none.
  testsupport::install_fake_tool(rig.bin, "yt-dlp", "err 1999.01.01\nout  ");
  EXPECT_EQ(rig.tools->ytdlp_version(), std::nullopt);
}

TEST(SelfUpdate, MissingBinary) {
  Rig rig;
  rig.box.write("bin/tools.json", R"({"yt-dlp":"2000.01.01"})");
  auto& tools = rig.make();
  EXPECT_EQ(tools.ytdlp_version(), std::nullopt);
  auto got = tools.self_update_ytdlp();
  ASSERT_FALSE(got);
  // This is the system's text for a program that could not be started. No version is obtained
  // either, so the old entry stays.
  EXPECT_EQ(got.error(), "No such file or directory");
  EXPECT_EQ(tools.installed().at("yt-dlp"), "2000.01.01");
}

TEST(SelfUpdate, DebiansYtDlpReportsItsVersion) {
  Rig rig;
  fs::copy_file("/usr/bin/yt-dlp", rig.bin / "yt-dlp");
  auto v = rig.make().ytdlp_version();
  ASSERT_TRUE(v);
  EXPECT_TRUE(std::regex_match(*v, std::regex(R"(\d{4}\.\d{2}\.\d{2}(\.\d+)?)"))) << *v;
}

TEST(SelfUpdate, StopKillsARunningUpdateAndRefusesLaterOnes) {
  Rig rig;
  const fs::path pidfile = rig.box.path("pid");
  rig.fake("when -U\npidfile " + pidfile.string() + "\nsleep 600000\nend");
  auto& tools = rig.make();
  auto running = std::async(std::launch::async, [&] { return tools.self_update_ytdlp(); });
  // The pid file appears once the fake is running, so stop() below meets a live child.
  ASSERT_TRUE(testsupport::wait_for([&] { return fs::exists(pidfile); }));
  const auto t0 = std::chrono::steady_clock::now();
  tools.stop();
  auto got = running.get();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(got);
  EXPECT_TRUE(process_gone(pidfile));
  // Nothing is started after the stop.
  EXPECT_FALSE(tools.self_update_ytdlp());
  EXPECT_EQ(tools.ytdlp_version(), std::nullopt);
  // Just the killed -U run: neither its usual --version follow-up nor the two later calls started
  // anything.
  EXPECT_EQ(testsupport::fake_tool_runs(rig.bin, "yt-dlp").size(), 1u);
}

// An installation holds the lock: a self-update asked for meanwhile starts
// only after that installation's "done", while the version query answers
// at once.
class DoneHook : public shell::RecordingShell {
 public:
  std::function<void(const std::string&)> on_emit;
  void emit(std::string_view event, std::string payload) override {
    // The hook runs before the event is recorded and before emit() returns, so its count is taken
    // while the installation is still announcing "done".
    if (event == "tools" && on_emit) on_emit(payload);
    RecordingShell::emit(event, std::move(payload));
  }
};

TEST(SelfUpdate, WaitsForAnInstallationInProgress) {
  Rig rig;
  FixtureServer server;
  rig.config.manifest_env = server.url("/m.json");
  Sandbox tmp;
  toolstest::make_zip(tmp.path("a.zip"), {{"aria2c", toolstest::version_script("1.0"), 0100755}});
  std::ifstream in(tmp.path("a.zip"), std::ios::binary);
  const std::string zip(std::istreambuf_iterator<char>(in), {});
  testsupport::Route slow;
  slow.body = zip;
  // About 20 pieces 60 ms apart stretch the download to some 1.2 s, leaving time for both calls
  // below to fall inside it. The floor of 1 prevents a chunk size of 0 for a zip under 20 bytes.
  slow.chunk_size = std::max<std::size_t>(zip.size() / 20, 1);
  slow.chunk_delay = 60ms;
  server.route("/a.zip", slow);
  server.answer("/m.json", 200,
                R"({"tools":[{"id":"aria2c","version":"1.0","url":")" + server.url("/a.zip") +
                    R"(","sha256":")" + toolstest::sha256_hex(zip) + R"(","size":)" +
                    std::to_string(zip.size()) + R"(,"files":["aria2c"]}]})");
  rig.fake("when -U\nout Updated yt-dlp to 2099.02.03\nend");
  auto& tools = rig.make();

  DoneHook shell;
  // -1 means that no "done" has been seen yet. It is atomic because the hook may run on a pool
  // thread while the test reads it.
  std::atomic<int> updates_at_done{-1};
  shell.on_emit = [&](const std::string& payload) {
    if (payload.find("\"done\"") == std::string::npos) return;
    int n = 0;
    for (const auto& run : testsupport::fake_tool_runs(rig.bin, "yt-dlp"))
      n += run.size() == 2 && run[1] == "-U";
    updates_at_done = n;
  };
  boost::asio::thread_pool pool(2);
  std::promise<tools::InstallResult> installed;
  tools.install(shell, pool, [&](tools::InstallResult r) { installed.set_value(std::move(r)); });
  ASSERT_TRUE(shell.wait_for_event("tools", 1, 5000));

  auto update = std::async(std::launch::async, [&] { return tools.self_update_ytdlp(); });
  EXPECT_EQ(tools.ytdlp_version(), kReported);
  EXPECT_EQ(updates_at_done.load(), -1) << "the version query waited for the installation";

  auto result = installed.get_future().get();
  ASSERT_TRUE(result) << result.error();
  auto got = update.get();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "Updated yt-dlp to 2099.02.03");
  // Zero rather than -1: "done" was announced, and no -U run had begun by then.
  EXPECT_EQ(updates_at_done.load(), 0);
  // Lets the completion callback return before the promise it uses is destroyed.
  pool.join();
}

}  // namespace
