// settings.json: accepted settings write back to a file that reads to the
// same settings.
#include "settings/settings.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto s = settings::read_settings(fuzz_text(data, size));
  if (!s) return 0;
  auto text = settings::to_pretty(*s);
  auto again = settings::read_settings(std::string_view(text));
  KQZ_FUZZ_CHECK(again.ok());
  KQZ_FUZZ_CHECK(*again == *s);
  KQZ_FUZZ_CHECK(settings::to_pretty(*again) == text);
  auto compact = settings::read_settings(std::string_view(settings::to_compact(*s)));
  KQZ_FUZZ_CHECK(compact.ok());
  KQZ_FUZZ_CHECK(settings::to_pretty(*compact) == text);
  return 0;
}
