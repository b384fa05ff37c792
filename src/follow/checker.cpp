#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "follow/follow.h"
#include "shell/shell.h"

namespace follow {

namespace {

constexpr const char* kAddFailed = "Could not add the new videos.";

engine::NewJob new_job(const Follow& f, const ChannelEntry& e, const settings::Settings& s) {
  const bool audio = f.kind == "audio";
  engine::NewJob j;
  j.url = e.url;
  if (!e.title.empty()) j.title = e.title;
  if (!e.thumbnail.empty()) j.thumbnail = e.thumbnail;
  if (e.duration > 0) j.duration = e.duration;
  j.kind = f.kind;
  j.quality = audio ? "best" : s.defaultQuality;
  j.format = audio ? s.audioFormat : s.videoFormat;
  j.subs = false;
  j.playlist = f.name;
  return j;
}

// Down to kSeenLimit ids, the first ones going first. A follow stores its
// first listing newest first and checks append oldest first, so the front is
// not always the oldest: the ids of the listing just read are kept whatever
// their place, as dropping one would queue that video again next time.
void trim_seen(std::vector<std::string>& seen, const Listing& listing) {
  if (seen.size() <= kSeenLimit) return;
  std::unordered_set<std::string_view> listed;
  for (const auto& e : listing.entries)
    listed.insert(e.id);
  std::size_t excess = seen.size() - kSeenLimit;
  std::vector<std::string> kept;
  kept.reserve(kSeenLimit);
  for (auto& id : seen) {
    if (excess > 0 && !listed.contains(id)) {
      --excess;
      continue;
    }
    kept.push_back(std::move(id));
  }
  seen = std::move(kept);
}

}  // namespace

std::uint64_t Follows::check_all(engine::Engine& engine) {
  return check_all(engine,
                   [&engine](const std::vector<engine::NewJob>& jobs) { return engine.add(jobs); });
}

std::uint64_t Follows::check_all(engine::Engine& engine, const Adder& add) {
  std::unique_lock check(check_lock_, std::try_to_lock);
  if (!check.owns_lock()) return 0;

  const std::vector<Follow> follows = list();
  const settings::Settings settings = engine.settings();
  std::uint64_t total = 0;
  // Two follows can list the same video (stored before one channel had one
  // form): it is queued once per check.
  std::unordered_set<std::string> queued;

  for (const Follow& f : follows) {
    // Quit: what earlier channels recorded is still saved below, so their
    // queued videos are not queued again at the next start. A listing that
    // quit cut short says nothing about the channel and is not recorded.
    if (stopping(engine)) break;
    auto listing = latest(engine, f.url);
    if (!listing && stopping(engine)) break;

    std::vector<std::string> noted;
    std::vector<std::string> fresh;
    std::vector<engine::NewJob> jobs;
    bool add_failed = false;
    if (listing) {
      // Seen before, or met earlier in this listing: a video listed twice
      // is queued once.
      std::unordered_set<std::string> seen(f.seen.begin(), f.seen.end());
      // The listing is newest first; jobs are queued oldest first.
      for (auto it = listing->entries.rbegin(); it != listing->entries.rend(); ++it) {
        if (!seen.insert(it->id).second) continue;
        noted.push_back(it->id);
        if (queued.contains(it->id)) continue;
        fresh.push_back(it->id);
        jobs.push_back(new_job(f, *it, settings));
      }
      if (!jobs.empty()) add_failed = !add(jobs);
      if (!add_failed) queued.insert(fresh.begin(), fresh.end());
    }

    std::lock_guard lock(list_mu_);
    auto rec = std::find_if(list_.begin(), list_.end(),
                            [&](const Follow& stored) { return stored.id == f.id; });
    // Removed meanwhile: nothing to record.
    if (rec == list_.end()) continue;
    rec->lastCheck = clock_();
    if (!listing) {
      rec->error = listing.error();
    } else if (add_failed) {
      rec->error = kAddFailed;
    } else {
      rec->error.clear();
      if (!jobs.empty()) {
        rec->lastNew = clock_();
        rec->downloaded += static_cast<std::uint32_t>(jobs.size());
        total += jobs.size();
      }
      rec->seen.insert(rec->seen.end(), noted.begin(), noted.end());
      trim_seen(rec->seen, *listing);
    }
  }

  save();
  return total;
}

void Follows::start(std::shared_ptr<engine::Engine> engine, std::shared_ptr<shell::Shell> events,
                    CheckTiming timing, std::shared_ptr<const util::LoopClock> clock) {
  // Without a thread there are no timed checks; "Check now" still works.
  (void)loop_.start([this, engine = std::move(engine), events = std::move(events),
                     timing] { checker_task(engine, events, timing); },
                    std::move(clock));
}

void Follows::stop() {
  loop_.stop();
}

void Follows::checker_task(const std::shared_ptr<engine::Engine>& engine,
                           const std::shared_ptr<shell::Shell>& events, CheckTiming timing) {
  auto next = loop_.clock().now() + timing.first;
  while (loop_.sleep_until(next)) {
    try {
      if (!list().empty() && engine->tools_ready()) {
        const std::uint64_t queued = check_all(*engine);
        if (queued > 0 && !stopping(*engine))
          events->emit("follows-changed", fmt::format("{}", queued));
      }
    } catch (...) {
      // A failed pass is dropped; the next one comes as usual.
    }
    next = loop_.clock().now() + timing.period;
  }
}

}  // namespace follow
