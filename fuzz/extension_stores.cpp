// The extension-store document: the store links read from it are exactly
// the members of its "stores" object whose value is a text starting with
// "https://", and none is read when there is no such object.
#include <string>

#include "browsers/extension.h"
#include "check.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = util::json::parse(fuzz_text(data, size));
  if (!doc) return 0;
  auto stores = browsers::parse_stores(*doc);
  const bool has_object =
      doc->is_object() && doc->contains("stores") && (*doc)["stores"].is_object();
  KQZ_FUZZ_CHECK(stores.has_value() == has_object);
  if (!stores) return 0;
  std::size_t expected = 0;
  for (const auto& [name, link] : (*doc)["stores"].items()) {
    const bool kept = link.is_string() && link.get<std::string>().starts_with("https://");
    expected += kept;
    auto it = stores->find(name);
    KQZ_FUZZ_CHECK((it != stores->end()) == kept);
    if (kept) KQZ_FUZZ_CHECK(it->second == link.get<std::string>());
  }
  KQZ_FUZZ_CHECK(stores->size() == expected);
  return 0;
}
