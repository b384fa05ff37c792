// follows.json: a list that reads writes back (pretty or compact) to text
// that reads to the same list.
#include "check.h"
#include "follow/follow.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto list = follow::read_follows(fuzz_text(data, size));
  if (!list) return 0;
  auto text = follow::write_follows(*list, false);
  for (bool pretty : {false, true}) {
    auto again = follow::read_follows(follow::write_follows(*list, pretty));
    KQZ_FUZZ_CHECK(again.ok());
    KQZ_FUZZ_CHECK(follow::write_follows(*again, false) == text);
  }
  return 0;
}
