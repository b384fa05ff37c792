// The strict JSON reader: what it accepts writes back as text that reads
// again to the same value, and writing is stable from then on.
#include "util/json.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = util::json::parse(fuzz_text(data, size));
  if (!v) return 0;
  util::json::Writer w;
  w.value(*v);
  auto again = util::json::parse(w.str());
  KQZ_FUZZ_CHECK(again.ok());
  KQZ_FUZZ_CHECK(*again == *v);
  util::json::Writer w2;
  w2.value(*again);
  KQZ_FUZZ_CHECK(w2.str() == w.str());
  return 0;
}
