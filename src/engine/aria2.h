#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/job.h"
#include "files/files.h"
#include "settings/settings.h"
#include "util/result.h"

// Direct files and torrents are fetched by aria2c alone. The run itself is
// the shared download run (run.h: prepare_transfer picks these by kind);
// this is what differs for direct files (the command line, the connection
// count and which file counts as produced) and aria2c's console read-out,
// which both kinds print. Torrents have torrent.h.
namespace engine {

namespace fs = std::filesystem;
using settings::Settings;

// One for a server that cannot resume; otherwise, with turbo on and the job
// not already retried, the settings' connections within 2..16.
std::uint32_t file_connections(const Settings& s, const Job& job, const files::RemoteFile& file);

// aria2c's arguments for a direct file, written to temp_dir/name; built
// through Aria2Args (aria2_args.h), so a folder, name or address with a line
// break is refused and a referer is passed as its parsed address or not at
// all.
util::Result<std::vector<std::string>> aria2c_file_args(
    const files::RemoteFile& file, const fs::path& temp_dir, std::string_view name,
    std::uint32_t connections, std::uint32_t speed_limit_kb, std::string_view cookie_file);

// A size as aria2c prints it ("1.5KiB", "0B", "512"): bytes, or none.
std::optional<double> parse_size(std::string_view text);

// Seconds of the text after "ETA:" ("1h2m3s"); -1 when it cannot be read.
// Digits left at the end without a unit are dropped.
std::int64_t parse_eta(std::string_view text);

// The figures of one read-out line such as
// "[#2089b0 12MiB/1.2GiB(1%) CN:16 DL:3.1MiB ETA:6m12s]".
struct Readout {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  double speed = 0;
  std::int64_t eta = -1;
  // "[#2089b0 SEED(0.0) CN:0 SD:0]": a torrent whose content is whole.
  bool seeding = false;
};
std::optional<Readout> parse_readout(std::string_view line);

// The produced file of a direct-file run: `out` when something exists there
// and aria2c's control file beside it is gone.
std::optional<fs::path> file_output(const fs::path& out);

}  // namespace engine
