#include "engine/torrent.h"

#include <fmt/format.h>

#include <malloc.h>

#include <mutex>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "engine/args.h"
#include "engine/aria2.h"
#include "engine/aria2_args.h"
#include "engine/engine.h"
#include "engine/finish.h"
#include "files/files.h"
#include "net/http.h"
#include "util/file.h"
#include "util/links.h"
#include "util/text.h"

namespace engine {

const std::string_view kDefaultTrackers =
    "udp://tracker.opentrackr.org:1337/announce,"
    "udp://open.stealth.si:80/announce,"
    "udp://tracker.torrent.eu.org:451/announce,"
    "udp://exodus.desync.com:6969/announce,"
    "udp://explodie.org:6969/announce,"
    "udp://open.demonii.com:1337/announce";

namespace {

// Far above the metadata of any real torrent (a few MiB for the largest).
constexpr std::uint64_t kMaxTorrentFileBytes = 64ull << 20;

// The job's metadata lives in a hidden folder of its own, which the
// produced-item check passes over and a resumed run reuses: a magnet's as
// aria2c saved it (<infohash>.torrent), a torrent file's as it was fetched.
constexpr std::string_view kMetadataFolder = ".metadata";
constexpr std::string_view kFetchedName = "fetched.torrent";
constexpr std::string_view kInputName = "input.txt";

std::mutex& trackers_mu() {
  static std::mutex mu;
  return mu;
}

std::string& trackers_value() {
  static std::string list(kDefaultTrackers);
  return list;
}

// Where a torrent's peers come from; the same for its metadata step.
void add_peer_sources(Aria2Args& a, std::string_view trackers) {
  for (auto [option, value] : {std::pair{"enable-dht", "true"},
                               {"bt-enable-lpd", "true"},
                               {"enable-peer-exchange", "true"},
                               {"bt-max-peers", "120"}})
    a.add(option, value);
  a.add("bt-tracker", trackers);
}

struct SavedMetadata {
  fs::path file;
  TorrentFiles files;
};

// The torrent file saved in `folder`, read once; aria2c writes it whole
// (under another name, then renamed), and so does the fetch.
std::optional<SavedMetadata> saved_metadata(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() != ".torrent" || !it->is_regular_file(ec)) continue;
    if (it->file_size(ec) > kMaxTorrentFileBytes || ec) continue;
    auto text = util::read_file(it->path());
    if (!text) continue;
    if (auto files = torrent_files(*text)) return SavedMetadata{it->path(), std::move(*files)};
  }
  return std::nullopt;
}

// The torrent file at an http(s) address, kept in `folder` when it reads as
// one. Any failure leaves aria2c to fetch it and answer as it does for
// every other torrent.
std::optional<SavedMetadata> fetch_metadata(const Engine& e, std::string_view url,
                                            const fs::path& folder) {
  auto href = util::http_href(url);
  if (!href) return std::nullopt;
  net::ClientOptions options;
  options.user_agent = std::string(files::kUserAgent);
  options.connect_timeout = files::kConnectTimeout;
  options.timeout = files::kRequestTimeout;
  net::Request request;
  request.url = *href;
  request.fail_on_http_error = true;
  request.max_body = kMaxTorrentFileBytes;
  request.stop = &e.tool_stop();
  auto response = net::Client(options).fetch(request);
  if (!response) return std::nullopt;
  auto files = torrent_files(response->body);
  if (!files) return std::nullopt;
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path file = folder / kFetchedName;
  if (!util::write_file_atomic(file, response->body)) return std::nullopt;
  return SavedMetadata{file, std::move(*files)};
}

// The first file of the torrent that is not whole in `dir`, where aria2c
// saves it: under its rename, or under its names as written. Two files on
// one path count as one missing, whatever their sizes.
std::optional<std::string> missing_file(const TorrentFiles& files, const TorrentRenames& renames,
                                        const fs::path& dir) {
  auto odd = [](std::string_view p) {
    return p.empty() || p == "." || p == ".." || p.find('/') != std::string_view::npos;
  };
  if (odd(files.name)) return std::nullopt;  // aria2c refuses such a torrent
  const std::string top = written_name(files.name);
  std::unordered_set<std::string> seen;
  std::size_t r = 0;
  std::string path;
  for (std::size_t i = 0; i < files.count(); ++i) {
    if (r < renames.size() && renames[r].first == i + 1) {
      path = renames[r++].second;
    } else {
      path = top;
      for (auto p : files.below(i)) {
        if (odd(p)) return std::nullopt;
        path += '/';
        path += written_name(p);
      }
    }
    std::error_code ec;
    const auto size = fs::file_size(dir / path, ec);
    const auto want = files.length(i);
    if (ec || (want != TorrentFiles::kUnknownLength && size != want) || !seen.insert(path).second)
      return path;
  }
  return std::nullopt;
}

// Downloaded content lies in the folder but aria2c's control file does not.
bool content_without_control(const fs::path& temp_dir) {
  std::error_code ec;
  fs::directory_iterator it(temp_dir, ec);
  if (ec) return false;
  bool content = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const std::string name = path_text(it->path().filename());
    if (name.ends_with(".aria2")) return false;
    if (!name.starts_with('.')) content = true;
  }
  return content;
}

// `saved`: the source is a torrent file in the metadata folder, named from
// there (aria2c's input file splits its lines at tabs, which the user's
// folder may hold); otherwise the source is the job's link.
std::optional<RunPlan> torrent_plan(RunningEntry& run, std::string_view source, bool saved,
                                    const fs::path& temp_dir, TorrentOptions options) {
  options.check_integrity = content_without_control(temp_dir);
  const fs::path folder = temp_dir / kMetadataFolder;
  if (!options.renames.empty()) options.input_file = path_text(folder / kInputName);
  auto built = aria2c_torrent_args(source, temp_dir, torrent_trackers(), options);
  if (!built) {
    run.fail(built.error());
    return std::nullopt;
  }
  if (!built->input.empty() && !util::write_file_atomic(options.input_file, built->input)) {
    run.fail("The torrent's file names could not be saved.");
    return std::nullopt;
  }
  RunPlan plan;
  plan.command = aria2c_command(run.engine(), built->args);
  if (saved) plan.command.cwd(path_text(folder));
  plan.retry_allowed = false;
  plan.parts = 1;
  plan.expected_total = 0;
  plan.produced = [](const RunProgress&, const fs::path& temp) { return torrent_output(temp); };
  return plan;
}

// The renames of a torrent with many files are a great many small blocks,
// which the allocator keeps for reuse once they are freed: without this a
// hostile torrent would leave the program hundreds of MiB larger for good.
void release_freed_memory() {
  ::malloc_trim(0);
}

std::optional<RunPlan> download_saved(RunningEntry& run, const SavedMetadata& saved,
                                      const fs::path& temp_dir, std::uint32_t speed_limit_kb) {
  std::optional<RunPlan> plan;
  {
    auto renames = shortened_torrent_paths(saved.files);
    if (!renames) {
      run.fail(renames.error());
      release_freed_memory();
      return std::nullopt;
    }
    TorrentOptions options;
    options.speed_limit_kb = speed_limit_kb;
    options.renames = std::move(*renames);
    // Relative to the folder the command starts in (see torrent_plan).
    plan = torrent_plan(run, path_text(saved.file.filename()), true, temp_dir, std::move(options));
  }
  release_freed_memory();
  if (!plan) return std::nullopt;
  // aria2c ends with status 0 even when two of the torrent's files went to
  // one path: the job is done only when every file is there whole. The
  // renames are built again for that (the same from the same names), so
  // that the run holds only the names, about the metadata's size.
  plan->incomplete = [files = std::make_shared<const TorrentFiles>(saved.files)](
                         const fs::path& temp) -> std::optional<std::string> {
    std::optional<std::string> missing;
    if (auto renames = shortened_torrent_paths(*files))
      missing = missing_file(*files, *renames, temp);
    release_freed_memory();
    if (!missing) return std::nullopt;
    return fmt::format("The torrent finished but its file {} was not saved whole.", *missing);
  };
  return plan;
}

// aria2c creates a torrent's files as soon as it knows their names, so a
// magnet link's metadata is fetched in a step of its own first: only then
// can names too long to save be given shorter ones.
std::optional<RunPlan> prepare_magnet(RunningEntry& run, const Job& job, const Settings& s,
                                      const fs::path& temp_dir) {
  const fs::path folder = temp_dir / kMetadataFolder;
  if (auto saved = saved_metadata(folder))
    return download_saved(run, *saved, temp_dir, s.speedLimitKb);
  // aria2c neither creates the folder nor replaces a file there.
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
  auto plan = aria2c_plan(run, aria2c_metadata_args(job.url, folder, torrent_trackers()));
  if (!plan) return std::nullopt;
  plan->readout = false;
  plan->produced = [](const RunProgress&, const fs::path&) { return std::optional<fs::path>(); };
  plan->then = [temp_dir, limit = s.speedLimitKb](RunningEntry& r) -> std::optional<RunPlan> {
    auto saved = saved_metadata(temp_dir / kMetadataFolder);
    if (!saved) {
      r.fail("The torrent's details arrived from its peers but could not be saved.");
      return std::nullopt;
    }
    return download_saved(r, *saved, temp_dir, limit);
  };
  return plan;
}

}  // namespace

std::string torrent_trackers() {
  std::lock_guard lock(trackers_mu());
  return trackers_value();
}

void set_torrent_trackers(std::string list) {
  std::lock_guard lock(trackers_mu());
  trackers_value() = std::move(list);
}

util::Result<TorrentCommand> aria2c_torrent_args(std::string_view source, const fs::path& temp_dir,
                                                 std::string_view trackers,
                                                 const TorrentOptions& options) {
  Aria2Args a;
  a.require("dir", path_text(temp_dir));
  for (auto [option, value] :
       {std::pair{"seed-time", "0"}, {"follow-torrent", "mem"}, {"bt-save-metadata", "false"}})
    a.add(option, value);
  add_peer_sources(a, trackers);
  for (auto [option, value] : {std::pair{"continue", "true"},
                               {"auto-save-interval", "1"},
                               {"file-allocation", "none"},
                               {"max-connection-per-server", "16"},
                               {"split", "16"},
                               {"console-log-level", "warn"},
                               {"summary-interval", "0"},
                               {"auto-file-renaming", "false"},
                               {"allow-overwrite", "true"}})
    a.add(option, value);
  if (options.check_integrity) a.add("check-integrity", "true");
  if (options.speed_limit_kb != 0)
    a.add("max-overall-download-limit", fmt::format("{}K", options.speed_limit_kb));
  for (const auto& [index, path] : options.renames)
    a.add_to_download("index-out", fmt::format("{}={}", index, path));
  a.uri(util::link_href(source).value_or(std::string(source)));
  auto args = a.list(options.input_file);
  if (!args) return util::Err(args.error());
  TorrentCommand out{std::move(*args), {}};
  if (a.has_download_options()) {
    auto input = a.input_text();
    if (!input) return util::Err(input.error());
    out.input = std::move(*input);
  }
  return out;
}

util::Result<std::vector<std::string>> aria2c_metadata_args(std::string_view magnet,
                                                            const fs::path& folder,
                                                            std::string_view trackers) {
  Aria2Args a;
  a.require("dir", path_text(folder));
  a.add("bt-metadata-only", "true");
  a.add("bt-save-metadata", "true");
  add_peer_sources(a, trackers);
  a.add("console-log-level", "warn");
  a.add("summary-interval", "0");
  a.uri(util::link_href(magnet).value_or(std::string(magnet)));
  return a.list();
}

std::optional<RunPlan> prepare_torrent(RunningEntry& run, const Job& job, const Settings& s,
                                       const fs::path& temp_dir) {
  Engine& e = run.engine();
  set_stage(e, job.id, "Finding peers\u2026");
  if (!util::http_href(job.url) && util::magnet_href(job.url))
    return prepare_magnet(run, job, s, temp_dir);
  const fs::path folder = temp_dir / kMetadataFolder;
  auto saved = saved_metadata(folder);
  if (!saved) saved = fetch_metadata(e, job.url, folder);
  if (saved) return download_saved(run, *saved, temp_dir, s.speedLimitKb);
  TorrentOptions options;
  options.speed_limit_kb = s.speedLimitKb;
  return torrent_plan(run, job.url, false, temp_dir, std::move(options));
}

}  // namespace engine
