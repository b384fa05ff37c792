// The update document's version text: a parsed version written back in its
// canonical form parses to one of equal precedence, and precedence is a
// consistent order (two texts split at the first newline).
#include <string>

#include "check.h"
#include "update/version.h"

namespace {

std::string text_of(const update::Version& v) {
  std::string s =
      std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.pre.size(); ++i)
    s += (i == 0 ? "-" : ".") + v.pre[i];
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz_text(data, size);
  auto nl = text.find('\n');
  auto a = update::parse_version(text.substr(0, nl));
  auto b = nl == std::string_view::npos ? std::nullopt : update::parse_version(text.substr(nl + 1));
  if (a) {
    auto again = update::parse_version(text_of(*a));
    KQZ_FUZZ_CHECK(again.has_value());
    KQZ_FUZZ_CHECK(update::compare_versions(*a, *again) == 0);
    KQZ_FUZZ_CHECK(update::compare_versions(*a, *a) == 0);
  }
  if (a && b) {
    const int ab = update::compare_versions(*a, *b);
    const int ba = update::compare_versions(*b, *a);
    KQZ_FUZZ_CHECK((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0));
  }
  return 0;
}
