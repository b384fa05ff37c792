#include "engine/sections.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>

#include "util/text.h"

namespace engine {

namespace {

std::optional<double> read_number(std::string_view s) {
  s = util::trim(s);
  // A leading "+" is a valid decimal sign; from_chars does not take it.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // "inf" and "nan" parse, but a section with an endless end is no section.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<double> to_millis(std::optional<double> v) {
  if (!v) return v;
  const double r = std::round(*v * 1000) / 1000;
  if (!std::isfinite(r)) return std::nullopt;
  return r;
}

std::string clock_text(double v) {
  double r = std::round(v);
  if (!(r > 0)) r = 0;
  // Far beyond any media length; keeps the conversion defined.
  if (r > 1e15) r = 1e15;
  auto secs = static_cast<std::uint64_t>(r);
  if (secs < 3600) return fmt::format("{}m{:02}s", secs / 60, secs % 60);
  return fmt::format("{}h{:02}m{:02}s", secs / 3600, secs / 60 % 60, secs % 60);
}

}  // namespace

std::optional<std::pair<double, double>> parse_section(std::string_view text) {
  text = util::trim(text);
  auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // Judged at the stored precision (milliseconds), so an accepted section's
  // stored text reads back as the same section.
  auto start = to_millis(read_number(text.substr(0, dash)));
  auto end = to_millis(read_number(text.substr(dash + 1)));
  if (!start || !end) return std::nullopt;
  if (*start >= 0 && *end > *start + 0.2) return std::make_pair(*start, *end);
  return std::nullopt;
}

std::string section_label(double start, double end) {
  return clock_text(start) + "-" + clock_text(end);
}

std::string section_text(double start, double end) {
  return fmt::format("{:.3f}-{:.3f}", start, end);
}

std::optional<std::pair<double, double>> storable_section(std::string_view text) {
  auto sec = parse_section(text);
  if (!sec || !parse_section(section_text(sec->first, sec->second))) return std::nullopt;
  return sec;
}

}  // namespace engine
