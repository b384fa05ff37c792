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
// this is what differs: the command lines, the connection count, aria2c's
// console read-out and which file counts as produced.
namespace engine {

namespace fs = std::filesystem;
using settings::Settings;

// The six public trackers every torrent command names, comma-separated.
extern const std::string_view kDefaultTrackers;

// The tracker list the torrent command uses (kDefaultTrackers until
// replaced). Tests set an empty list so that nothing leaves the machine.
std::string torrent_trackers();
void set_torrent_trackers(std::string list);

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

// Files of a torrent that aria2c saves elsewhere than its metadata says:
// the 1-based index and the path inside the download folder.
using TorrentRenames = std::vector<std::pair<std::size_t, std::string>>;

// aria2c's arguments for a magnet link or the address of a torrent file.
util::Result<std::vector<std::string>> aria2c_torrent_args(std::string_view url,
                                                           const fs::path& temp_dir,
                                                           std::uint32_t speed_limit_kb,
                                                           std::string_view trackers,
                                                           const TorrentRenames& renames = {});

// aria2c's arguments for the step before a magnet link's download: fetch
// its metadata from peers, found as the download would find them, and save
// it as <infohash>.torrent in `folder` (which must exist) without creating
// any of its files.
util::Result<std::vector<std::string>> aria2c_metadata_args(std::string_view magnet,
                                                            const fs::path& folder,
                                                            std::string_view trackers);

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
};
std::optional<Readout> parse_readout(std::string_view line);

// The produced file of a direct-file run: `out` when something exists there
// and aria2c's control file beside it is gone.
std::optional<fs::path> file_output(const fs::path& out);

}  // namespace engine
