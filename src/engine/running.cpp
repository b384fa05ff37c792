/*
 * Settles what a job's record becomes when its run is over, by weighing the run's own outcome
 * against any stop request. RunningEntry ties a run to its stop flag and to the killer of its
 * process group; its end() hands the outcome to Engine::end_run, and its destructor reports a
 * failure if nobody did. end_run drops the running entry and edits the record under state_mu_,
 * then deletes files and sends events from a copy once the lock is released.
 */
#include "engine/running.h"

#include "engine/temp.h"
#include "util/text.h"

namespace engine {

namespace {

// What the record becomes: the run's own outcome or the stop request's.
enum class Effect : std::uint8_t { paused, canceled, removed, failed, saved, retry, requeue };

// A stop request outranks every outcome but saved: a tool killed by a pause may well report
// failure, yet failed with kStopPause gives paused, not an error. Without a request, a kind not
// named below also ends as paused.
Effect effect_of(const Outcome& natural, std::uint8_t request) {
  // A saved file is the download the user asked for: a pause or cancel that
  // came while it was being moved is too late to undo it.
  if (natural.kind == Outcome::Kind::saved)
    return request == kStopRemove ? Effect::removed : Effect::saved;
  switch (request) {
    case kStopPause:
      return Effect::paused;
    case kStopCancel:
      return Effect::canceled;
    case kStopRemove:
      return Effect::removed;
    default:
      break;
  }
  switch (natural.kind) {
    case Outcome::Kind::failed:
      return Effect::failed;
    case Outcome::Kind::retry:
      return Effect::retry;
    case Outcome::Kind::requeue:
      return Effect::requeue;
    default:
      return Effect::paused;
  }
}

// Repeated prefixes go too: "ERROR: ERROR: x" becomes "x".
std::string_view without_error_prefix(std::string_view m) {
  static constexpr std::string_view kPrefix = "ERROR: ";
  while (m.starts_with(kPrefix))
    m.remove_prefix(kPrefix.size());
  return m;
}

std::string_view requeue_stage(std::uint8_t level) {
  switch (level) {
    case 1:
      return "Retrying without GPU decoding\u2026";
    case 2:
      return "Retrying with the software encoder\u2026";
    default:
      return "Retrying with the basic encoder\u2026";
  }
}

}  // namespace

void Engine::end_run(std::string_view id, const StopFlag& own, Outcome natural, bool only_if_held) {
  const std::int64_t finished = natural.kind == Outcome::Kind::saved ? now() : 0;
  Effect effect{};
  std::optional<Snapshot> copy;
  std::optional<Job> removed;
  std::uint64_t removed_seq = 0;
  {
    std::lock_guard lock(state_mu_);
    auto it = state_.running.find(std::string(id));
    // The stop flag's identity tells runs of the same job apart: an entry with another flag
    // belongs to another run and must not be erased here. A null flag accepts whichever entry the
    // id has.
    const bool held = it != state_.running.end() && (!own || it->second.stop == own);
    if (only_if_held && !held) return;
    // The run's own flag is read even if its entry is already gone, so a stop request still counts
    // then.
    std::uint8_t request = kRunOn;
    if (own)
      request = own->load();
    else if (it != state_.running.end())
      request = it->second.stop->load();
    // Erased under the same lock as the record's change, so no other holder of the lock sees a
    // finished job still listed as running.
    if (held) state_.running.erase(it);

    effect = effect_of(natural, request);
    const int i = find(state_, id);
    if (effect == Effect::removed) {
      if (i >= 0) removed = state_.jobs.take(static_cast<std::size_t>(i));
      // The number is taken even if the job was no longer listed, because the removal event below
      // is sent either way.
      removed_seq = ++seq_;
    } else if (i >= 0) {
      Job& j = state_.jobs.edit(static_cast<std::size_t>(i));
      j.speed = 0;
      switch (effect) {
        case Effect::paused:
          j.status = Status::paused;
          j.stage.clear();
          j.eta = -1;
          // A conversion starts again from its first frame.
          if (j.kind == "convert") {
            j.progress = 0;
            j.downloaded = 0;
          }
          break;
        // Unlike a paused download, which keeps its figures for a resume, a canceled one starts
        // again from zero; its temporary files are removed below.
        case Effect::canceled:
          j.status = Status::canceled;
          j.stage.clear();
          j.progress = 0;
          j.downloaded = 0;
          j.eta = -1;
          break;
        case Effect::failed:
          j.status = Status::error;
          j.stage.clear();
          j.eta = -1;
          j.error = std::string(without_error_prefix(natural.text));
          break;
        case Effect::saved:
          j.status = Status::done;
          j.stage.clear();
          // The percentage is capped at 99.5 while lines are read, so 100 first appears once the
          // file is saved.
          j.progress = 100;
          j.eta = -1;
          j.file = natural.text;
          j.files = natural.files;
          // A torrent added without a name carries the stand-in title until
          // its files are known.
          if (j.kind == "torrent" && j.title == "Torrent")
            j.title = util::lossy_utf8(fs::path(natural.text).filename().native());
          // Both figures take the saved size, replacing counts that came from the tool's
          // estimates.
          j.downloaded = natural.size;
          j.total = natural.size;
          j.finished = finished;
          break;
        case Effect::retry:
          // Stays on the record, so the queued job's next run can tell that it is the
          // single-connection retry. Progress is left as it was.
          j.noTurbo = true;
          j.status = Status::queued;
          j.stage = "Retrying with a single connection\u2026";
          j.error.clear();
          break;
        case Effect::requeue:
          j.convLevel = natural.level;
          j.status = Status::queued;
          j.progress = 0;
          j.error.clear();
          j.stage = std::string(requeue_stage(natural.level));
          break;
        case Effect::removed:
          break;
      }
      // Copied while the lock is held; everything below works on the copy, as the record may
      // change once the lock is gone.
      copy = stamp(j);
    }
  }

  switch (effect) {
    // The record has left the list, so its cleanup needs the job taken out above. When the job was
    // already gone, only the event is sent.
    case Effect::removed:
      if (removed) remove_job_temp(*removed, info_dir());
      emit_removed(id, removed_seq);
      return;
    case Effect::paused:
      // Only a conversion loses its temporary files on a pause; a download's stay for the resume.
      if (copy && copy->kind == "convert") {
        if (auto dir = job_temp_dir(*copy)) clear_dir(*dir);
      }
      break;
    case Effect::canceled:
      if (copy) remove_job_temp(*copy, info_dir());
      break;
    default:
      break;
  }
  // The job left the list before the run ended, so there is nothing to announce.
  if (!copy) return;
  emit_job(*copy);
  if (effect == Effect::failed) notify_user("Download failed", copy->title);
  if (effect == Effect::saved) notify_user("Download complete", copy->title);
}

// Hands out the killer stored in the running entry, so that a stop made through the entry and the
// run act on the same process group. A run without a matching entry gets one of its own, which
// keeps the pointer usable.
std::shared_ptr<util::GroupKiller> Engine::run_target(std::string_view id, const StopFlag& stop) {
  std::lock_guard lock(state_mu_);
  auto it = state_.running.find(std::string(id));
  if (it != state_.running.end() && it->second.stop == stop) return it->second.target;
  return std::make_shared<util::GroupKiller>();
}

RunningEntry::RunningEntry(std::shared_ptr<Engine> engine, std::string id, StopFlag stop)
    : engine_(std::move(engine)), id_(std::move(id)), stop_(std::move(stop)) {
  // Must come before run_target, which compares flags. A flag made here matches no entry, so such
  // a run never takes over another run's killer or entry.
  if (!stop_) stop_ = std::make_shared<std::atomic<std::uint8_t>>(kRunOn);
  target_ = engine_->run_target(id_, stop_);
}

// The fallback for a run that returned without calling end(): it fails the job, but only while
// this run still holds its entry. During an exception's unwinding nothing is recorded here, which
// leaves the failure to whoever catches it.
RunningEntry::~RunningEntry() {
  detach();
  // A run that recorded its outcome through Engine::fail_job has no entry
  // left, and nothing more happens here.
  if (!ended_ && std::uncaught_exceptions() == exceptions_)
    engine_->end_run(id_, stop_, {Outcome::Kind::failed, "Download failed."}, true);
}

util::Result<util::Child> RunningEntry::start(const util::Command& cmd) {
  return target_->start_armed(cmd, [this] { return stopped(); });
}

void RunningEntry::attach(pid_t group) {
  // Arming comes before the check; the other way round, a stop landing between the two would be
  // missed.
  target_->arm(group);
  // A stop that came before the group was armed found nothing to kill.
  if (stopped()) target_->kill();
}

void RunningEntry::detach() {
  target_->disarm();
}

// Only the first call counts, so a later failure cannot replace a recorded outcome. The group is
// disarmed before the entry is given up, and ended_ keeps the destructor from reporting again.
void RunningEntry::end(Outcome natural) {
  if (ended_) return;
  detach();
  ended_ = true;
  engine_->end_run(id_, stop_, std::move(natural));
}

}  // namespace engine
