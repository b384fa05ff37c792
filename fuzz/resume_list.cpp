// resume-after-update.json: a list that reads writes back to text that
// reads again to the same ids, in the same order.
#include "check.h"
#include "engine/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto ids = engine::parse_resume_list(fuzz_text(data, size));
  if (!ids) return 0;
  auto again = engine::parse_resume_list(engine::resume_list_text(*ids));
  KQZ_FUZZ_CHECK(again && *again == *ids);
  return 0;
}
