// The real program, with every kind of long work in flight, ended by each
// way a program ends on the desktop: no tool it started outlives it, and
// none starts after the quit began.
#include <gtest/gtest.h>
#include <signal.h>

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
std::optional<ProcState> proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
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

}  // namespace
