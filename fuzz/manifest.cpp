// The tool manifest: every accepted entry's fields that become paths are
// single safe components (files: safe relative paths) and never climb out.
#include "tools/manifest.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = tools::parse_manifest(fuzz_text(data, size));
  if (!m) return 0;
  for (const auto& e : m->tools) {
    KQZ_FUZZ_CHECK(tools::is_safe_component(e.id));
    if (e.dir) KQZ_FUZZ_CHECK(tools::is_safe_component(*e.dir));
    KQZ_FUZZ_CHECK(tools::is_safe_component(e.folder_name()));
    for (const auto& f : e.files) {
      KQZ_FUZZ_CHECK(tools::is_safe_relative_path(f));
      std::filesystem::path p(f);
      KQZ_FUZZ_CHECK(p.is_relative());
      KQZ_FUZZ_CHECK(*p.lexically_normal().begin() != "..");
    }
  }
  return 0;
}
