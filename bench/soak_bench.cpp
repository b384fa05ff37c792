// A long run of the real program: batches of loopback downloads (Debian's
// yt-dlp for videos, aria2c for plain files) go through its list, 8 at a
// time, and the list is cleared after each batch, for at least the given
// minutes and number of jobs after a minute of warm-up. Compares the program
// at the end with the program after the warm-up (when lazily started pools,
// such as the script engine's collector threads, exist): its RSS and glibc heap in use (read
// by a preloaded probe, bench/heap_probe.c), its threads and descriptors,
// and its child processes.
//
// The web process is measured apart, as a user gets it: a driver attached to
// the page keeps memory of its own there (the same downloads grow the web
// process under WebKitWebDriver only). The program is started directly, as a
// user starts it, with eight slow loopback downloads for it to run (the
// resume list an update leaves, the one way to start downloads without the
// page), and its web process's RSS and PSS are read from /proc after a
// minute and at the end.
//
// Needs a display and a session bus, as the window tests do:
//   tests/shell/gui/run_gui.sh build/ci/bench/bench_soak [minutes] [jobs]
//   tests/shell/gui/run_gui.sh build/ci/bench/bench_soak web [minutes]   (that part alone)
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture_server.h"
#include "support/sandbox.h"
#include "support/tools_sandbox.h"
#include "webdriver.h"

namespace fs = std::filesystem;
using guitest::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBatch = 20;
constexpr int kAtOnce = 8;
constexpr std::chrono::minutes kWarmUp{1};

// Status fields read from /proc/<pid>/status and smaps_rollup, in KiB.
long proc_field(pid_t pid, const char* file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0)
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  return -1;
}

std::string comm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name may hold spaces and parentheses: the fields follow the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  long ppid = -1;
  rest >> state >> ppid;
  return static_cast<pid_t>(ppid);
}

std::vector<pid_t> descendants(pid_t root) {
  std::map<pid_t, pid_t> parents;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    parents[pid] = parent_of(pid);
  }
  std::vector<pid_t> out;
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parents)
      if (tree.count(ppid) && !tree.count(pid)) {
        tree.insert(pid);
        out.push_back(pid);
        grew = true;
      }
  }
  return out;
}

long count_entries(const fs::path& dir) {
  std::error_code ec;
  long n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

struct Probe {
  pid_t pid = -1;
  long in_use = -1;  // bytes
  long mapped = -1;
};

std::optional<Probe> read_probe(const fs::path& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  std::string text;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    char buf[128];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  Probe p;
  long pid = -1;
  if (std::sscanf(text.c_str(), "%ld %ld %ld", &pid, &p.in_use, &p.mapped) != 3)
    return std::nullopt;
  p.pid = static_cast<pid_t>(pid);
  return p;
}

// Thread names and how many threads carry each: the first thing to look at
// when the count grows.
std::map<std::string, int> thread_names(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "comm");
    std::string name;
    std::getline(in, name);
    ++names[name];
  }
  return names;
}

struct Sample {
  double minutes = 0;
  int jobs = 0;
  long rss_kib = 0;
  long pss_kib = 0;
  long heap = 0;  // bytes in use
  long threads = 0;
  long fds = 0;
  long children = 0;
  long web_rss_kib = 0;
  long web_pss_kib = 0;
  std::map<std::string, int> thread_names;
};

Sample sample(const fs::path& socket_path, pid_t pid) {
  Sample s;
  if (auto p = read_probe(socket_path)) s.heap = p->in_use;
  s.rss_kib = proc_field(pid, "status", "VmRSS");
  s.pss_kib = proc_field(pid, "smaps_rollup", "Pss");
  s.threads = proc_field(pid, "status", "Threads");
  s.thread_names = thread_names(pid);
  s.fds = count_entries("/proc/" + std::to_string(pid) + "/fd");
  for (pid_t child : descendants(pid)) {
    ++s.children;
    long pss = proc_field(child, "smaps_rollup", "Pss");
    if (comm(child).rfind("WebKitWebProces", 0) == 0) {
      s.web_rss_kib += std::max(0L, proc_field(child, "status", "VmRSS"));
      s.web_pss_kib += std::max(0L, pss);
    }
  }
  return s;
}

double mib(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

// Answers every "/v/<n>/<name>" with the same small H.264/AAC clip, so each
// job has a link (and a file name) of its own.
class ClipServer {
 public:
  explicit ClipServer(std::string body) : body_(std::move(body)) {
    server_.Get(R"(/v/\d+/[^/]+)", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body_, "video/mp4");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ClipServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(int n, const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/v/" + std::to_string(n) + "/" + name;
  }

 private:
  std::string body_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class Program {
 public:
  explicit Program(guitest::WebDriver& wd) : wd_(wd) {}

  Json invoke(const std::string& name, const Json& args = Json::object()) {
    Json v = wd_.execute_async(
        "const [name, args, done] = arguments;"
        "window.__KQZ__.invoke(name, args).then(v => done({ok: v}), e => done({err: String(e)}));",
        Json::array({name, args}));
    if (!v.contains("ok")) throw std::runtime_error(name + ": " + v.dump());
    return v["ok"];
  }

 private:
  guitest::WebDriver& wd_;
};

void print_row(const char* what, double start, double end, const char* unit, int decimals) {
  std::printf("| %-32s | %10.*f | %10.*f | %+9.*f | %5.2f | %s\n", what, decimals, start, decimals,
              end, decimals, end - start, start > 0 ? end / start : 0.0, unit);
}

// The web process of the program started as a user starts it, with eight
// downloads flowing for `minutes` after a minute of warm-up. False when the
// program or its web process could not be seen.
bool web_as_a_user(testsupport::Sandbox& box, double minutes) {
  // A data folder of its own: nothing of the driven run is listed.
  testsupport::EnvVar data_home("XDG_DATA_HOME", box.path("user/share").string());
  const fs::path data = box.path("user/share") / KQZ_APP_ID;
  const fs::path downloads = box.path("user/downloads");
  fs::create_directories(downloads);
  testsupport::install_ytdlp_wrapper(data / "bin");
  fs::create_symlink("/usr/bin/aria2c", data / "bin" / "aria2c");
  fs::create_symlink(KQZ_DENO, data / "bin" / "deno");

  // 64 KiB a second each, enough to last the run: a progress event every
  // 300 ms per download for the page to draw, as with any real download.
  const double seconds = (minutes + 1.5) * 60;
  testsupport::FixtureServer server;
  testsupport::Route route;
  route.chunk_size = 16 * 1024;
  route.chunk_delay = std::chrono::milliseconds(250);
  route.stream_size = static_cast<std::uint64_t>(seconds * 64 * 1024);
  route.content_type = "application/zip";
  Json jobs = Json::array();
  Json ids = Json::array();
  for (int i = 0; i < kAtOnce; ++i) {
    const std::string id = "5e0a000" + std::to_string(i);  // the form of a job id
    server.route("/long" + std::to_string(i) + ".zip", route);
    jobs.push_back({{"id", id},
                    {"url", server.url("/long" + std::to_string(i) + ".zip")},
                    {"title", "long" + std::to_string(i) + ".zip"},
                    {"kind", "file"},
                    {"quality", "best"},
                    {"format", ""},
                    {"dir", downloads.string()},
                    {"status", "paused"}});
    ids.push_back(id);
  }
  box.write("user/share/" KQZ_APP_ID "/jobs.json", jobs.dump());
  box.write("user/share/" KQZ_APP_ID "/resume-after-update.json", ids.dump());
  box.write("user/share/" KQZ_APP_ID "/settings.json", Json{{"maxConcurrent", kAtOnce},
                                                            {"watchClipboard", false},
                                                            {"autostartInitialized", true},
                                                            {"downloadDir", downloads.string()}}
                                                           .dump());

  guitest::Child program({KQZ_PROGRAM});
  const pid_t pid = program.pid();
  const fs::path no_probe = box.path("user/no-probe.sock");
  const auto web_seen = [&] { return sample(no_probe, pid).web_rss_kib > 0; };
  if (!testsupport::wait_for(web_seen, std::chrono::seconds(60))) {
    std::fprintf(stderr, "web: the program's web process did not start\n");
    return false;
  }
  const auto t0 = Clock::now();
  const auto at = [&](double m) {
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(static_cast<long>(m * 60000)));
    return sample(no_probe, pid);
  };
  std::printf("\nweb process, program started as a user starts it, %d downloads flowing\n",
              kAtOnce);
  std::printf("minutes  web RSS MiB  web PSS MiB  files being written\n");
  const auto growing = [&] {  // each download and its aria2c control file
    long n = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(downloads, ec))
      if (e.is_regular_file(ec) && e.file_size(ec) > 0) ++n;
    return n;
  };
  const Sample first = at(1.0);
  std::printf("%7.1f %12.1f %12.1f %14ld\n", 1.0, mib(first.web_rss_kib), mib(first.web_pss_kib),
              growing());
  Sample last = first;
  for (double m = 2; m < minutes + 1 + 1e-9; m += 1) {
    last = at(m);
    std::printf("%7.1f %12.1f %12.1f %14ld\n", m, mib(last.web_rss_kib), mib(last.web_pss_kib),
                growing());
    std::fflush(stdout);
  }
  std::printf("| %-32s | %10s | %10s | %9s | %5s |\n", "measure", "start", "end", "change",
              "ratio");
  print_row("web process RSS (MiB)", mib(first.web_rss_kib), mib(last.web_rss_kib), "", 1);
  print_row("web process PSS (MiB)", mib(first.web_pss_kib), mib(last.web_pss_kib), "", 1);
  program.signal(SIGTERM);
  program.wait_exit(30000);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs a display: run it through tests/shell/gui/run_gui.sh\n");
    return 2;
  }
  if (argc > 1 && std::string(argv[1]) == "web") {
    testsupport::Sandbox box(true);
    return web_as_a_user(box, argc > 2 ? std::atof(argv[2]) : 10.0) ? 0 : 1;
  }
  const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
  const int min_jobs = argc > 2 ? std::atoi(argv[2]) : 2000;

  testsupport::Sandbox box(true);
  const fs::path data = box.path("home/.local/share") / KQZ_APP_ID;
  const fs::path bin = data / "bin";
  const fs::path downloads = box.path("downloads");
  fs::create_directories(downloads);
  // The tests' tools: Debian's yt-dlp behind its wrapper, ffmpeg, ffprobe,
  // aria2c, and deno from the repository's npm packages.
  testsupport::install_ytdlp_wrapper(bin);
  fs::create_symlink("/usr/bin/aria2c", bin / "aria2c");
  fs::create_symlink(KQZ_DENO, bin / "deno");

  ClipServer server(testsupport::read_all(testsupport::media_files().mp4));

  const fs::path socket_path = box.path("heap.sock");
  const fs::path launcher = box.write(
      "zorv-probed", "#!/bin/sh\nexec env LD_PRELOAD='" KQZ_HEAP_PROBE "' KQZ_HEAP_PROBE='" +
                         socket_path.string() + "' '" KQZ_PROGRAM "' \"$@\"\n");
  ::chmod(launcher.c_str(), 0755);

  guitest::WebDriver wd;
  wd.start_session(launcher.string(), {});
  Program program(wd);
  std::optional<Probe> probe;
  if (!testsupport::wait_for(
          [&] {
            probe = read_probe(socket_path);
            return probe.has_value();
          },
          std::chrono::seconds(30))) {
    std::fprintf(stderr, "the program did not load the heap probe\n");
    return 1;
  }
  const pid_t pid = probe->pid;
  Json state;
  testsupport::wait_for(
      [&] {
        try {
          state = program.invoke("get_state");
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(30));
  if (state.value("ready", false) != true) {
    std::fprintf(stderr, "the program does not see its tools: %s\n", state.dump().c_str());
    return 1;
  }
  Json settings = state["settings"];
  settings["maxConcurrent"] = kAtOnce;
  settings["turbo"] = false;
  settings["watchClipboard"] = false;
  settings["downloadDir"] = downloads.string();
  program.invoke("save_settings", {{"settings", settings}});

  // Let the start-up's own work (encoder tests, tool versions) end first.
  std::this_thread::sleep_for(std::chrono::seconds(25));
  const Sample idle = sample(socket_path, pid);

  const auto t0 = Clock::now();
  auto t_start = t0;
  int jobs_at_start = 0;
  auto elapsed_min = [&] {
    return std::chrono::duration<double>(Clock::now() - t_start).count() / 60.0;
  };
  int jobs = 0;
  int failed = 0;
  int batches = 0;
  std::optional<Sample> start;
  std::printf("minutes  jobs  heap MiB  RSS MiB  threads  fds  children\n");
  while (!start || elapsed_min() < minutes || jobs - jobs_at_start < min_jobs) {
    Json items = Json::array();
    for (int i = 0; i < kBatch; ++i) {
      const int n = jobs + i;
      const bool video = i % 2 == 0;
      items.push_back({{"url", server.url(n, "clip" + std::to_string(n) + ".mp4")},
                       {"kind", video ? "video" : "file"},
                       {"quality", video ? "1080" : "best"},
                       {"format", video ? "mp4" : ""},
                       {"dir", downloads.string()}});
    }
    Json ids = program.invoke("add_downloads", {{"items", items}});
    std::set<std::string> pending;
    for (const auto& id : ids)
      pending.insert(id.get<std::string>());
    std::vector<std::string> to_remove;
    bool finished = testsupport::wait_for(
        [&] {
          const Json now = program.invoke("get_state");
          for (const auto& j : now["jobs"]) {
            const std::string id = j.value("id", "");
            const std::string status = j.value("status", "");
            if (!pending.count(id)) continue;
            if (status == "done" || status == "error" || status == "canceled") {
              pending.erase(id);
              if (status != "done") {
                ++failed;
                to_remove.push_back(id);
              }
            }
          }
          if (pending.empty()) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          return false;
        },
        std::chrono::minutes(5));
    if (!finished) {
      std::fprintf(stderr, "batch %d did not finish within 5 minutes:\n", batches + 1);
      const Json now = program.invoke("get_state");
      for (const auto& j : now["jobs"])
        std::fprintf(stderr, "  %s %s %s\n", j.value("status", "").c_str(),
                     j.value("stage", "").c_str(), j.value("error", "").c_str());
      return 1;
    }
    program.invoke("clear_finished");
    for (const auto& id : to_remove)
      program.invoke("remove", {{"id", id}, {"deleteFile", true}});
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(downloads, ec))
      fs::remove_all(e.path(), ec);
    jobs += kBatch;
    ++batches;
    const bool warm = Clock::now() - t0 >= kWarmUp;
    if ((!start && warm) || batches % 10 == 0) {
      // Threads of the finished runs wind down right after their last event.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      Sample s = sample(socket_path, pid);
      s.minutes = elapsed_min();
      s.jobs = jobs;
      if (!start && warm) {
        start = s;
        t_start = Clock::now();
        jobs_at_start = jobs;
      }
      std::printf("%7.1f %5d %9.2f %8.1f %8ld %4ld %9ld\n", s.minutes, s.jobs,
                  static_cast<double>(s.heap) / 1048576.0, mib(s.rss_kib), s.threads, s.fds,
                  s.children);
      std::fflush(stdout);
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Sample end = sample(socket_path, pid);
  end.minutes = elapsed_min();
  end.jobs = jobs;

  std::printf("\n%d jobs in %.1f min after %d of warm-up (%d failed), %d at once\n",
              jobs - jobs_at_start, end.minutes, jobs_at_start, failed, kAtOnce);
  std::printf("| %-32s | %10s | %10s | %9s | %5s |\n", "measure", "start", "end", "change",
              "ratio");
  print_row("program heap in use (MiB)", static_cast<double>(start->heap) / 1048576.0,
            static_cast<double>(end.heap) / 1048576.0, "", 2);
  print_row("program RSS (MiB)", mib(start->rss_kib), mib(end.rss_kib), "", 1);
  print_row("program PSS (MiB)", mib(start->pss_kib), mib(end.pss_kib), "", 1);
  print_row("program threads", static_cast<double>(start->threads),
            static_cast<double>(end.threads), "", 0);
  print_row("program descriptors", static_cast<double>(start->fds), static_cast<double>(end.fds),
            "", 0);
  print_row("child processes", static_cast<double>(start->children),
            static_cast<double>(end.children), "", 0);
  std::printf("before any download: heap %.2f MiB, RSS %.1f MiB\n",
              static_cast<double>(idle.heap) / 1048576.0, mib(idle.rss_kib));

  for (const auto& [name, n] : end.thread_names)
    if (int was = start->thread_names.count(name) ? start->thread_names.at(name) : 0; n != was)
      std::printf("threads named \"%s\": %d -> %d\n", name.c_str(), was, n);
  for (const auto& [name, n] : start->thread_names)
    if (!end.thread_names.count(name))
      std::printf("threads named \"%s\": %d -> 0\n", name.c_str(), n);
  const long heap_growth = end.heap - start->heap;
  const bool heap_ok = heap_growth < (1L << 20);
  const bool counts_ok =
      end.threads <= start->threads && end.fds <= start->fds && end.children <= start->children;
  std::printf(
      "heap growth %+ld bytes (%.1f per job): %s; thread, descriptor and child counts: %s\n",
      heap_growth, static_cast<double>(heap_growth) / std::max(1, jobs - jobs_at_start),
      heap_ok ? "under 1 MiB" : "1 MiB OR MORE", counts_ok ? "no growth" : "GREW");
  program.invoke("pause_all");
  wd.end_session();
  const bool web_ok = web_as_a_user(box, minutes);
  return heap_ok && counts_ok && failed == 0 && web_ok ? 0 : 1;
}
