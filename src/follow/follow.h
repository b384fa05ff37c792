#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/capture.h"
#include "engine/engine.h"
#include "util/clock.h"
#include "util/file.h"
#include "util/json.h"
#include "util/loop.h"
#include "util/result.h"

namespace shell {
class Shell;
}

namespace follow {

namespace fs = std::filesystem;

// One followed channel, as stored in follows.json and sent to the page.
struct Follow {
  std::string id;
  std::string url;
  std::string name;
  std::string kind;
  std::vector<std::string> seen;
  std::int64_t added = 0;
  std::int64_t lastCheck = 0;
  std::int64_t lastNew = 0;
  std::uint32_t downloaded = 0;
  std::string error;
};

// One video of a channel listing.
struct ChannelEntry {
  std::string id;
  std::string url;
  std::string title;
  std::string thumbnail;
  double duration = 0;
};

// A channel's name (possibly empty) and its videos, newest first.
struct Listing {
  std::string name;
  std::vector<ChannelEntry> entries;
};

inline constexpr std::size_t kSeenLimit = 300;
// A listing reads at most this many of a channel's newest videos.
inline constexpr std::size_t kListingItems = 15;
inline constexpr std::chrono::seconds kListingLimit{90};

// The whole file: a JSON array of records (objects, or arrays in key order).
// Any breach fails the whole list.
util::Result<std::vector<Follow>> read_follows(std::string_view text);
void write_follow(util::json::Writer& w, const Follow& f);
std::string write_follows(const std::vector<Follow>& list, bool pretty);

// The link of a channel's videos tab ("/videos" on the path of a YouTube
// channel link); other links are only trimmed. Web links come back as the
// URL parser's href.
std::string videos_url(std::string_view link);
// What a followed channel is stored and compared as: a YouTube channel as
// https://www.youtube.com/ and its handle or channel path, without a tab,
// query or fragment; any other web link as its href without the fragment.
std::string channel_link(std::string_view link);
// yt-dlp's arguments for a flat listing of the newest 15 videos.
std::vector<std::string> listing_args(const fs::path& data_dir, std::string_view link);
// What a finished listing run printed, reduced to the channel and its videos.
util::Result<Listing> read_listing(const engine::Capture& run);

struct CheckTiming {
  std::chrono::milliseconds first{std::chrono::seconds(120)};
  std::chrono::milliseconds period{std::chrono::seconds(10800)};
};

// Submits one channel's new videos; Engine::add unless a test replaces it.
using Adder =
    std::function<util::Result<std::vector<std::string>>(const std::vector<engine::NewJob>&)>;

// The followed channels: the list under its lock, the file, the check lock
// and the timed checker, whose thread this object owns.
class Follows {
 public:
  using WallClock = std::function<std::int64_t()>;

  // Reads follows.json in `data_dir`; anything unreadable is an empty list.
  // A damaged file is kept as "follows.json.bad" by the next save.
  static std::shared_ptr<Follows> load(const fs::path& data_dir, WallClock clock = {});
  ~Follows();
  Follows(const Follows&) = delete;
  Follows& operator=(const Follows&) = delete;

  const fs::path& path() const { return file_.path(); }

  // Writes the list; failures are ignored (the next save tries again).
  void save();
  std::vector<Follow> list() const;
  // Reads the channel once so that its current videos are never queued.
  util::Result<Follow> add(const engine::Engine& engine, std::string_view link,
                           std::string_view kind);
  void remove(std::string_view id);

  // The newest videos of a channel; takes no lock. Ends early at quit.
  util::Result<Listing> latest(const engine::Engine& engine, std::string_view link) const;

  // One check of every followed channel: the number of videos queued, or 0
  // at once when another check is running.
  std::uint64_t check_all(engine::Engine& engine);
  std::uint64_t check_all(engine::Engine& engine, const Adder& add);

  // Starts the timed checker, which sends "follows-changed" with the count
  // of what a timed check queued. Does nothing once stopped or started.
  void start(std::shared_ptr<engine::Engine> engine, std::shared_ptr<shell::Shell> events,
             CheckTiming timing = {},
             std::shared_ptr<const util::LoopClock> clock = util::system_loop_clock());
  // Quit: ends a channel read in flight, wakes and joins the checker. A check
  // cut short still saves what it recorded. Idempotent.
  void stop();
  // The stop alone, without waiting for the checker.
  void request_stop() { loop_.request_stop(); }

 private:
  Follows(fs::path path, WallClock clock);

  void checker_task(const std::shared_ptr<engine::Engine>& engine,
                    const std::shared_ptr<shell::Shell>& events, CheckTiming timing);
  // The checker's own stop or the program's quit stop.
  bool stopping(const engine::Engine& engine) const {
    return loop_.stopped() || engine.tool_stop().load();
  }

  WallClock clock_;
  util::StoredFile file_;

  mutable std::mutex list_mu_;
  std::vector<Follow> list_;

  std::mutex check_lock_;

  util::LoopThread loop_;
};

}  // namespace follow
