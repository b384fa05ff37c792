// tools.json: a registry that reads writes back to a file that reads to the
// same registry.
#include <unistd.h>
#include <filesystem>

#include "check.h"
#include "tools/internal.h"
#include "tools/tools.h"
#include "util/file.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path dir = fuzz_scratch_dir("registry");
  KQZ_FUZZ_CHECK(util::write_file_atomic(dir / "tools.json", fuzz_text(data, size)).ok());
  auto reg = tools::read_registry(dir);
  KQZ_FUZZ_CHECK(
      util::write_file_atomic(dir / "tools.json", tools::detail::registry_text(reg)).ok());
  KQZ_FUZZ_CHECK(tools::read_registry(dir) == reg);
  return 0;
}
