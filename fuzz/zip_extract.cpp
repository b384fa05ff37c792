// Package extraction: whatever the archive holds, everything written lies
// inside the tools folder, as a regular file or folder, never a link.
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <string>

#include "check.h"
#include "tools/extract.h"
#include "util/file.h"

namespace fs = std::filesystem;

namespace {

bool inside(const fs::path& p, const fs::path& folder) {
  auto rel = p.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

// Checks and then empties the scratch root: only the package and the tools
// folder at the top, and nothing under the tools folder but plain files and
// folders.
void check_and_reset(const fs::path& root, const fs::path& tools) {
  for (const auto& e : fs::directory_iterator(root)) {
    KQZ_FUZZ_CHECK(e.path().filename() == "package" || e.path() == tools);
  }
  for (auto it = fs::recursive_directory_iterator(tools); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    KQZ_FUZZ_CHECK(::lstat(it->path().c_str(), &st) == 0);
    KQZ_FUZZ_CHECK(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
    KQZ_FUZZ_CHECK(inside(fs::weakly_canonical(it->path()), fs::weakly_canonical(tools)));
  }
  fs::remove_all(tools);
  fs::create_directory(tools);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = fuzz_scratch_dir("extract");
  const fs::path tools = root / "tools";
  const fs::path package = root / "package";
  fs::create_directories(tools);
  KQZ_FUZZ_CHECK(util::write_file_atomic(package, fuzz_text(data, size)).ok());
  (void)tools::extract_dir(package, tools, "tool-1", {"bin/tool"});
  check_and_reset(root, tools);
  (void)tools::extract_and_swap(package, tools, {"tool", "helper"});
  check_and_reset(root, tools);
  return 0;
}
