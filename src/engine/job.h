#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace engine {

// Declaration order matters: comparisons below `paused` mean "active".
enum class Status : std::uint8_t {
  queued,
  running,
  processing,
  paused,
  done,
  error,
  canceled,
  scheduled,
};

std::string_view status_name(Status s);
std::optional<Status> status_from_name(std::string_view name);
inline bool is_active(Status s) {
  return s < Status::paused;
}
inline bool is_finished(Status s) {
  return s == Status::done || s == Status::canceled;
}

// The error of a download whose stored record cannot be run as it stands.
inline constexpr std::string_view kDamagedRecord = "The download's record is damaged.";

// One download or conversion. Field order is the key order of the written
// record; `cookieFile` is read but never written.
struct Job {
  std::string id;
  std::string url;
  std::string title;
  std::string thumbnail;
  std::string site;
  double duration = 0;
  std::string kind;
  std::string quality;
  std::string format;
  bool subs = false;
  std::string dir;
  std::string playlist;
  std::string referer;
  Status status = Status::queued;
  std::string stage;
  double progress = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  double speed = 0;
  std::int64_t eta = 0;
  std::string file;
  std::string error;
  std::int64_t created = 0;
  std::int64_t finished = 0;
  std::string cookieFile;
  bool noTurbo = false;
  std::string infoFile;
  std::string fileName;
  std::string sourceFile;
  std::uint8_t convLevel = 0;
  std::string section;
  bool autoDir = false;
  std::int64_t startAt = 0;
  // Every file a run saved when a link stood for several videos, `file`
  // first; empty when there was one.
  std::vector<std::string> files;

  bool operator==(const Job&) const = default;
};

// The record as compact JSON (32 keys, no `cookieFile`): the `job` event's
// payload and one element of jobs.json.
std::string job_to_json(const Job& job);
void write_job(util::json::Writer& w, const Job& job);
// The same keys as a JSON value (for state snapshots sent to the page).
util::json::Value job_to_value(const Job& job);

// The job list text: one compact array, no final line break.
std::string jobs_to_json(const std::vector<Job>& jobs);
std::string snapshot_to_json(const std::vector<std::shared_ptr<const Job>>& jobs);

// Strict reading of the job list text; one bad record fails the whole list.
util::Result<std::vector<Job>> read_jobs(std::string_view text);

}  // namespace engine
