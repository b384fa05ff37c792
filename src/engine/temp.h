#pragma once

#include <filesystem>
#include <optional>

#include "engine/job.h"

namespace engine {

namespace fs = std::filesystem;

// <dir>/.zorv-temp/<id>: where a job's tools write and its cookie file lives.
// None when the id is not a job id (is_job_id) or the folder is empty: a
// damaged or forged record (id "..", "a/b") must never make a run write,
// clear or delete anything outside its own temporary folder.
std::optional<fs::path> job_temp_dir(const Job& job);

// Removes the job's cached information file (only a plain file directly inside
// `info_dir`), its temporary folder (only when `id` looks like a job id, so a
// damaged record cannot point the removal elsewhere) and ".zorv-temp" when it
// is left empty. Never fails.
void remove_job_temp(const Job& job, const fs::path& info_dir);

// Deletes every file in `dir` except "cookies.txt"; sub-folders stay.
void clear_dir(const fs::path& dir);

// Lower-case hexadecimal, as new_job_id makes them.
bool is_job_id(std::string_view id);

}  // namespace engine
