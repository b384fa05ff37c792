#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "engine/progress.h"
#include "engine/running.h"
#include "util/process.h"

namespace engine {

namespace fs = std::filesystem;

// Runs one started job to its end on the calling (worker) thread: yt-dlp for
// video and audio, aria2c for direct files and torrents. Every outcome lands
// in the engine's list; the list is saved and the scheduler asked to fill
// the slot before it returns. Registered with Engine::set_runner.
void run_job(std::shared_ptr<Engine> engine, Job job, StopFlag stop);

// What a run starts once its preparation is done.
struct RunPlan {
  util::Command command{""};
  // A failure that a run without aria2c's parallel mode might fix.
  bool retry_allowed = false;
  // RunProgress start values: aria2c runs have one part and may know the
  // size up front; yt-dlp reports both itself.
  std::uint64_t parts = 0;
  std::uint64_t expected_total = 0;
  // The produced item at a natural end; unset means the last file line of a
  // yt-dlp run.
  std::function<std::optional<fs::path>(const RunProgress&, const fs::path& temp_dir)> produced;
  // For a run whose files are known before it starts: at its natural end,
  // the failure to report when they are not all there whole; none when
  // they are.
  std::function<std::optional<std::string>(const fs::path& temp_dir)> incomplete;
  // Whether the tool's read-out shows as the job's figures. A step that
  // only prepares the download (a magnet link's metadata) keeps its stage.
  bool readout = true;
  // Set for such a step: once its tool has ended by itself with status 0,
  // the plan that runs next, in the same hold of the job; none when it has
  // ended the run. A step that fails ends the run as any tool run does.
  std::function<std::optional<RunPlan>(RunningEntry&)> then;
};

// The preparation of direct-file and torrent jobs (step 3 of a run). None
// when the run has already ended.
std::optional<RunPlan> prepare_transfer(RunningEntry& run, Job& job, const Settings& s,
                                        const fs::path& temp_dir);

// The installed aria2c with `args`, its read-out line-buffered.
util::Command aria2c_command(const Engine& engine, const std::vector<std::string>& args);

// A plan that runs aria2c with `args`; none, the run failed, when they were
// refused.
std::optional<RunPlan> aria2c_plan(RunningEntry& run,
                                   const util::Result<std::vector<std::string>>& args);

// The produced files of a yt-dlp run, in the order of their file lines:
// those where something exists and that lie inside the job's temporary
// folder (so a forged line cannot move a file from elsewhere); the job's
// cookie file never is one.
std::vector<fs::path> ytdlp_outputs(const RunProgress& p, const fs::path& temp_dir);

// Sets the job's stage and sends the `job` event when it is still listed.
void set_stage(Engine& engine, std::string_view id, std::string_view stage);

// Stores `info_file` in the job's record; a copy of it, or none when the job
// is gone.
std::optional<Job> set_info_file(Engine& engine, std::string_view id, std::string info_file);

}  // namespace engine
