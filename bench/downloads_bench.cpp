// The engine's own overhead on real downloads: one batch of loopback
// downloads run through the engine (maxConcurrent 4) and the same yt-dlp
// command lines run by a plain shell loop four at a time. The tools folder
// holds Debian's aria2c, as an installed program's does, so both sides take
// the default turbo path (yt-dlp handing each file to aria2c). Prints the
// wall times and the engine process's own CPU share of the batch.
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/args.h"
#include "engine/engine.h"
#include "engine/run.h"
#include "engine/temp.h"
#include "server_child.h"
#include "shell/recording_shell.h"
#include "support/fixture_server.h"
#include "support/sandbox.h"
#include "support/tools_sandbox.h"

namespace fs = std::filesystem;

namespace {

// Five times the four downloads allowed at once, so slots have to be refilled as jobs end and the
// batch measures more than one start.
constexpr int kJobs = 20;
// An odd number, so the median is a round that was really measured.
constexpr int kRounds = 3;

// For example, 1 s and 500,000 µs give 1.5.
double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// User and system time together. For RUSAGE_CHILDREN the system counts only children that have
// ended and been waited for, so the server child, which runs until the end of main, does not show
// up in the tools' share.
double cpu(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// CPU fields hold the growth during one batch, in seconds. self_cpu stays 0 for the shell loop,
// which does not measure it.
struct Batch {
  double wall = 0;
  double self_cpu = 0;
  double child_cpu = 0;
};

// The fixture server lives in a child process, so its work is not counted
// as the engine's. Returns its port; the server ends when `keep` closes.
int start_server(int& keep) {
  // Each job gets a path of its own, /v0/clip.mp4 to /v19/clip.mp4, with the same file behind them
  // all, so the URLs differ while the amount of data per job is equal.
  return bench::serve_in_child(
      [](testsupport::FixtureServer& server) {
        testsupport::serve_media(server);
        testsupport::Route clip;
        clip.content_type = "video/mp4";
        clip.body = testsupport::read_all(testsupport::media_files().mp4);
        for (int i = 0; i < kJobs; ++i)
          server.route("/v" + std::to_string(i) + "/clip.mp4", clip);
      },
      keep);
}

std::string url_of(int port, int i) {
  return "http://127.0.0.1:" + std::to_string(port) + "/v" + std::to_string(i) + "/clip.mp4";
}

// Runs one batch in a new engine. The round number is part of the data and download folders, so a
// round starts without the job list or the files of an earlier one.
Batch through_engine(const fs::path& root, const fs::path& bin, int port, int round) {
  const fs::path data = root / ("engine-data-" + std::to_string(round));
  engine::Settings s;
  s.downloadDir = (root / ("engine-dl-" + std::to_string(round))).string();
  s.maxConcurrent = 4;
  auto shell = std::make_shared<shell::RecordingShell>();
  auto e = engine::Engine::create(shell, bin, data, s, data / "settings.json");
  // Counted by the runner itself, so waiting costs the bench no polling.
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    int runs = 0;
  };
  // Held by this function and by the runner's closure, so the lock and the counter cannot go away
  // while a runner thread still uses them.
  auto done = std::make_shared<Done>();
  // The count rises when run_job returns, whether the download worked or not, so a failed job
  // cannot leave the wait below hanging.
  e->set_runner([done](std::shared_ptr<engine::Engine> en, engine::Job j, engine::StopFlag st) {
    engine::run_job(std::move(en), std::move(j), std::move(st));
    std::lock_guard l(done->mu);
    ++done->runs;
    done->cv.notify_all();
  });
  std::vector<engine::NewJob> items;
  for (int i = 0; i < kJobs; ++i) {
    engine::NewJob n;
    n.url = url_of(port, i);
    n.kind = "video";
    n.quality = "1080";
    n.format = "mp4";
    items.push_back(n);
  }
  Batch b;
  // These counters run for the life of the process and include earlier rounds, so each batch is
  // the difference from the values read here.
  const double self0 = cpu(RUSAGE_SELF), child0 = cpu(RUSAGE_CHILDREN);
  const auto t0 = std::chrono::steady_clock::now();
  if (!e->add(items)) std::exit(1);
  {
    std::unique_lock l(done->mu);
    // The condition is checked before sleeping and after each wake, so runs that ended before this
    // point are seen and a spurious wake does no harm.
    done->cv.wait(l, [&] { return done->runs >= kJobs; });
  }
  b.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  b.self_cpu = cpu(RUSAGE_SELF) - self0;
  b.child_cpu = cpu(RUSAGE_CHILDREN) - child0;
  // Failures are only reported. The round still counts in the medians, so a line printed here
  // means its time should not be relied on.
  for (const auto& j : e->jobs())
    if (j.status != engine::Status::done)
      fprintf(stderr, "engine job failed: %s\n", j.error.c_str());
  return b;
}

// Makes one shell word out of any text: a single quote closes the string, adds an escaped quote
// and opens it again, so it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Writes a script with one case per job, then times bash running it. The engine made here has no
// runner and gets no jobs; it only supplies what download_args needs to build the command lines.
// All of that happens before the clock starts.
Batch through_shell(const fs::path& root, const fs::path& bin, int port, int round) {
  const fs::path data = root / ("shell-data-" + std::to_string(round));
  auto shell = std::make_shared<shell::RecordingShell>();
  auto e = engine::Engine::create(shell, bin, data, {}, data / "settings.json");
  const fs::path dl = root / ("shell-dl-" + std::to_string(round));
  std::string script = "#!/bin/bash\nexport PATH=" + quote(bin.string()) +
                       ":\"$PATH\" PYTHONIOENCODING=utf-8\nrun() {\n  case $1 in\n";
  for (int i = 0; i < kJobs; ++i) {
    engine::Job j;
    // The ids run from 5eed1000 to 5eed1019, all different, as the temporary folder is derived
    // from the job.
    j.id = "5eed" + std::to_string(1000 + i);
    j.url = url_of(port, i);
    j.kind = "video";
    j.quality = "1080";
    j.format = "mp4";
    j.dir = dl.string();
    // yt-dlp saves into its working folder, as the engine runs it: the
    // job's own temporary folder.
    const fs::path temp = engine::job_temp_dir(j).value();
    // The loop starts run in the background, so the cd affects that subshell alone. exec then
    // replaces the subshell with yt-dlp, so no extra shell stays around for each download.
    script += "  " + std::to_string(i) + ") mkdir -p " + quote(temp.string()) + " && cd " +
              quote(temp.string()) + " && exec " + quote((bin / "yt-dlp").string());
    for (const auto& a : engine::download_args(*e, j, {}, temp))
      script += " " + quote(a);
    script += ";;\n";
  }
  // After each start the loop counts the running jobs and, at four, waits for one to end before
  // starting the next. The last wait keeps the script alive until the remaining downloads are
  // done; without it the measured time would stop short.
  script += "  esac\n}\nfor i in $(seq 0 " + std::to_string(kJobs - 1) +
            "); do\n  run $i >/dev/null 2>&1 &\n  if (( $(jobs -rp | wc -l) >= 4 )); then wait -n; "
            "fi\ndone\nwait\n";
  const fs::path file = root / ("loop-" + std::to_string(round) + ".sh");
  // The unnamed stream is closed at the end of this statement, so the script is fully written
  // before bash opens it.
  std::ofstream(file) << script;
  Batch b;
  const double child0 = cpu(RUSAGE_CHILDREN);
  const auto t0 = std::chrono::steady_clock::now();
  const std::string cmd = "/bin/bash " + quote(file.string());
  if (std::system(cmd.c_str()) != 0) fprintf(stderr, "shell loop failed\n");
  b.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // bash has waited for its downloads and system has waited for bash, so the CPU time of the whole
  // tree has been added up by now.
  b.child_cpu = cpu(RUSAGE_CHILDREN) - child0;
  return b;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  if (!fs::exists("/usr/bin/yt-dlp") || !fs::exists("/usr/bin/aria2c") ||
      testsupport::media_files().mp4.empty()) {
    fprintf(stderr, "needs Debian's yt-dlp, aria2c and ffmpeg\n");
    return 1;
  }
  testsupport::Sandbox box;
  const fs::path bin = box.path("bin");
  testsupport::install_ytdlp_wrapper(bin);
  fs::create_symlink("/usr/bin/aria2c", bin / "aria2c");
  // Set by start_server. It must stay open through all the rounds, because closing it ends the
  // server.
  int keep = -1;
  const int port = start_server(keep);

  std::vector<double> engine_wall, shell_wall, share;
  for (int r = 0; r < kRounds; ++r) {
    // The two sides take turns within a round, so a slow change in the machine's speed affects
    // both and not just one.
    Batch a = through_engine(box.root(), bin, port, r);
    Batch b = through_shell(box.root(), bin, port, r);
    engine_wall.push_back(a.wall);
    shell_wall.push_back(b.wall);
    // A share of CPU time, not of wall time: 0.5 s in the engine and 9.5 s in the tools give 5%.
    share.push_back(100.0 * a.self_cpu / (a.self_cpu + a.child_cpu));
    printf(
        "round %d: engine %.2f s (own CPU %.3f s, tools %.2f s), shell loop %.2f s (tools %.2f "
        "s)\n",
        r + 1, a.wall, a.self_cpu, a.child_cpu, b.wall, b.child_cpu);
  }
  const double ew = median(engine_wall), sw = median(shell_wall);
  printf(
      "median: engine %.2f s, shell loop %.2f s, ratio %.3f; engine's own CPU %.2f%% of the "
      "batch\n",
      ew, sw, ew / sw, median(share));
  ::close(keep);
  // Collects the server child. wait returns -1 once no child is left, which ends the loop; the
  // close has to come first, or this would wait for a server that is still running.
  while (::wait(nullptr) > 0) {
  }
  return 0;
}
