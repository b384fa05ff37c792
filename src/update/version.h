#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace update {

// A version in the major.minor.patch[-pre-release][+build] form.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated identifiers after "-"; empty for a release.
  std::vector<std::string> pre;
};

// None for anything that is not a strict version text (leading zeros in
// numbers, empty identifiers, characters outside [0-9A-Za-z-]).
std::optional<Version> parse_version(std::string_view text);

// Precedence: negative, zero or positive as `a` is older, equal or newer
// than `b`. Build metadata does not count; a pre-release comes before its
// release.
int compare_versions(const Version& a, const Version& b);

}  // namespace update
