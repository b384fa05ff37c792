// The real program, with every kind of long work in flight, ended by each
// way a program ends on the desktop: no tool it started outlives it, and
// none starts after the quit began.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "page_test.h"
#include "support/fixture_server.h"
#include "support/tools_sandbox.h"

namespace {

namespace fs = std::filesystem;
using guitest::Child;
using guitest::Json;
using namespace std::chrono_literals;

// The process's state letter and parent from /proc; none once it is gone.
struct ProcState {
  char state = 0;
  pid_t parent = 0;
};
// A /proc file's text; empty when the process went while it was read.
std::string proc_text(const fs::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<ProcState> proc_state(pid_t pid) {
  const std::string text = proc_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 4 > text.size()) return std::nullopt;
  ProcState s;
  s.state = text[close + 2];
  s.parent = static_cast<pid_t>(std::atoi(text.c_str() + close + 4));
  return s;
}

bool running(pid_t pid) {
  auto s = proc_state(pid);
  return s && s->state != 'Z' && s->state != 'X';
}

std::set<pid_t> started_tools(const fs::path& dir) {
  std::set<pid_t> pids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    pids.insert(static_cast<pid_t>(std::stoi(e.path().filename().string())));
  return pids;
}

// An X server of the program's own, so that losing it is the program's
// loss alone.
struct OwnDisplay {
  std::unique_ptr<Child> server;
  std::string name;

  OwnDisplay() {
    for (int n = 90 + static_cast<int>(::getpid() % 400) * 2; n < 1100; n += 7) {
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) continue;
      name = ":" + std::to_string(n);
      server = std::make_unique<Child>(std::vector<std::string>{"Xvfb", name, "-nolisten", "tcp",
                                                                "-screen", "0", "1280x800x24"});
      if (testsupport::wait_for([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(n)); },
                                10s) &&
          server->wait_exit(0) < 0)
        return;
      server.reset();
    }
    name.clear();
  }
};

enum class Way { command, signal, tray, display };

class QuitGui : public guitest::PageTest {};

TEST_F(QuitGui, NoToolOutlivesTheProgramNorStartsAfterTheQuitHoweverItEnds) {
  // The tools' package list never answers: an installation stays under way.
  testsupport::FixtureServer server;
  auto release = std::make_shared<std::atomic<bool>>(false);
  testsupport::Route silent;
  silent.handler = [release](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 3000 && !*release; ++i)
      std::this_thread::sleep_for(10ms);
    res.status = 503;
  };
  server.route("/m.json", silent);
  testsupport::EnvVar manifest("KQZ_TOOLS_MANIFEST", server.url("/m.json"));

  const std::vector<std::pair<Way, const char*>> ways = {{Way::command, "the page's quit"},
                                                         {Way::signal, "SIGTERM"},
                                                         {Way::tray, "the tray's Quit"},
                                                         {Way::display, "the display's loss"}};
  for (const auto& [way, way_name] : ways) {
    SCOPED_TRACE(way_name);
    fs::remove_all(data_dir());
    const fs::path pids = box_.path("pids");
    fs::remove_all(pids);
    fs::create_directories(pids);
    // Every yt-dlp (the YouTube link's metadata read, a download, the
    // channel check) and the magnet's aria2c hangs, with its process id left
    // in `pids`.
    const fs::path bin = data_dir() / "bin";
    const std::string stuck = "pidfile " + pids.string() + "/{pid}\nsleep 600000\n";
    testsupport::install_fake_ytdlp(bin, stuck);
    testsupport::install_fake_aria2c(bin, stuck);
    testsupport::install_fake_ffmpeg(bin);
    testsupport::install_fake_tool(bin, "ffprobe", "");
    testsupport::install_fake_tool(bin, "deno", "");
    write_data("follows.json",
               R"([{"id":"f1","url":"https://www.youtube.com/@quitting","name":"Q","kind":"video",)"
               R"("seen":[],"added":1,"lastCheck":0,"lastNew":0,"downloaded":0,"error":""}])");

    OwnDisplay display;
    ASSERT_FALSE(display.name.empty()) << "no X server of its own";
    testsupport::EnvVar display_env("DISPLAY", display.name);
    guitest::WebDriver driver;
    driver.start_session(KQZ_PROGRAM, {});
    auto run = [&](const std::string& script, const Json& args = Json::array()) {
      return driver.execute(script, args);
    };
    ASSERT_TRUE(testsupport::wait_for(
        [&] { return run("return document.getElementById('sideVerText').textContent") != "v…"; },
        30s));

    Json items = Json::array();
    for (const char* url :
         {"https://www.youtube.com/watch?v=abcdefghijk", "https://vimeo.com/123456",
          "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=quit"}) {
      const std::string link = url;
      items.push_back(Json{{"url", link},
                           {"kind", link.rfind("magnet:", 0) == 0 ? "torrent" : "video"},
                           {"quality", "best"},
                           {"format", ""}});
    }
    // Sent without waiting: a check and an installation answer only when done.
    run("call('add_downloads', {items: arguments[0]}); call('follow_check', {}); "
        "call('setup_tools', {}); return null;",
        Json::array({items}));
    const std::size_t tools = 4;  // metadata read, download, magnet, channel
    ASSERT_TRUE(testsupport::wait_for([&] { return started_tools(pids).size() == tools; }, 30s))
        << started_tools(pids).size() << " tools running";
    ASSERT_TRUE(testsupport::wait_for([&] { return server.count("/m.json") > 0; }, 30s));
    const std::set<pid_t> before = started_tools(pids);
    const auto parent = proc_state(*before.begin());
    ASSERT_TRUE(parent);
    const pid_t program = parent->parent;
    for (pid_t tool : before) {
      auto s = proc_state(tool);
      ASSERT_TRUE(s && s->parent == program) << "every tool is the program's own child";
    }

    // The page's script may not get its answer back: the program it runs in
    // is ending.
    auto quit_by_page = [&](const std::string& script) {
      try {
        run(script);
      } catch (const std::exception&) {
      }
    };
    switch (way) {
      case Way::command:
        quit_by_page("call('quit_app', {}); return null;");
        break;
      case Way::signal:
        ASSERT_EQ(::kill(program, SIGTERM), 0);
        break;
      case Way::tray:
        quit_by_page("call('automation_choose_menu', {id: 'quit'}); return null;");
        break;
      case Way::display:
        display.server->signal(SIGKILL);
        break;
    }
    EXPECT_TRUE(testsupport::wait_for([&] { return !running(program); }, 10s))
        << "the program did not end";
    // Past the moment a run that missed the stop would start its next tool.
    std::this_thread::sleep_for(2s);
    const std::set<pid_t> after = started_tools(pids);
    EXPECT_EQ(after, before) << "a tool was started after the quit began";
    for (pid_t tool : after)
      EXPECT_FALSE(running(tool)) << "tool " << tool << " outlived the program";
    // Each way was the quit path: the downloads were kept as paused, and the
    // channel cut short by it was not marked as failed.
    const Json jobs = Json::parse(testsupport::read_all(data_dir() / "jobs.json"));
    ASSERT_EQ(jobs.size(), 3u);
    for (const auto& job : jobs)
      EXPECT_EQ(job["status"], "paused") << job.dump();
    const Json follows = Json::parse(testsupport::read_all(data_dir() / "follows.json"));
    ASSERT_EQ(follows.size(), 1u);
    EXPECT_EQ(follows[0]["error"], "");
    EXPECT_EQ(follows[0]["lastCheck"], 0);
  }
  *release = true;
}

// The processes of `name` whose command line holds `mark`.
std::vector<pid_t> tools_named(const std::string& name, const std::string& mark) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (proc_text(e.path() / "comm") != name + "\n") continue;
    const std::string line = proc_text(e.path() / "cmdline");
    const pid_t id = static_cast<pid_t>(std::stoi(pid));
    if (line.find(mark) != std::string::npos && running(id)) found.push_back(id);
  }
  return found;
}

// Killed outright in the middle of a real transfer, the program takes its
// aria2c with it; the next start resumes the job with one aria2c alone on
// the file, and the file comes out whole.
TEST_F(QuitGui, AKilledProgramTakesItsTransferWithItAndTheResumeRunsItAlone) {
  fs::create_directories(data_dir() / "bin");
  fs::create_symlink("/usr/bin/aria2c", data_dir() / "bin" / "aria2c");
  testsupport::FixtureServer server;
  constexpr std::uint64_t kSize = 4u << 20;
  auto held = std::make_shared<std::atomic<bool>>(false);
  testsupport::Route route;
  route.stream_size = kSize;
  route.chunk_size = 8 * 1024;
  route.chunk_delay = 50ms;
  route.ranges = true;
  route.held = held;
  route.content_type = "application/octet-stream";
  server.route("/big.bin", route);
  const std::string mark = server.url("/big.bin");
  const fs::path target = box_.path("downloads");

  std::string id;
  {
    guitest::WebDriver driver;
    driver.start_session(KQZ_PROGRAM, {});
    ASSERT_TRUE(testsupport::wait_for(
        [&] {
          return driver.execute("return document.getElementById('sideVerText').textContent") !=
                 "v…";
        },
        30s));
    Json added = driver.execute_async(
        "const [items, done] = arguments;"
        "call('add_downloads', {items}).then((v) => done({ok: v}), (e) => done({err: e}));",
        Json::array({Json::array({Json{{"url", mark},
                                       {"kind", "file"},
                                       {"quality", "best"},
                                       {"format", ""},
                                       {"dir", target.string()}}})}));
    ASSERT_TRUE(added.contains("ok")) << added;
    id = added["ok"][0];
    ASSERT_TRUE(testsupport::wait_for([&] { return !tools_named("aria2c", mark).empty(); }, 30s));
    // Part of the file arrives, then the server holds the rest back, so the
    // transfer is still under way whatever the machine's speed.
    std::this_thread::sleep_for(500ms);
    *held = true;
    const auto tools = tools_named("aria2c", mark);
    ASSERT_EQ(tools.size(), 1u);
    const auto parent = proc_state(tools.front());
    ASSERT_TRUE(parent);
    ASSERT_EQ(::kill(parent->parent, SIGKILL), 0);
    EXPECT_TRUE(testsupport::wait_for([&] { return tools_named("aria2c", mark).empty(); }, 1s))
        << "aria2c outlived the killed program";
  }

  *held = false;
  guitest::WebDriver driver;
  driver.start_session(KQZ_PROGRAM, {});
  ASSERT_TRUE(testsupport::wait_for(
      [&] {
        return driver.execute("return state.jobs.get(arguments[0])?.status ?? null",
                              Json::array({id})) == "paused";
      },
      30s));
  driver.execute("call('resume', {id: arguments[0]}); return null;", Json::array({id}));
  std::size_t most = 0;
  ASSERT_TRUE(testsupport::wait_for(
      [&] {
        most = std::max(most, tools_named("aria2c", mark).size());
        return driver.execute("return state.jobs.get(arguments[0]).status", Json::array({id})) ==
               "done";
      },
      90s));
  EXPECT_EQ(most, 1u) << "aria2c processes on the one file at once";
  const std::string file =
      driver.execute("return state.jobs.get(arguments[0]).file", Json::array({id}));
  ASSERT_EQ(fs::file_size(file), kSize);
  EXPECT_TRUE(testsupport::read_all(file) == testsupport::FixtureServer::generated(0, kSize))
      << "the resumed file is not the served one";
}

}  // namespace
