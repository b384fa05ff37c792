#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/job.h"

namespace engine {

// The status a run's lines have shown; none leaves the record's alone.
enum class RunStatus : std::uint8_t { none, running, processing };

// What a download run has learned from its tool's output lines.
struct RunProgress {
  std::string stage;
  RunStatus status = RunStatus::none;
  // Streams fetched one after the other (video + audio to be merged: 2).
  std::uint64_t parts = 0;
  std::uint64_t finished_parts = 0;
  std::uint64_t finished_bytes = 0;
  // Size of the whole download announced before it starts.
  std::uint64_t expected_total = 0;
  std::uint64_t current_bytes = 0;
  std::uint64_t current_total = 0;
  double speed = 0;
  std::int64_t eta = 0;
  // The run has reported sizes of its own; until then the record keeps the
  // figures of the run before (a resume or retry never shows 0 % first).
  bool figures = false;
  // Percent of the whole download, kept within 0..99.5 during the run.
  double progress = 0;
  std::string title;
  std::string thumbnail;
  std::string site;
  double duration = 0;
  std::optional<std::string> file;
  // Every file line in order: a link can stand for several videos, and
  // yt-dlp fetches them all.
  std::vector<std::string> files;
  std::optional<std::string> error;
  // A torrent's content is whole and verified: the run ends here, whatever
  // its tool still does.
  bool complete = false;
  // The latest lines no rule consumed, at most kLastLines.
  std::deque<std::string> last_lines;

  std::uint64_t downloaded() const;
  std::uint64_t total() const;
};

inline constexpr std::size_t kLastLines = 20;

// What a line asks of the run: nothing, an update of the record (its event
// throttled), or an update whose event goes out at once.
enum class LineAnswer : std::uint8_t { none, update, immediate };

// Applies one trimmed, non-empty output line to `p`.
LineAnswer apply_line(RunProgress& p, const Job& job, std::string_view line);

// The aria2c read-out rule for lines starting "[#" (direct files, torrents and
// yt-dlp runs that hand the transfer to aria2c). Defined with those runs.
LineAnswer readout_line(RunProgress& p, const Job& job, std::string_view line);

// Records the current stream's figures, marks the run running and writes the
// stage for the job's kind and the stream being fetched.
void stage_text(RunProgress& p, const Job& job, std::uint64_t downloaded, std::uint64_t total,
                std::int64_t eta, double speed);

// Recomputes the percentage from the byte counts; it never goes down.
void recompute_progress(RunProgress& p);

// A finite, non-negative decimal number ("NA" and the like give none).
std::optional<double> parse_number(std::string_view text);

// Whole bytes / seconds of a parsed number: the fraction cut, clamped.
std::uint64_t to_bytes(double v);
std::int64_t to_seconds(double v);

}  // namespace engine
