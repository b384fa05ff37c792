/*
 * Runs the update loop on a thread of its own: auto_update_loop() decides when a check is due, and
 * pass() takes one offer through check, location test, download, waiting for idle and
 * installation. The record of past checks and refused builds is used by the loop's code alone,
 * without a lock. Other threads reach the loop through the stop flag, the poke and the notifier.
 */
#include "update/auto_update.h"

#include "util/json.h"

namespace update {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr seconds kFirst{5};
constexpr seconds kWake{30};
constexpr long long kPeriodSeconds = 1799;  // a check when more have passed
constexpr long long kPokeSeconds = 120;
constexpr seconds kBusyStep{20};
constexpr long long kBusyMaxSeconds = 7200;
constexpr seconds kInstallDelay{2};

// Drops the fraction: against the 1799 s period, a check 1799.9 s old is not yet due and one 1800
// s old is.
long long whole_seconds(nanoseconds d) {
  return std::chrono::duration_cast<seconds>(d).count();
}

// Rounds up: 0.4 ms left becomes a 1 ms wait, where rounding down would give 0 and let
// sleep_or_wake() spin.
std::chrono::milliseconds ceil_ms(nanoseconds d) {
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

}  // namespace

AutoUpdate::AutoUpdate(std::function<Config()> config, Host host,
                       std::shared_ptr<const util::LoopClock> clock, Notifier& wake,
                       std::atomic<bool>& poke)
    : config_(std::move(config)),
      host_(std::move(host)),
      loop_(std::move(clock)),
      clock_(&loop_.clock()),
      wake_(wake),
      poke_(poke) {}

AutoUpdate::~AutoUpdate() {
  stop();
}

void AutoUpdate::start() {
  if (loop_.start([this] { auto_update_loop(); })) started_ = true;
}

// The flag goes first, so that the wait ended by the notify finds stopped() true.
void AutoUpdate::request_stop() {
  loop_.request_stop();
  // The sleeping wait is on the notifier: a stored wake-up ends it.
  if (started_) wake_.notify_one();
}

void AutoUpdate::stop() {
  request_stop();
  loop_.stop();
}

bool AutoUpdate::sleep_or_wake(nanoseconds d) {
  const auto until = clock_->now() + d;
  while (!stopped()) {
    const auto left = until - clock_->now();
    if (left <= nanoseconds::zero()) return true;
    // The notifier waits in real time but `until` is on the loop's clock, so a time-out only leads
    // to another look at that clock.
    if (wake_.wait_for(ceil_ms(clock_->to_real(left)))) return !stopped();
  }
  return false;
}

void AutoUpdate::emit(std::string_view phase, std::string_view key, std::string_view value) {
  if (!host_.emit) return;
  util::json::Writer w;
  w.begin_object();
  // Keys in alphabetical order: "error" < "phase" < "version".
  if (key == "error") w.field("error", value);
  w.field("phase", phase);
  if (key == "version") w.field("version", value);
  w.end_object();
  try {
    host_.emit("auto-update", w.take());
  } catch (...) {
    // An event that cannot be sent does not stop the loop.
  }
}

void AutoUpdate::auto_update_loop() {
  if (!sleep_until(clock_->now() + kFirst)) return;
  last_check_.reset();
  while (!stopped() && !restarted_) {
    const bool poked = poke_.exchange(false);
    const auto now = clock_->now();
    const bool due = !last_check_ || whole_seconds(now - *last_check_) > kPeriodSeconds ||
                     (poked && whole_seconds(now - *last_check_) >= kPokeSeconds);
    if (due) {
      // Noted before the pass, so a failed check also waits out the period.
      last_check_ = now;
      pass();
    }
    if (restarted_ || !sleep_or_wake(kWake)) return;
  }
}

void AutoUpdate::pass() {
  Config config = config_();
  config.stop = &loop_.stop_flag();
  auto made = Updater::create(std::move(config));
  if (!made) return emit("error", "error", made.error());
  const Updater& updater = *made;

  auto checked = updater.check();
  if (stopped()) return;
  if (!checked) return emit("error", "error", checked.error());
  if (!*checked) return;
  const Offer& offer = **checked;

  // An install location that cannot take the build is said once, not
  // downloaded for and failed again every pass.
  auto location = updater.install_location();
  if (!location) {
    if (!location_reported_) emit("error", "error", location.error());
    location_reported_ = true;
    return;
  }
  location_reported_ = false;

  // The signature is part of the identity: the same version published again with a new signature
  // is tried afresh.
  const std::string identity = offer.version + '\n' + offer.signature;
  if (refused_.contains(identity)) return;
  emit("download", "version", offer.version);
  bool refused = false;
  auto build = updater.download(offer, {}, &refused);
  if (stopped()) return;
  if (!build) {
    // A failed transfer is not remembered, so the offer is fetched again at a later check.
    if (refused) refused_.insert(identity);
    return emit("error", "error", build.error());
  }

  // Set once for the whole wait: work that comes back does not restart the 7,200 s, and after them
  // busy() is false whatever the host says.
  const auto t0 = clock_->now();
  auto busy = [&] {
    return host_.busy && host_.busy() && whole_seconds(clock_->now() - t0) < kBusyMaxSeconds;
  };
  for (;;) {
    while (busy()) {
      emit("waiting", "version", offer.version);
      if (!sleep_until(clock_->now() + kBusyStep)) return;
    }
    // Work that came back during the last 2 s (a job added, the queue
    // running dry with an after-done action) is waited for again.
    bool came_back = false;
    auto done = install_and_restart(updater, *build, host_, [&] {
      emit("install", "version", offer.version);
      if (!sleep_until(clock_->now() + kInstallDelay)) return false;
      came_back = busy();
      return !came_back;
    });
    if (stopped()) return;
    // Looked at before `done`, which holds an error in this case too, because the callback
    // returned false.
    if (came_back) continue;
    if (!done) return emit("error", "error", done.error());
    break;
  }
  restarted_ = true;
}

}  // namespace update
