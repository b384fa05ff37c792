/*
 * Drives the commands version_info, engine_info, setup_tools and update_engine through the real
 * dispatcher and compares their answers as exact text. The fixture's tests prepare server routes
 * and fake tools, call start() to build the app over them, and then wait on a promise that the
 * command's callback fills. The folder data/bin in the sandbox is the shared state: it holds the
 * registry tools.json, the scripted tools and the logs of their runs, which some tests delete to
 * count afresh. The quit tests run this same binary again as a child process, because that run
 * ends itself with _Exit, and the parent judges it by its printed line and exit status.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "app/app.h"
#include "shell/recording_shell.h"
#include "support/fake_tool.h"
#include "support/fixture_server.h"
#include "support/sandbox.h"
#include "tools/manifest.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/process.h"
#include "util/text.h"

namespace {

namespace fs = std::filesystem;
namespace json = util::json;
using namespace std::chrono_literals;
using testsupport::FixtureServer;
using testsupport::Route;

// Runs during static initialization, before main and so before any test starts a thread.
// sodium_init gives 1 when the library is already initialized, so only a negative result is a
// failure.
[[maybe_unused]] const bool curl_ready = [] {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return sodium_init() >= 0;
}();

// Passed in as the application's version and expected back as "installed" and in the User-Agent
// header.
constexpr char kVersion[] = "1.0.18";
// Differs from the registry versions used below (2023.01.01), so an answer shows whether it came
// from running yt-dlp or from tools.json.
constexpr char kReported[] = "2099.01.01";

struct Answer {
  bool ok = false;
  std::string text;
};

// Reads until end of file and does not ask for a size first, which /proc files need because they
// report none. A file that cannot be opened gives an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lowercase hex, high half of the byte first: 0x4f gives digits[4] and digits[15], so "4f".
std::string sha256_hex(const std::string& data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A zip holding one executable script `name` that answers --version.
std::string zip_of(const std::string& name) {
  testsupport::Sandbox tmp;
  const fs::path zip = tmp.path("p.zip");
  // The arguments after the script arrive as sys.argv[1] (the zip) and sys.argv[2] (the entry's
  // name). The high 16 bits of external_attr hold the Unix mode, here a regular file with 0755,
  // and create_system 3 marks the entry as made on Unix so that the mode counts. Without them the
  // unpacked script might not be executable.
  auto child = util::new_tool_command("/usr/bin/python3")
                   .arg("-c")
                   .arg(
                       "import sys, zipfile\n"
                       "i = zipfile.ZipInfo(sys.argv[2], date_time=(2020, 1, 1, 0, 0, 0))\n"
                       "i.create_system = 3\n"
                       "i.external_attr = 0o100755 << 16\n"
                       "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                       "    z.writestr(i, \"#!/bin/sh\\necho 1.0\\n\")\n")
                   .arg(zip.string())
                   .arg(name)
                   .start();
  EXPECT_TRUE(child) << child.error();
  // EXPECT is used because ASSERT cannot return from a function with a result; a failed start
  // therefore gives an empty archive and a recorded failure.
  if (!child) return {};
  auto status = child->wait();
  EXPECT_TRUE(status && status->success());
  // The bytes are read into memory before tmp goes out of scope.
  return read(zip);
}

// The recording shell with a look at each event as it is sent.
class HookShell : public shell::RecordingShell {
 public:
  // Runs on the thread that emits, which waits for it to return. Set it before start(), since
  // nothing guards the assignment against an emit on another thread.
  std::function<void(std::string_view, const std::string&)> on_emit;
  void emit(std::string_view event, std::string payload) override {
    // The hook comes before the recording, so a test that sees an event in the recorder knows its
    // hook has already finished.
    if (on_emit) on_emit(event, payload);
    RecordingShell::emit(event, std::move(payload));
  }
};

// The real start-up over the recording shell, with an https update server
// for the application manifest and an http server for the tool manifest.
class ToolCommands : public ::testing::Test {
 protected:
  // Builds and sets up a new app over the fixture's sandbox, servers and shell. A test may call it
  // again after stop(), and the files in the sandbox carry over.
  void start(const std::function<void(tools::Config&)>& tweak = {}) {
    app::AppOptions opt;
    opt.data_dir = sandbox.path("data");
    opt.downloads_dir = sandbox.path("Downloads");
    opt.exe_path = "/opt/zorv/zorv";
    opt.version = kVersion;
    opt.tools_config.update_server = update_server.base();
    opt.tools_config.ca_file = FixtureServer::ca_file();
    opt.tools_config.manifest_env = tool_server.url("/m.json");
    opt.tools_config.warm_up_limit = 5s;
    // Fixed so that min_os and max_os in a manifest are judged the same way on every machine.
    opt.tools_config.versions_os = tools::OsVersion{2, 36};
    // Applied after the defaults and before the App is built, so a test can override any of the
    // tool settings above.
    if (tweak) tweak(opt.tools_config);
    app = std::make_shared<app::App>(shell, opt);
    auto r = app::setup_app(*app, {"zorv", "--minimized"});
    ASSERT_TRUE(r.ok()) << r.error();
  }
  // May run twice, once in a test and again from TearDown; the reset pointer makes the second call
  // do nothing.
  void stop() {
    if (app) app->shutdown();
    app.reset();
  }
  void TearDown() override { stop(); }

  // The callback shares ownership of the promise because it can outlive this call. It must answer
  // once only: a second set_value would throw.
  std::future<Answer> call_async(const std::string& name, const std::string& args = "") {
    auto p = std::make_shared<std::promise<Answer>>();
    auto f = p->get_future();
    bool handled = app::invoke_handler(*app, name, args, [p](bool ok, std::string text) {
      p->set_value({ok, std::move(text)});
    });
    EXPECT_TRUE(handled) << name;
    // Without a handler no callback would fill the promise, and get() would wait forever.
    if (!handled) p->set_value({false, "not handled"});
    return f;
  }
  Answer call(const std::string& name, const std::string& args = "") {
    return call_async(name, args).get();
  }

  // A manifest entry for a package `id` served by the tool server.
  std::string publish_package(const std::string& id, Route route = {}) {
    // The hash and size in the entry come from the same bytes that are served. The route's body is
    // overwritten with them, so a caller's Route only decides how they are sent, for example in
    // slow chunks.
    const std::string zip = zip_of(id);
    route.body = zip;
    tool_server.route("/" + id + ".zip", route);
    return R"({"id":")" + id + R"(","version":"1.0","url":")" + tool_server.url("/" + id + ".zip") +
           R"(","sha256":")" + sha256_hex(zip) + R"(","size":)" + std::to_string(zip.size()) +
           R"(,"files":[")" + id + R"("]})";
  }
  void tool_manifest(const std::string& entries) {
    tool_server.answer("/m.json", 200, R"({"tools":[)" + entries + "]}");
  }

  fs::path bin() const { return sandbox.path("data/bin"); }
  // A fake yt-dlp whose "--version" answers kReported; `update` is its -U.
  void fake_ytdlp(const std::string& update, const std::string& version = kReported) {
    // The --version block ends with exit 0, so the lines of `update` are reached only by runs with
    // other arguments. With an empty `update` the tool does nothing but report its version.
    testsupport::install_fake_tool(bin(), "yt-dlp",
                                   "when --version\nout " + version + "\nexit 0\nend\n" + update);
  }
  // Each logged run adds 1 if "-U" is among its arguments and 0 if not, so version probes are left
  // out. Deleting yt-dlp.argv starts the count again.
  std::size_t update_runs() const {
    std::size_t n = 0;
    for (const auto& run : testsupport::fake_tool_runs(bin(), "yt-dlp"))
      n += std::find(run.begin(), run.end(), "-U") != run.end();
    return n;
  }

  // Members are destroyed in reverse order, so the app goes first and the servers and the folders
  // it uses outlive it.
  testsupport::Sandbox sandbox{true};
  FixtureServer update_server{FixtureServer::Scheme::https};
  FixtureServer tool_server;
  std::shared_ptr<HookShell> shell = std::make_shared<HookShell>();
  std::shared_ptr<app::App> app;
};

Route answer(int status, std::string body, std::string type = "application/json") {
  Route r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}

// checkedAt is the clock at the answer: checked, then set to 0.
std::string without_clock(const std::string& answer, std::int64_t t0, std::int64_t t1) {
  // For example "checkedAt":1700000000000 becomes "checkedAt":0, provided the number lies between
  // t0 and t1. An answer without the field fails the test and is returned unchanged.
  std::smatch m;
  static const std::regex re("\"checkedAt\":(\\d+)");
  if (!std::regex_search(answer, m, re)) {
    ADD_FAILURE() << answer;
    return answer;
  }
  const std::int64_t at = std::stoll(m[1]);
  // Both bounds are inclusive, because the call can begin and end within one millisecond.
  EXPECT_GE(at, t0);
  EXPECT_LE(at, t1);
  return std::regex_replace(answer, re, "\"checkedAt\":0");
}

// Each case restarts the app on the same sandbox with one or both servers out of reach or giving
// odd answers. The two halves of the answer are independent: losing one server must not blank what
// the other one gave.
TEST_F(ToolCommands, VersionInfoOverLoopback) {
  const std::string app_doc =
      R"({"version":"1.1.0","notes":"Faster","pub_date":"2024-05-01T00:00:00Z","platforms":{}})";
  const std::string rows = R"([{"id":"ffmpeg","installed":"6.0","latest":"7.0","name":"FFmpeg"}])";
  const std::string app_full =
      R"({"date":"2024-05-01T00:00:00Z","installed":"1.0.18","latest":"1.1.0","notes":"Faster"})";
  const std::string app_nulls = R"({"date":null,"installed":"1.0.18","latest":null,"notes":null})";
  struct Case {
    const char* what;
    bool app_up, tools_up;
    std::optional<Route> app_route;  // none: the full document
    // `online` follows the application server alone, and is not the same as having read a version.
    // The body [] with status 200 counts as online though it yields only nulls, while the full
    // document with status 503 counts as offline.
    bool app_read, online, rows_shown;
  } cases[] = {
      {"both up", true, true, {}, true, true, true},
      {"only the application server", true, false, {}, true, true, false},
      {"only the tool server", false, true, {}, false, false, true},
      {"neither", false, false, {}, false, false, false},
      {"an application manifest []", true, true, answer(200, "[]"), false, true, true},
      {"JSON with a failure status", true, true, answer(503, app_doc), false, false, true},
      {"a body that is not JSON", true, true, answer(200, "{version", "text/plain"), false, false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.app_route) {
      update_server.route("/update/latest-linux.json", *c.app_route);
    } else {
      update_server.answer("/update/latest-linux.json", 200, app_doc);
    }
    tool_manifest(
        R"({"id":"ffmpeg","name":"FFmpeg","version":"7.0","url":"https://x.invalid/f.zip","sha256":"00","size":1,"files":["ffmpeg"]})");
    // "installed" comes from this registry and "latest" from the tool manifest. When the manifest
    // cannot be fetched the rows are empty, although the registry still lists ffmpeg.
    sandbox.write("data/bin/tools.json", R"({"ffmpeg":"6.0"})");
    // The fixture's servers keep running in every case; one that should be down is replaced by an
    // address on port 1.
    start([&](tools::Config& c2) {
      if (!c.app_up) c2.update_server = "https://127.0.0.1:1";
      if (!c.tools_up) c2.manifest_env = "http://127.0.0.1:1/m.json";
    });
    const std::int64_t t0 = util::now_ms();
    auto a = call("version_info");
    const std::int64_t t1 = util::now_ms();
    ASSERT_TRUE(a.ok) << a.text;
    // The comparison is of text, so the keys must stand in the order of the answer, which is
    // alphabetical.
    const std::string want = R"({"app":)" + (c.app_read ? app_full : app_nulls) +
                             R"(,"checkedAt":0,"online":)" + (c.online ? "true" : "false") +
                             R"(,"tools":)" + (c.rows_shown ? rows : "[]") + "}";
    EXPECT_EQ(without_clock(a.text, t0, t1), want);
    stop();
  }
  const auto agent = "ZORV-Video-Downloader/" + std::string(kVersion);
  for (const auto& r : update_server.requests())
    EXPECT_EQ(r.header("User-Agent"), agent);
  for (const auto& r : tool_server.requests())
    EXPECT_EQ(r.header("User-Agent"), agent);
  // Two of the seven cases point the app at another address, which leaves five. The exact count
  // also shows that each start and call together fetch the document once.
  EXPECT_EQ(update_server.count("/update/latest-linux.json"), 5u);
}

TEST_F(ToolCommands, VersionInfoLimitsAStallingServer) {
  Route stalled;
  stalled.body = R"({"version":"1.1.0"})";
  // The server sends three bytes of the body and then goes quiet, so the connection succeeds and
  // only version_info_timeout can end the wait. The 5 s bound below leaves room around that 1 s
  // limit.
  stalled.stall_after = 3;
  update_server.route("/update/latest-linux.json", stalled);
  tool_manifest(R"({"id":"ffmpeg","version":"7.0"})");
  start([](tools::Config& c) { c.version_info_timeout = 1s; });
  const auto t0 = std::chrono::steady_clock::now();
  auto a = call("version_info");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_TRUE(a.ok) << a.text;
  // The tool row survives the application server's timeout. Without a "name" in the manifest the
  // id is shown, and without a registry "installed" is null.
  EXPECT_EQ(without_clock(a.text, 0, util::now_ms()),
            R"({"app":{"date":null,"installed":"1.0.18","latest":null,"notes":null},)"
            R"("checkedAt":0,"online":false,)"
            R"("tools":[{"id":"ffmpeg","installed":null,"latest":"7.0","name":"ffmpeg"}]})");
}

TEST_F(ToolCommands, VersionRowsAreReadLeniently) {
  update_server.answer("/update/latest-linux.json", 200, "{}");
  // With the OS fixed at 2.36, aria2c is dropped because it needs 2.40, and deno stays because
  // 2.36 lies between 2.31 and 3.0. ffmpeg is dropped for its arch, while deno's arch of 5 is not
  // text and is ignored. Malformed entries still give rows: the version 7 stays a number, the id 5
  // becomes "", and 42 gives an empty id and name with null versions.
  tool_manifest(R"({"id":"yt-dlp","name":"yt-dlp","version":"2024.04.09"},)"
                R"({"id":"ffmpeg","version":"7.0","arch":"sparc64"},)"
                R"({"id":"aria2c","version":"1.37","min_os":"2.40"},)"
                R"({"id":"deno","version":"1.44","min_os":"2.31","max_os":"3.0","arch":5},)"
                R"({"id":"qjs","name":null,"version":7},)"
                R"({"id":5,"version":"1"},)"
                R"(42)");
  // The ffmpeg entry here must not bring back the row that its manifest entry loses. yt-dlp's
  // version is the fallback for the second half of the test.
  sandbox.write("data/bin/tools.json", R"({"yt-dlp":"2023.01.01","deno":"1.40","ffmpeg":"6.0"})");
  fake_ytdlp("");
  start();
  const std::string rest = R"({"id":"deno","installed":"1.40","latest":"1.44","name":"deno"},)"
                           R"({"id":"qjs","installed":null,"latest":7,"name":null},)"
                           R"({"id":"","installed":null,"latest":"1","name":""},)"
                           R"({"id":"","installed":null,"latest":null,"name":""}]})";
  const std::string head =
      R"({"app":{"date":null,"installed":"1.0.18","latest":null,"notes":null},)"
      R"("checkedAt":0,"online":true,"tools":[)";
  auto a = call("version_info", "{}");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(without_clock(a.text, 0, util::now_ms()),
            head + R"({"id":"yt-dlp","installed":")" + kReported +
                R"(","latest":"2024.04.09","name":"yt-dlp"},)" + rest);

  // yt-dlp that reports nothing: the registry's version.
  testsupport::install_fake_tool(bin(), "yt-dlp", "exit 1");
  a = call("version_info");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(
      without_clock(a.text, 0, util::now_ms()),
      head + R"({"id":"yt-dlp","installed":"2023.01.01","latest":"2024.04.09","name":"yt-dlp"},)" +
          rest);
}

TEST_F(ToolCommands, EngineInfoWithAndWithoutRegistry) {
  start();
  auto a = call("engine_info");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, R"({"tools":{},"ytdlp":null})");

  // Written while the app is running, so the second answer shows that the registry is read at the
  // call and not just at start-up. "tools" repeats every key of it, including the dotted ones,
  // while "ytdlp" is what the tool itself reports: 2099.01.01 beside the registry's 2023.01.01.
  sandbox.write(
      "data/bin/tools.json",
      R"({"yt-dlp.main":"yt-dlp","yt-dlp":"2023.01.01","ffmpeg":"6.0","yt-dlp.dir":"gone"})");
  fake_ytdlp("");
  a = call("engine_info", "{}");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, R"({"tools":{"ffmpeg":"6.0","yt-dlp":"2023.01.01","yt-dlp.dir":"gone",)"
                    R"("yt-dlp.main":"yt-dlp"},"ytdlp":")" +
                        std::string(kReported) + R"("})");
}

TEST_F(ToolCommands, SetupToolsAnswersAndProbesTheEncoderEitherWay) {
  // Two packages: the events come entry by entry, phase by phase.
  tool_manifest(publish_package("aria2c") + "," + publish_package("deno"));
  start();
  testsupport::install_fake_tool(bin(), "ffmpeg", "exit 0");
  auto a = call("setup_tools");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, R"(["aria2c","deno"])");
  // A phase can send several progress events, so neighbours with the same id and phase are folded
  // into one: three aria2c:download events in a row leave a single step.
  std::vector<std::string> seen;
  for (const auto& e : shell->events_named("tools")) {
    auto v = json::parse(e.payload);
    ASSERT_TRUE(v);
    std::string step = (*v)["id"].get<std::string>() + ":" + (*v)["phase"].get<std::string>();
    if (seen.empty() || seen.back() != step) seen.push_back(step);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"aria2c:download", "aria2c:verify", "aria2c:install",
                                            "aria2c:done", "deno:download", "deno:verify",
                                            "deno:install", "deno:done"}));
  // The probe need not be over when the command answers, so its run is waited for.
  EXPECT_TRUE(
      testsupport::wait_for([&] { return !testsupport::fake_tool_runs(bin(), "ffmpeg").empty(); }));

  // A failing installation: its text, and still a probe (of a fresh ffmpeg,
  // since the answer is cached by the file's size and time).
  tool_server.answer("/m.json", 404, "gone");
  // Unlinked first: the earlier probe's ffmpeg may still be running.
  fs::remove(bin() / "ffmpeg");
  testsupport::install_fake_tool(bin(), "ffmpeg", "exit 0");
  // With the old run log gone, a run found below must belong to the second call.
  fs::remove(bin() / "ffmpeg.argv");
  a = call("setup_tools", "{}");
  ASSERT_FALSE(a.ok);
  // rfind from position 0 equal to 0 is a test for a prefix; the reason after the host is left
  // open.
  EXPECT_EQ(a.text.rfind("Could not reach 127.0.0.1: ", 0), 0u) << a.text;
  EXPECT_TRUE(
      testsupport::wait_for([&] { return !testsupport::fake_tool_runs(bin(), "ffmpeg").empty(); }));
}

TEST_F(ToolCommands, UpdateEngineCombinesInstallationAndSelfUpdate) {
  const std::string entry = publish_package("aria2c");
  start();
  // The self-update decides the result: if it works, a failed installation goes unmentioned. If
  // both fail, the installation's error is given and not the tool's "cannot write". Successful
  // texts carry quotes because they are JSON strings, while errors are plain text.
  struct Case {
    bool install_ok;
    std::string update;  // the fake's -U run
    bool ok;
    std::string text;  // empty: the installation's error
  } cases[] = {
      {true, "out Updated yt-dlp to 2099.01.01\nexit 0", true, "\"Updated yt-dlp to 2099.01.01\""},
      {true, "out Checking\nexit 0", true, "\"Engine is up to date.\""},
      {true, "err ERROR: cannot write\nexit 1", false, "ERROR: cannot write"},
      {false, "out Updated yt-dlp to 2099.01.01\nexit 0", true, "\"Updated yt-dlp to 2099.01.01\""},
      {false, "out yt-dlp is up to date\nexit 0", true, "\"yt-dlp is up to date\""},
      {false, "exit 0", true, "\"Engine is up to date.\""},
      {false, "err ERROR: cannot write\nexit 1", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update + (c.install_ok ? " / installation works" : " / no manifest"));
    if (c.install_ok) {
      tool_manifest(entry);
    } else {
      tool_server.answer("/m.json", 404, "gone");
    }
    fake_ytdlp(c.update);
    auto a = call("update_engine");
    EXPECT_EQ(a.ok, c.ok) << a.text;
    if (c.text.empty()) {
      EXPECT_EQ(a.text.rfind("Could not reach 127.0.0.1: ", 0), 0u) << a.text;
    } else {
      EXPECT_EQ(a.text, c.text);
    }
    // The self-update runs exactly once whether or not the installation worked. Deleting the log
    // afterwards lets the next case expect 1 again.
    EXPECT_EQ(update_runs(), 1u);
    fs::remove(bin() / "yt-dlp.argv");
  }
}

// While an installation's download is held, the versions views answer, and
// the self-update of update_engine runs only after its "done".
TEST_F(ToolCommands, VersionViewsDoNotWaitForAnInstallation) {
  update_server.answer("/update/latest-linux.json", 200, R"({"version":"1.1.0"})");
  Route slow;
  slow.chunk_size = 4;
  slow.chunk_delay = 40ms;
  // The flag is shared by pointer, so clearing it later also reaches the copy of the route that
  // publish_package hands to the server.
  slow.held = std::make_shared<std::atomic<bool>>(true);
  tool_manifest(publish_package("aria2c", slow));
  fake_ytdlp("out Updated yt-dlp to 2099.01.01");
  // Both values are atomic because the hook writes them on the emitting thread. The -1 stands for
  // a "done" that was never seen.
  std::atomic<bool> done{false};
  std::atomic<int> updates_at_done{-1};
  shell->on_emit = [&](std::string_view event, const std::string& payload) {
    if (event != "tools" || payload.find("\"done\"") == std::string::npos) return;
    // Counted at the moment "done" is emitted, before the emitting thread can go on.
    updates_at_done = static_cast<int>(update_runs());
    done = true;
  };
  start();
  auto setup = call_async("setup_tools");
  // The first event shows that the installation has begun, so update_engine is certain to arrive
  // second.
  ASSERT_TRUE(shell->wait_for_event("tools", 1, 5000));
  auto update = call_async("update_engine");

  // A view that waited for the installation would never answer while the
  // package is held.
  auto answered = [](std::future<Answer> f) -> Answer {
    // The limit turns a hang into a failure. The future comes from a promise and not from
    // std::async, so dropping it unanswered does not block.
    if (f.wait_for(60s) == std::future_status::ready) return f.get();
    ADD_FAILURE() << "the versions views waited for the installation";
    return {false, "no answer"};
  };
  auto info = answered(call_async("engine_info"));
  ASSERT_TRUE(info.ok) << info.text;
  EXPECT_NE(info.text.find(kReported), std::string::npos);
  auto versions = answered(call_async("version_info"));
  ASSERT_TRUE(versions.ok) << versions.text;
  EXPECT_NE(versions.text.find(R"("online":true)"), std::string::npos);
  // Checked before the release: the views answered while the package was still on its way.
  EXPECT_FALSE(done.load());
  slow.held->store(false);

  EXPECT_EQ(setup.get().text, R"(["aria2c"])");
  EXPECT_EQ(update.get().text, "\"Updated yt-dlp to 2099.01.01\"");
  // No -U run had begun when the installation finished, and exactly one exists at the end, so the
  // self-update came after it.
  EXPECT_EQ(updates_at_done.load(), 0);
  EXPECT_EQ(update_runs(), 1u);
}

// Quitting while tool work is under way, in a process of its own: the real
// start-up, a command, then quit_app and the shutdown that main runs.
std::string child_processes() {
  // The kernel lists children under the thread that created them, so every thread's file has to be
  // read. The lists are joined without a separator, which is enough because the caller only asks
  // whether the result is empty.
  std::string out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string line = read(task.path() / "children");
    out += std::string(util::trim(line));
  }
  return out;
}

TEST(ToolQuitChild, Run) {
  // In an ordinary run of the suite the variable is unset and the test is skipped. The parent sets
  // all four variables together, so the others are read without a test.
  const char* mode = std::getenv("KQZ_TOOLQUIT_MODE");
  if (!mode) GTEST_SKIP() << "run by ToolQuit only";
  const fs::path root = std::getenv("KQZ_TOOLQUIT_DIR");
  auto shell = std::make_shared<shell::RecordingShell>();
  app::AppOptions opt;
  opt.data_dir = root / "data";
  opt.downloads_dir = root / "Downloads";
  opt.exe_path = "/opt/zorv/zorv";
  opt.version = kVersion;
  opt.tools_config.update_server = "https://127.0.0.1:1";
  opt.tools_config.manifest_env = std::getenv("KQZ_TOOLQUIT_MANIFEST");
  auto app = std::make_shared<app::App>(shell, opt);
  ASSERT_TRUE(app::setup_app(*app, {"zorv", "--minimized"}).ok());

  const bool setup = std::string(mode) == "setup";
  app::invoke_handler(*app, setup ? "setup_tools" : "update_engine", "", [](bool, std::string) {});
  if (setup) {
    ASSERT_TRUE(shell->wait_for_event("tools", 1, 10000));
    // The event tells that the installation has started; the pause gives the download time to
    // reach the point where the server stalls.
    std::this_thread::sleep_for(300ms);
  } else {
    // The fake writes its pid file only in a -U run, so the file shows that the self-update is
    // under way.
    ASSERT_TRUE(
        testsupport::wait_for([&] { return fs::exists(std::getenv("KQZ_TOOLQUIT_PIDFILE")); }));
  }
  const auto t0 = std::chrono::steady_clock::now();
  app::quit_app(*app);
  app->shutdown();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  // The parent parses this line with a regular expression, so the two formats must change
  // together.
  std::printf("quit_ms=%lld children=[%s]\n", static_cast<long long>(ms.count()),
              child_processes().c_str());
  // _Exit does not flush stdio buffers, so the line would be lost in the pipe without this. It
  // also skips destructors, so nothing after the measured shutdown can tidy up what was left
  // behind.
  std::fflush(stdout);
  std::_Exit(shell->exit_code() == 0 ? 0 : 3);
}

TEST(ToolQuit, EndsToolWorkAtOnce) {
  testsupport::Sandbox box(true);
  FixtureServer server;
  // The body is not a real archive, which does not matter: it stalls after 1000 of its 262144
  // bytes, so it is never complete enough to be checked or unpacked.
  std::string zip(256 * 1024, 'z');
  Route stalled;
  stalled.body = zip;
  stalled.stall_after = 1000;
  server.route("/aria2c.zip", stalled);
  server.answer("/m.json", 200,
                R"({"tools":[{"id":"aria2c","version":"1.0","url":")" + server.url("/aria2c.zip") +
                    R"(","sha256":")" + sha256_hex(zip) + R"(","size":)" +
                    std::to_string(zip.size()) + R"(,"files":["aria2c"]}]})");
  // In update mode the installation fails quickly on this 404, and the command goes on to the
  // self-update, which then hangs.
  server.answer("/none.json", 404, "");
  const fs::path pidfile = box.path("ytdlp.pid");
  testsupport::install_fake_tool(box.path("data/bin"), "yt-dlp",
                                 "when -U\npidfile " + pidfile.string() + "\nsleep 600000\nend");

  for (const char* name : {"setup", "update"}) {
    const std::string mode = name;
    SCOPED_TRACE(mode);
    const auto t0 = std::chrono::steady_clock::now();
    auto started =
        util::Command("/proc/self/exe")
            .arg("--gtest_filter=ToolQuitChild.Run")
            .env("KQZ_TOOLQUIT_MODE", mode)
            .env("KQZ_TOOLQUIT_DIR", box.root().string())
            .env("KQZ_TOOLQUIT_MANIFEST", server.url(mode == "setup" ? "/m.json" : "/none.json"))
            .env("KQZ_TOOLQUIT_PIDFILE", pidfile.string())
            .set_stdout(util::Stdio::pipe)
            .start();
    ASSERT_TRUE(started) << started.error();
    util::Child child = std::move(*started);
    // Well under the 60 s stall guard and the 600 s self-update limit.
    bool ended = testsupport::wait_for(
        [&] {
          // An error ends the wait just as an exit status does; only an empty status means the
          // child is still running.
          auto st = child.try_wait();
          return !st || st->has_value();
        },
        40s);
    if (!ended) {
      // The whole tree is killed, since a child that hangs may still have a tool running, and the
      // child is then waited for so that no zombie stays.
      util::kill_tree(child.pid());
      (void)child.wait();
      FAIL() << "the process did not end after quit";
    }
    // Read only after the child has ended, so its output must fit in the pipe's buffer; a child
    // that filled the pipe would block and look like a hang.
    const std::string out = util::read_to_end(child.stdout_pipe());
    EXPECT_TRUE(child.wait()->success()) << out;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 40s);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(quit_ms=(\d+) children=\[(.*)\])"))) << out;
    // This bounds the quit alone, as measured inside the child. The 40 s above also cover its
    // start-up and the wait for the tool work to begin.
    EXPECT_LT(std::stoll(m[1]), 10000) << out;
    EXPECT_EQ(m[2], "") << "child processes left";
    if (mode == "update") {
      std::ifstream in(pidfile);
      pid_t pid = 0;
      in >> pid;
      ASSERT_GT(pid, 0);
      // Signal 0 sends nothing and only checks that the process exists. A zombie would still be
      // found, so ESRCH means that the tool has ended and been reaped as well.
      EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
    }
  }
}

}  // namespace
