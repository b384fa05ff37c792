// Many small direct files with a long history: 1,000 files of 100 KB from a
// loopback server through the engine with Debian's aria2c (8 at once), with
// 10,000 finished jobs listed against the same with an empty list, and
// against the same per-file aria2c command lines run 8 at a time by a plain
// shell loop. In the middle of each engine batch one pause of a listed job
// is timed, as a click on the window's thread would be. Prints each round,
// the medians and the ratios (goals: long list at most 1.2x the empty one;
// the engine at most 1.15x the shell loop).
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/aria2.h"
#include "engine/engine.h"
#include "engine/run.h"
#include "engine/temp.h"
#include "server_child.h"
#include "shell/recording_shell.h"
#include "support/fixture_server.h"
#include "support/sandbox.h"
#include "support/state_access.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 1'000;
constexpr std::uint64_t kFileSize = 100 * 1024;
constexpr std::size_t kListed = 10'000;
constexpr std::uint32_t kAtOnce = 8;
constexpr int kRounds = 3;

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The server lives in a child process, so its work is not the engine's.
// Returns its port; it ends when `keep` closes.
int start_server(int& keep) {
  return bench::serve_in_child(
      [](testsupport::FixtureServer& server) {
        testsupport::Route r;
        r.stream_size = kFileSize;
        r.ranges = true;
        r.content_type = "application/octet-stream";
        for (int i = 0; i < kFiles; ++i)
          server.route("/f/" + std::to_string(i) + ".bin", r);
      },
      keep);
}

std::string url_of(int port, int i) {
  return "http://127.0.0.1:" + std::to_string(port) + "/f/" + std::to_string(i) + ".bin";
}

// A long history: finished downloads, one paused job to click on.
std::vector<engine::Job> history(std::size_t n) {
  std::vector<engine::Job> jobs(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& j = jobs[i];
    j.id = "18c2f3a4b5c" + std::to_string(100000 + i);
    j.url = "https://www.youtube.com/watch?v=dQw4w9WgXc" + std::to_string(i);
    j.title = "A fairly typical video title, part " + std::to_string(i) + " \xE2\x80\x94 live";
    j.site = "youtube";
    j.kind = "video";
    j.quality = "1080";
    j.format = "mp4";
    j.dir = "/home/user/Downloads/ZORV Video Downloader";
    j.status = i == 0 ? engine::Status::paused : engine::Status::done;
    j.progress = 100.0;
    j.file = j.dir + "/" + j.title + ".mp4";
    j.created = 1'702'800'000'000 + static_cast<std::int64_t>(i);
  }
  return jobs;
}

struct Batch {
  double wall = 0;
  double click_ms = 0;
};

Batch through_engine(const fs::path& root, const fs::path& bin, int port, std::size_t listed,
                     const std::string& tag) {
  const fs::path data = root / ("data-" + tag);
  const fs::path dl = root / ("dl-" + tag);
  engine::Settings s;
  s.downloadDir = dl.string();
  s.maxConcurrent = kAtOnce;
  auto e = engine::Engine::create(std::make_shared<shell::RecordingShell>(), bin, data, s,
                                  data / "settings.json");
  auto jobs = history(listed);
  engine::StateAccess::with_state(*e, [&](engine::State& st) { st.jobs = jobs; });
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    int runs = 0;
  };
  auto done = std::make_shared<Done>();
  e->set_runner([done](std::shared_ptr<engine::Engine> en, engine::Job j, engine::StopFlag st) {
    engine::run_job(std::move(en), std::move(j), std::move(st));
    std::lock_guard l(done->mu);
    ++done->runs;
    done->cv.notify_all();
  });
  std::vector<engine::NewJob> items;
  for (int i = 0; i < kFiles; ++i) {
    engine::NewJob n;
    n.url = url_of(port, i);
    n.kind = "file";
    n.quality = "best";
    items.push_back(n);
  }
  Batch b;
  const auto t0 = Clock::now();
  if (!e->add(items)) std::exit(1);
  {
    std::unique_lock l(done->mu);
    done->cv.wait(l, [&] { return done->runs >= kFiles / 2; });
  }
  if (listed > 0) {
    const auto c0 = Clock::now();
    e->pause(jobs.front().id);
    b.click_ms = 1000 * since(c0);
  }
  {
    std::unique_lock l(done->mu);
    done->cv.wait(l, [&] { return done->runs >= kFiles; });
  }
  b.wall = since(t0);
  int failed = 0;
  for (const auto& j : e->jobs())
    if (j.kind == "file" && j.status != engine::Status::done) ++failed;
  if (failed) fprintf(stderr, "%s: %d downloads did not finish\n", tag.c_str(), failed);
  e->shutdown();
  e->flush_jobs();
  std::error_code ec;
  fs::remove_all(dl, ec);
  return b;
}

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The aria2c command line the engine gives each file, run 8 at a time.
double through_shell(const fs::path& root, const fs::path& bin, int port, const std::string& tag) {
  const fs::path dl = root / ("dl-" + tag);
  engine::Settings s;
  std::string script = "#!/bin/bash\nrun() {\n  case $1 in\n";
  for (int i = 0; i < kFiles; ++i) {
    files::RemoteFile f;
    f.url = url_of(port, i);
    f.name = std::to_string(i) + ".bin";
    f.size = kFileSize;
    f.resumable = true;
    engine::Job j;
    j.id = "5eed" + std::to_string(1000 + i);
    j.dir = dl.string();
    const fs::path temp = engine::job_temp_dir(j).value();
    auto args = engine::aria2c_file_args(f, temp, f.name, engine::file_connections(s, j, f), 0, "");
    if (!args) std::exit(1);
    script += "  " + std::to_string(i) + ") exec " + quote((bin / "aria2c").string());
    for (const auto& a : *args)
      script += " " + quote(a);
    script += ";;\n";
  }
  script += "  esac\n}\nfor i in $(seq 0 " + std::to_string(kFiles - 1) +
            "); do\n  run $i >/dev/null 2>&1 &\n  if (( $(jobs -rp | wc -l) >= " +
            std::to_string(kAtOnce) + " )); then wait -n; fi\ndone\nwait\n";
  const fs::path file = root / ("loop-" + tag + ".sh");
  std::ofstream(file) << script;
  const auto t0 = Clock::now();
  const std::string cmd = "/bin/bash " + quote(file.string());
  if (std::system(cmd.c_str()) != 0) fprintf(stderr, "shell loop failed\n");
  const double wall = since(t0);
  std::error_code ec;
  fs::remove_all(dl, ec);
  return wall;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  if (!fs::exists("/usr/bin/aria2c")) {
    fprintf(stderr, "needs Debian's aria2c\n");
    return 1;
  }
  testsupport::Sandbox box;
  const fs::path bin = box.path("bin");
  fs::create_directories(bin);
  fs::create_symlink("/usr/bin/aria2c", bin / "aria2c");
  int keep = -1;
  const int port = start_server(keep);

  std::vector<double> empty, longer, loop, click;
  for (int r = 0; r < kRounds; ++r) {
    const std::string n = std::to_string(r);
    Batch a = through_engine(box.root(), bin, port, 0, "empty-" + n);
    Batch b = through_engine(box.root(), bin, port, kListed, "long-" + n);
    double c = through_shell(box.root(), bin, port, "loop-" + n);
    empty.push_back(a.wall);
    longer.push_back(b.wall);
    loop.push_back(c);
    click.push_back(b.click_ms);
    printf(
        "round %d: empty list %.2f s, 10,000 listed %.2f s (a pause in the middle %.2f ms), "
        "aria2c loop %.2f s\n",
        r + 1, a.wall, b.wall, b.click_ms, c);
    fflush(stdout);
  }
  const double e = median(empty), l = median(longer), s = median(loop);
  printf(
      "median: empty list %.2f s, 10,000 listed %.2f s, aria2c loop %.2f s; long/empty %.3f "
      "(goal <= 1.2), empty/loop %.3f, long/loop %.3f (goal <= 1.15); pause %.2f ms\n",
      e, l, s, l / e, e / s, l / s, median(click));
  ::close(keep);
  while (::wait(nullptr) > 0) {
  }
  return 0;
}
