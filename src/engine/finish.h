#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "engine/job.h"

namespace engine {

namespace fs = std::filesystem;

class RunningEntry;

// Where a job's result goes: its `dir`, then the category folder when the job
// sorts (`autoDir`), then the playlist folder.
fs::path finish_folder(const Job& job, const fs::path& result);

// Ends `run` with its result: moves the result (file or folder) into its
// folder under a free name, never over an existing entry, removes the
// temporary folder and records the job done. `more` are further results of
// the same run, each moved the same way into its own folder; the record
// names `result`. A failed move fails the job and keeps the temporary
// folder; a stop that came before the move decides instead. Does not save
// the job list.
void finish_job(RunningEntry& run, const Job& job, const fs::path& result,
                const std::vector<fs::path>& more = {});

// Bytes of the files below `dir`; symlinked folders are not entered, so the
// answer stays finite. 0 for a folder that cannot be read.
std::uint64_t dir_size(const fs::path& dir);

// The torrent's result in aria2c's folder: the largest entry that is not a
// control file, torrent, cookie file or hidden; none while any candidate is
// unfinished or when there is none.
std::optional<fs::path> torrent_output(const fs::path& dir);

}  // namespace engine
