// The child of the crash trials: saves one stored file (or installs one
// tool) over and over through the program's own code until it is killed.
// It writes one byte to standard output once the first round is done, so
// the parent's kill lands in the steady cycle, not in start-up.
#include <unistd.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/job.h"
#include "follow/follow.h"
#include "settings/settings.h"
#include "shell/recording_shell.h"
#include "tools/tools.h"
#include "util/file.h"

namespace fs = std::filesystem;

namespace {

// Records of varying length, so a torn write cannot pass for a whole one.
std::vector<engine::Job> jobs_of(std::uint64_t round) {
  std::vector<engine::Job> jobs(1 + round % 40);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    jobs[i].id = "j" + std::to_string(round) + "-" + std::to_string(i);
    jobs[i].url = "https://example.com/watch?v=" + std::to_string(i);
    jobs[i].title = std::string(round % 700, 't');
    jobs[i].downloaded = round;
  }
  return jobs;
}

std::vector<follow::Follow> follows_of(std::uint64_t round) {
  std::vector<follow::Follow> list(1 + round % 30);
  for (std::size_t i = 0; i < list.size(); ++i) {
    list[i].id = "f" + std::to_string(i);
    list[i].url = "https://example.com/@c" + std::to_string(i);
    list[i].name = std::string(round % 500, 'n');
    list[i].kind = "video";
    list[i].seen.assign(round % 20, "seen-id");
  }
  return list;
}

void signal_ready(bool& sent) {
  if (sent) return;
  sent = true;
  (void)!::write(1, "r", 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string kind = argv[1];
  const fs::path path = argv[2];
  bool sent = false;
  for (std::uint64_t round = 0;; ++round) {
    if (kind == "jobs") {
      util::StoredFile file(path);
      (void)file.save(engine::jobs_to_json(jobs_of(round)));
    } else if (kind == "settings") {
      auto s = settings::Settings::defaults();
      s.downloadDir = "/home/u/" + std::string(round % 900, 'd');
      s.maxConcurrent = static_cast<std::uint32_t>(1 + round % 5);
      (void)settings::Settings::save(s, path);
    } else if (kind == "follows") {
      util::StoredFile file(path);
      (void)file.save(follow::write_follows(follows_of(round), true));
    } else if (kind == "registry") {
      tools::Tools t(path, "test");
      t.set_installed("tool" + std::to_string(round % 50), std::string(round % 300, 'v'));
    } else if (kind == "install" && argc == 5) {
      // The program's own installation, alternating between two manifests
      // whose versions differ, so every round downloads, verifies, swaps in
      // the files and the folder package and records them.
      tools::Config config;
      config.update_server = "https://updates.example.invalid";
      config.manifest_env = argv[round % 2 == 1 ? 4 : 3];
      config.warm_up_limit = std::chrono::seconds(5);
      config.stall_time = std::chrono::seconds(10);
      tools::Tools t(path, "test", config);
      shell::RecordingShell events;
      auto done = t.install_here(events);
      if (!done) return 3;
      // The first two rounds are announced, so the parent can time one.
      if (round < 2) (void)!::write(1, "r", 1);
      continue;
    } else {
      return 2;
    }
    signal_ready(sent);
  }
}
