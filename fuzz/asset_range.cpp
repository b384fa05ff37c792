// The asset server's Range header: a part it serves lies inside the file,
// the reading agrees with one written from the header grammar (one
// "bytes=first-last" or "bytes=-suffix" range, white space allowed around
// its parts, anything else the whole file), and the range written back
// canonically reads to the same part.
#include <cstring>
#include <optional>
#include <string>

#include "check.h"
#include "shell/asset_server.h"

namespace {

using shell::ByteRange;

std::string_view ows(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t'))
    ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t'))
    --b;
  return s.substr(a, b - a);
}

std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

ByteRange model(std::string_view h, std::uint64_t size) {
  const ByteRange whole;
  const ByteRange none{ByteRange::Kind::Unsatisfiable, 0, 0};
  h = ows(h);
  if (!h.starts_with("bytes=")) return whole;
  h = ows(h.substr(6));
  if (h.find(',') != h.npos) return whole;
  auto dash = h.find('-');
  if (dash == h.npos) return whole;
  auto a = ows(h.substr(0, dash));
  auto b = ows(h.substr(dash + 1));
  if (a.empty()) {
    auto n = number(b);
    if (!n) return whole;
    if (*n == 0 || size == 0) return none;
    return {ByteRange::Kind::Part, *n >= size ? 0 : size - *n, size - 1};
  }
  auto first = number(a);
  if (!first) return whole;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto l = number(b);
    if (!l || *l < *first) return whole;
    last = *l;
  }
  if (*first >= size) return none;
  return {ByteRange::Kind::Part, *first, std::min(last, size - 1)};
}

bool same(const ByteRange& x, const ByteRange& y) {
  return x.kind == y.kind && x.first == y.first && x.last == y.last;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the file size: small sizes near the edges, or the
  // next eight bytes as a number.
  if (size < 1) return 0;
  std::uint64_t file_size = data[0] % 16;
  std::size_t used = 1;
  if (data[0] >= 0x80 && size >= 9) {
    std::memcpy(&file_size, data + 1, 8);
    used = 9;
  }
  const auto header = fuzz_text(data + used, size - used);
  const ByteRange r = shell::parse_range(header, file_size);
  KQZ_FUZZ_CHECK(same(r, model(header, file_size)));
  if (r.kind == ByteRange::Kind::Part) {
    KQZ_FUZZ_CHECK(r.first <= r.last && r.last < file_size);
    const std::string canonical = "bytes=" + std::to_string(r.first) + "-" + std::to_string(r.last);
    KQZ_FUZZ_CHECK(same(shell::parse_range(canonical, file_size), r));
  }
  return 0;
}
