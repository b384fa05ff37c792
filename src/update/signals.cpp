/*
 * Holds at most one wake-up: several notifies before a wait count as one, and a wait clears it on
 * its way out.
 */
#include "update/signals.h"

namespace update {

std::atomic<bool> UPDATE_POKE{false};

void Notifier::notify_one() {
  {
    std::lock_guard lock(mu_);
    permit_ = true;
  }
  cv_.notify_one();
}

bool Notifier::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  bool woken = cv_.wait_for(lock, timeout, [this] { return permit_; });
  permit_ = false;
  return woken;
}

Notifier& UPDATE_NOTIFY() {
  static Notifier notifier;
  return notifier;
}

}  // namespace update
