#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run.h"
#include "engine/torrent_names.h"
#include "settings/settings.h"
#include "util/result.h"

// Torrent jobs: a magnet link or the address of a torrent file, fetched by
// aria2c. The metadata is fetched first and kept in the job's temporary
// folder (a magnet's from its peers, a torrent file's over http), so that
// names too long to save are given shorter ones before aria2c creates a
// file, and a resumed run starts from the copy instead of fetching again.
namespace engine {

namespace fs = std::filesystem;
using settings::Settings;

// The six public trackers every torrent command names, comma-separated.
extern const std::string_view kDefaultTrackers;

// The tracker list the torrent command uses (kDefaultTrackers until
// replaced). Tests set an empty list so that nothing leaves the machine.
std::string torrent_trackers();
void set_torrent_trackers(std::string list);

// What a torrent download is told besides its source.
struct TorrentOptions {
  std::uint32_t speed_limit_kb = 0;
  TorrentRenames renames;
  // Where the source and the renames go when there are renames (aria2c's
  // input file, written by the caller with Aria2Args::input_text).
  std::string input_file;
  // The files are there but aria2c's control file is not (it could not be
  // written under a name too long, or was removed once the content was
  // whole): the pieces on disk are checked instead of fetched again.
  bool check_integrity = false;
};

// aria2c's arguments for a magnet link, the address of a torrent file or a
// saved torrent file, and the text of its input file (empty without
// renames).
struct TorrentCommand {
  std::vector<std::string> args;
  std::string input;
};
util::Result<TorrentCommand> aria2c_torrent_args(std::string_view source, const fs::path& temp_dir,
                                                 std::string_view trackers,
                                                 const TorrentOptions& options = {});

// aria2c's arguments for the step before a magnet link's download: fetch
// its metadata from peers, found as the download would find them, and save
// it as <infohash>.torrent in `folder` (which must exist) without creating
// any of its files.
util::Result<std::vector<std::string>> aria2c_metadata_args(std::string_view magnet,
                                                            const fs::path& folder,
                                                            std::string_view trackers);

// The preparation of a torrent job (step 3 of its run); none when the run
// has already ended.
std::optional<RunPlan> prepare_torrent(RunningEntry& run, const Job& job, const Settings& s,
                                       const fs::path& temp_dir);

}  // namespace engine
