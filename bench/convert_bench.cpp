// A conversion of a 25-second source through the engine against the same
// ffmpeg command lines run by hand (the parts and the audio side by side,
// then the join). Plain program: prints the median wall times of both.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "convert/run/convert_run.h"
#include "engine/run.h"
#include "shell/recording_shell.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;

// Gives 0 only for a clean exit: -1 means the program could not be started, 1 that waiting failed
// or it ended with an error. Its standard output is thrown away; standard error is left as it was
// set up.
int run(const std::string& program, const Args& args) {
  auto c = util::new_tool_command(program);
  c.args(args).set_stdout(util::Stdio::null);
  auto child = c.start();
  if (!child) return -1;
  auto st = child->wait();
  return st && st->success() ? 0 : 1;
}

// Takes its vector by value, so the sort leaves the caller's order alone. With 5 rounds it gives
// element 2, the middle one; with an even count such as 4 it also gives element 2, the upper of
// the two middle values. The vector must hold at least one value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

// The arguments are read by position: rounds, preset, size. A size can therefore only be given
// after the other two, as in "5 mp4_720 640x360".
int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string preset = argc > 2 ? argv[2] : "mp4_720";
  // The test fixture's size by default; a larger one shows the fixed costs
  // (the probe, process starts) against a longer encode.
  const std::string size = argc > 3 ? argv[3] : "160x90";
  // mkdtemp writes the chosen name over the six X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/kqz-convert-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  const fs::path src = root / "src" / "long.mp4";
  fs::create_directories(src.parent_path());
  // Both generated inputs last 25 seconds; at 25 frames a second the picture track has 625 frames.
  if (run("/usr/bin/ffmpeg", {"-hide_banner",
                              "-nostdin",
                              "-v",
                              "error",
                              "-y",
                              "-f",
                              "lavfi",
                              "-i",
                              "testsrc=size=" + size + ":rate=25:duration=25",
                              "-f",
                              "lavfi",
                              "-i",
                              "sine=frequency=440:duration=25",
                              "-c:v",
                              "libx264",
                              "-preset",
                              "ultrafast",
                              "-pix_fmt",
                              "yuv420p",
                              "-c:a",
                              "aac",
                              "-shortest",
                              src.string()}) != 0) {
    std::cerr << "cannot make the source\n";
    return 1;
  }

  // Debian's ffmpeg behind a wrapper that keeps each command line, for one
  // untimed run; the timed runs use the plain tools.
  const fs::path wrap = root / "wrap";
  const fs::path plain = root / "plain";
  fs::create_directories(wrap / "argv");
  fs::create_directories(plain);
  // Both tool folders reach the same real ffprobe. Only ffmpeg differs between them, so the
  // records hold ffmpeg command lines and no probes.
  fs::create_symlink("/usr/bin/ffprobe", wrap / "ffprobe");
  fs::create_symlink("/usr/bin/ffprobe", plain / "ffprobe");
  fs::create_symlink("/usr/bin/ffmpeg", plain / "ffmpeg");
  {
    // The inner block closes the stream, so the script is complete on disk before anything runs
    // it. mktemp gives each process a record of its own, which keeps parts that run at the same
    // time from mixing. The record has one argument per line, and exec then hands the process over
    // to the real ffmpeg, whose exit status reaches the engine unchanged.
    std::ofstream w(wrap / "ffmpeg");
    w << "#!/bin/sh\nf=$(mktemp \"" << (wrap / "argv").string() << "/run.XXXXXX\")\n"
      << "printf '%s\\n' \"$@\" > \"$f\"\nexec /usr/bin/ffmpeg \"$@\"\n";
  }
  // A file made by ofstream has no execute permission, and without it the wrapper could not be
  // started.
  fs::permissions(wrap / "ffmpeg", fs::perms::owner_all);

  auto shell = std::make_shared<shell::RecordingShell>();
  // Runs one conversion in a new engine and returns the seconds from adding the job to seeing it
  // finished. A failed job also ends the wait and gives a time, with its error printed.
  auto convert_once = [&](const fs::path& tools) {
    engine::Settings s;
    s.downloadDir = (root / "dl").string();
    auto e = engine::Engine::create(shell, tools, root / "data", s, root / "data" / "s.json");
    // Counts the runner calls in progress. It is shared with the runner's closure, so it stays
    // valid for as long as either side holds it.
    auto live = std::make_shared<std::atomic<int>>(0);
    auto inner = convert_run::with_conversions(engine::run_job);
    e->set_runner(
        [inner, live](std::shared_ptr<engine::Engine> en, engine::Job j, engine::StopFlag stop) {
          ++*live;
          inner(std::move(en), std::move(j), std::move(stop));
          --*live;
        });
    (void)convert::gpu_encoder(tools);  // the start-up warm-up, not timed
    const auto t0 = Clock::now();
    auto id = e->add_convert(src, preset, 0);
    for (;;) {
      auto j = e->job(*id);
      if (j && (j->status == engine::Status::done || j->status == engine::Status::error)) {
        // The time is taken before the wait for the run's own cleanup, so that cleanup is not
        // counted. The 2 ms sleep between looks sets how finely the end is seen.
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        if (j->status == engine::Status::error) std::cerr << "failed: " << j->error << "\n";
        // The run cleans up after marking the job done; let it finish.
        while (live->load() != 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        fs::remove(j->file);
        e->shutdown();
        return secs;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  // The returned time is dropped: this run is only for the records the wrapper leaves in argv.
  convert_once(wrap);

  // Sorts the recorded command lines into those that can run side by side and the join that needs
  // their results. The tests compare whole arguments, so a path that merely contains "null" or
  // "concat" does not match.
  std::vector<Args> parts, joins;
  for (const auto& f : fs::directory_iterator(wrap / "argv")) {
    Args a;
    std::ifstream in(f.path());
    for (std::string l; std::getline(in, l);)
      a.push_back(l);
    if (std::find(a.begin(), a.end(), "null") != a.end()) continue;  // encoder test
    (std::find(a.begin(), a.end(), "concat") != a.end() ? joins : parts).push_back(a);
  }
  // The replay below writes one parts.txt, which serves at most one join. No join at all is
  // accepted, and then no list is written.
  if (joins.size() > 1) return 1;
  // The list the join reads names the parts in the job's temporary folder.
  fs::path temp = fs::path(parts.front().back()).parent_path();

  std::vector<double> by_engine, by_hand;
  for (int r = 0; r < rounds; ++r) {
    by_engine.push_back(convert_once(plain));

    // Needed in each round, since the folder is deleted at the end of the round and the recorded
    // command lines write into it.
    fs::create_directories(temp);
    // Only command lines with -progress are listed for the join; the others in parts still run but
    // are not named here. The block closes the list before ffmpeg reads it, and before the clock
    // starts.
    if (!joins.empty()) {
      std::ofstream list(temp / "parts.txt");
      for (const auto& a : parts)
        if (std::find(a.begin(), a.end(), "-progress") != a.end())
          list << "file '" << a.back() << "'\n";
    }
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    // The reference captured here is to an element of parts, which outlives the threads because
    // they are joined just below. The join may start only after that, as it reads what they wrote.
    for (const auto& a : parts)
      threads.emplace_back([&a] { run("/usr/bin/ffmpeg", a); });
    for (auto& t : threads)
      t.join();
    for (const auto& a : joins)
      run("/usr/bin/ffmpeg", a);
    by_hand.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    fs::remove_all(temp);
  }

  // A ratio of 1.050 means the engine took 5% longer than the bare command lines.
  const double eng = median(by_engine), hand = median(by_hand);
  std::cout << fmt::format(
      "{} processes ({} joined); engine {:.3f} s, by hand {:.3f} s, ratio {:.3f}\n",
      parts.size() + joins.size(), joins.size(), eng, hand, eng / hand);
  fs::remove_all(root);
  return 0;
}
