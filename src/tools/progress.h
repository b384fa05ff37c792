#pragma once

#include <cstdint>
#include <string>

namespace tools {

// The payload of the "tools" event, written compactly in this key order.
struct ToolProgress {
  std::string id;
  std::string name;
  std::string version;
  std::string phase;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::uint64_t index = 0;
  std::uint64_t count = 0;

  std::string to_json() const;
};

}  // namespace tools
