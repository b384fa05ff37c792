#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/convert.h"
#include "engine/engine.h"
#include "util/process.h"

// The conversion run: the body of every job of kind "convert". It lives
// outside the engine library (which only knows its runner function) so that
// the engine does not depend on the run that depends on it.
namespace convert_run {

namespace fs = std::filesystem;

// Runs one started conversion job to its end on the calling worker thread:
// every outcome is written to the job in the engine's list, then the list is
// saved and the scheduler asked to fill the slot. All ffmpeg processes of the
// run share one process group whose id is recorded in the job's `Running`
// entry, so the engine's pause, cancel, remove and shutdown end them.
void run_convert(std::shared_ptr<engine::Engine> engine, engine::Job job, engine::StopFlag stop);

// The runner to register with Engine::set_runner: conversion jobs go to
// run_convert, every other job to `downloads`.
engine::Engine::Runner with_conversions(engine::Engine::Runner downloads);

// ffmpeg from the tools folder with "-hide_banner -nostdin -y -loglevel
// error"; every ffmpeg command of a conversion starts from it.
util::Command ffmpeg_command(const fs::path& tools_dir);

// The user-facing message of a conversion that failed for good.
std::string conversion_error(const std::vector<std::string>& error_lines,
                             const convert::Probe& probe);

// The concat demuxer's list of the part files, one "file '...'" line each.
// The position in seconds that a line of ffmpeg's `-progress` output
// reports (out_time_us= or out_time_ms=, both in microseconds); none for
// any other line.
std::optional<double> progress_seconds(std::string_view line);

std::string concat_list(const std::vector<fs::path>& parts);

// Appends "<unix seconds> <line>" to convert.log in the data folder, starting
// the file afresh when it has grown past 65,536 bytes. Errors are ignored.
void convert_log(const engine::Engine& engine, std::string_view line);
void convert_log(const fs::path& data_dir, std::string_view line);

// Whole seconds since the Unix epoch; 0 before it.
std::int64_t now_secs();

// The stretch of the source to convert.
struct Span {
  double start = 0;   // seconds
  double length = 0;  // seconds; the basis of progress and of the split
  bool seek = false;  // an input seek to `start` is given
  bool cut = false;   // an input duration limit is given
  bool operator==(const Span&) const = default;
};

// From the known duration (0 or less: unknown) and the job's section text.
Span span_of(const convert::Preset& preset, double duration, std::string_view section);

// The level an attempt starts at, from the job's `convLevel` and the encoder.
std::uint8_t choose_level(std::uint8_t conv_level, std::string_view encoder);

// Threads the machine can run at once (4 when it cannot tell).
unsigned machine_threads();

// 1, or 2 to 4 parts for a long H.264 re-encode.
unsigned part_count(double length, bool h264_encode, std::uint8_t level, unsigned threads);

// Everything an attempt's command lines depend on.
struct Plan {
  const convert::Preset* preset = nullptr;
  convert::Probe probe;
  std::string encoder;
  std::uint8_t level = 0;
  Span span;
  unsigned parts = 1;
  fs::path source;
  fs::path temp;    // the job's temporary folder
  fs::path output;  // inside `temp`

  fs::path part_path(std::size_t i) const;
  fs::path audio_path() const { return temp / "audio.m4a"; }
  fs::path list_path() const { return temp / "parts.txt"; }
};

// Where one part of a split encode starts ("-ss") and what it takes: a
// number of frames, or without a known frame rate a length ("-t"); none of
// them for a last part that runs to the source's end.
struct PartCut {
  std::string seek;
  std::optional<std::uint64_t> frames;
  std::optional<std::string> length;
};

// The cuts of the plan's parts. Parts are cut at frames so that the joined
// video holds every source frame once, also when the video starts after the
// container: a frame lost or repeated at a join would shift the picture
// against the separately encoded sound.
std::vector<PartCut> part_cuts(const Plan& plan);

// One ffmpeg process to start; `part` is its entry in the progress table
// (none for the separate audio process).
struct ProcCommand {
  util::Command command;
  std::optional<std::size_t> part;
};

// The processes of one attempt, in start order: the single-file command, or
// the parts followed by the audio command when the source has sound.
// Throws std::invalid_argument for a preset it has no arguments for.
std::vector<ProcCommand> build_commands(const fs::path& tools_dir, const Plan& plan);

// Joins the parts (and the audio file, when `with_audio`) by stream copy.
util::Command join_command(const fs::path& tools_dir, const Plan& plan, bool with_audio);

// "Converting…" stage text of the attempt, before the speed is known.
std::string stage_base(const Plan& plan);

}  // namespace convert_run
