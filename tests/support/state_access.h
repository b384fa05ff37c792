#pragma once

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
};

}  // namespace engine
