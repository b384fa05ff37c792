#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "harness.h"
#include "shell/recording_shell.h"
#include "support/fake_tool.h"
#include "support/fixture_server.h"
#include "support/sandbox.h"
#include "support/tools_sandbox.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback port that takes connections and never answers them: the
// kernel completes the handshake, nobody reads.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Processes whose command line holds `marker` (the sandbox's path, which
// every fake tool's path holds), other than this test.
std::vector<int> marked_processes(const std::string& marker) {
  std::vector<int> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends meanwhile makes the read fail (ESRCH): read_all
    // gives what it got instead of throwing.
    const std::string cmdline = testsupport::read_all(it->path() / "cmdline");
    const int pid = std::stoi(name);
    if (pid != ::getpid() && cmdline.find(marker) != std::string::npos) {
      // A zombie of ours has no command line; one that is shown is alive.
      out.push_back(pid);
    }
  }
  return out;
}

struct Case {
  const char* name;
  // The command, or none for a conversion started by convert_media.
  std::string command;
  std::string args;
};

enum class QuitBy { command, tray, exit };

// Every kind of tool run or transfer a command starts, each stuck: quit ends
// them all at once and leaves no tool process behind.
TEST(Quit, EndsEveryKindOfToolRunAtOnce) {
  SilentPort silent;
  const std::vector<Case> cases = {
      {"analysis of a YouTube link", "analyze",
       R"({"url":"https://www.youtube.com/watch?v=abcdefghijk","playlist":false})"},
      {"analysis of a playlist", "analyze", R"({"url":"http://127.0.0.1:1/list","playlist":true})"},
      {"prefetch", "prefetch", R"({"url":"https://www.youtube.com/watch?v=abcdefghijk"})"},
      {"file-host resolver", "analyze",
       R"({"url":")" + silent.base() + R"(/movie.mp4","playlist":false})"},
      {"yt-dlp search", "search_videos", R"({"site":"soundcloud","query":"piano","next":null})"},
      {"related videos", "search_related", R"({"id":"abcdefghijk"})"},
      {"media information", "media_info", ""},
      {"conversion probe", "", ""},
  };
  const std::vector<std::pair<QuitBy, const char*>> ways = {
      {QuitBy::command, "quit_app"}, {QuitBy::tray, "tray Quit"}, {QuitBy::exit, "window exit"}};

  for (const auto& c : cases) {
    for (const auto& [way, way_name] : ways) {
      SCOPED_TRACE(std::string(c.name) + " / " + way_name);
      testsupport::Sandbox box(true);
      const fs::path bin = box.path("data/bin");
      const std::string stuck = "pidfile " + box.path("running").string() + "\nsleep 600000\n";
      testsupport::install_fake_ytdlp(bin, stuck);
      testsupport::install_fake_tool(bin, "ffprobe", stuck);
      const fs::path media = box.write("clip.mp4", "not media");

      auto shell = std::make_shared<shell::RecordingShell>();
      app::AppOptions opt = apptest::sandbox_options(box);
      opt.search_sites.youtube = silent.base();
      auto app = std::make_shared<app::App>(shell, opt);
      ASSERT_TRUE(app::setup_app(*app, {"zorv", "--minimized"}).ok());

      std::string command = c.command;
      std::string args = c.args;
      if (command == "media_info") args = R"({"path":")" + media.string() + R"("})";
      if (command.empty()) {
        command = "convert_media";
        args =
            R"({"id":null,"path":")" + media.string() + R"(","preset":"mp3_192","section":null})";
      }
      auto answered = std::make_shared<std::promise<void>>();
      auto done = answered->get_future();
      ASSERT_TRUE(app::invoke_handler(*app, command, args,
                                      [answered](bool, std::string) { answered->set_value(); }));
      // The HTTP waits leave no trace in the sandbox: their request is given
      // time to be under way.
      const bool tool =
          command != "search_related" && c.args.find(silent.base()) == std::string::npos;
      if (tool) {
        ASSERT_TRUE(testsupport::wait_for([&] { return fs::exists(box.path("running")); }, 20s));
      } else {
        std::this_thread::sleep_for(300ms);
      }

      const auto t0 = std::chrono::steady_clock::now();
      switch (way) {
        case QuitBy::command:
          ASSERT_TRUE(apptest::call(*app, "quit_app").ok);
          break;
        case QuitBy::tray:
          app::on_menu_event(*app, "quit");
          break;
        case QuitBy::exit:
          break;  // the shell's own exit (a signal, the session): main's shutdown only
      }
      app->shutdown();
      const auto took = std::chrono::steady_clock::now() - t0;
      EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                          << " ms";
      if (command != "prefetch" && command != "convert_media") {
        EXPECT_EQ(done.wait_for(0s), std::future_status::ready) << "the command never answered";
      }
      // A conversion runs on the engine's own thread: its probe ends with
      // the stop, a moment later.
      EXPECT_TRUE(
          testsupport::wait_for([&] { return marked_processes(box.root().string()).empty(); }, 5s))
          << "a tool process was left behind";
    }
  }
}

// With 16 analyses and 8 related-video calls stuck, a suggestion still
// answers within its own budget and the quick commands at once: no command
// waits for a thread behind another.
TEST(StuckWork, NoCommandWaitsBehindAnother) {
  SilentPort silent;
  testsupport::FixtureServer suggestions;
  suggestions.answer("/complete/search", 200, R"(x(["q",[["cats"],["cat videos"]]]))");
  testsupport::Sandbox box(true);
  testsupport::install_fake_ytdlp(box.path("data/bin"), "sleep 600000\n");
  auto shell = std::make_shared<shell::RecordingShell>();
  app::AppOptions opt = apptest::sandbox_options(box);
  opt.search_sites.youtube = silent.base();
  opt.search_sites.suggest = suggestions.base();
  auto app = std::make_shared<app::App>(shell, opt);
  ASSERT_TRUE(app::setup_app(*app, {"zorv", "--minimized"}).ok());

  auto pending = std::make_shared<std::atomic<int>>(0);
  auto start = [&](const std::string& name, const std::string& args) {
    ++*pending;
    ASSERT_TRUE(
        app::invoke_handler(*app, name, args, [pending](bool, std::string) { --*pending; }));
  };
  for (int i = 0; i < 16; ++i)
    start("analyze",
          R"({"url":"http://127.0.0.1:1/v)" + std::to_string(i) + R"(","playlist":false})");
  for (int i = 0; i < 8; ++i)
    start("search_related", R"({"id":"abcdefghij)" + std::to_string(i) + R"("})");
  ASSERT_TRUE(testsupport::wait_for(
      [&] { return testsupport::fake_tool_runs(box.path("data/bin"), "yt-dlp").size() == 16; },
      20s));

  struct Quick {
    const char* name;
    const char* args;
    std::chrono::milliseconds budget;
  };
  // The budgets of the goal; a loaded machine gets no slack beyond them.
  for (const Quick& q :
       {Quick{"search_suggest", R"({"query":"cat"})", 4000ms}, Quick{"get_state", "{}", 1000ms},
        Quick{"get_autostart", "{}", 1000ms}, Quick{"voice_languages", "{}", 1000ms},
        Quick{"browser_list", "{}", 1000ms}}) {
    SCOPED_TRACE(q.name);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = apptest::call(*app, q.name, q.args);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_LT(took, q.budget) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                              << " ms";
    if (std::string(q.name) == "search_suggest") {
      EXPECT_EQ(r.text, R"(["cats","cat videos"])");
    }
  }
  EXPECT_EQ(pending->load(), 24) << "a stuck command ended early";
  app->shutdown();
  EXPECT_EQ(pending->load(), 0) << "quit left a command unanswered";
}

}  // namespace
