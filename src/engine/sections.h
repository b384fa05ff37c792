#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace engine {

// "start-end" in seconds; none unless 0 <= start and end > start + 0.2.
std::optional<std::pair<double, double>> parse_section(std::string_view text);

// "1m05s-2m10s" / "1h02m05s-1h03m00s", for names of files cut to a section.
std::string section_label(double start, double end);

// The stored form of an accepted section: both values with three decimals.
std::string section_text(double start, double end);

// A section that adding keeps: parse_section accepts it, and accepts its
// stored form too (0-0.2000001 is stored as 0.000-0.200, which it refuses),
// so the download, the conversion and the file's name all see one section.
std::optional<std::pair<double, double>> storable_section(std::string_view text);

}  // namespace engine
