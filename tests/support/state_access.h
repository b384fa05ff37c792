#pragma once

#include <cstddef>
#include <mutex>
#include <utility>

#include "engine/engine.h"

namespace engine {

// The tests' way to the engine's state: set up records and running entries
// directly, and read what no public method shows. Nothing outside the tests
// defines or uses it.
struct StateAccess {
  template <class F>
  static auto with_state(Engine& e, F&& f) {
    return e.with_state(std::forward<F>(f));
  }
  // How many ids the guard against late job events holds.
  static std::size_t event_guard_size(Engine& e) {
    std::lock_guard lock(e.emit_mu_);
    return e.sent_.size();
  }
};

}  // namespace engine
