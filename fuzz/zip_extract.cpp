// Package extraction: whatever the archive holds, everything written lies
// inside the package's own place in the tools folder (its folder, or the
// listed files for a single-file tool), as a regular file or folder, never a
// link; the scratch tree is nested deep enough that a climb out of the folder
// stays inside it and is seen.
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <vector>

#include "check.h"
#include "tools/extract.h"
#include "util/file.h"

namespace fs = std::filesystem;

namespace {

// The name is the entry itself or one of its staged or replaced forms.
bool owned_name(const std::string& name, const std::string& entry) {
  return name == entry || name == entry + ".new" || name.starts_with(entry + ".old-");
}

// Everything under `root` but the nesting folders, the package and the
// tools folder lies inside a place `allowed` accepts (a path relative to
// the tools folder), and is a plain file or folder.
template <class Allowed>
void check_and_reset(const fs::path& root, const fs::path& tools, Allowed allowed) {
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    struct stat st {};
    KQZ_FUZZ_CHECK(::lstat(p.c_str(), &st) == 0);
    KQZ_FUZZ_CHECK(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
    if (p.filename() == "package" && p.parent_path() == root) continue;
    auto rel = p.lexically_relative(tools);
    if (rel == ".") continue;
    if (rel.empty() || *rel.begin() == "..") {
      // Only the nesting folders that lead down to the tools folder.
      auto down = tools.lexically_relative(p);
      KQZ_FUZZ_CHECK(!down.empty() && *down.begin() != "..");
      continue;
    }
    KQZ_FUZZ_CHECK(allowed(rel));
  }
  fs::remove_all(tools);
  fs::create_directories(tools);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = fuzz_scratch_dir("extract");
  const fs::path tools = root / "a" / "b" / "c" / "d" / "tools";
  const fs::path package = root / "package";
  fs::create_directories(tools);
  KQZ_FUZZ_CHECK(util::write_file_atomic(package, fuzz_text(data, size)).ok());
  (void)tools::extract_dir(package, tools, "tool-1", {"bin/tool"});
  check_and_reset(root, tools,
                  [](const fs::path& rel) { return owned_name(rel.begin()->string(), "tool-1"); });
  (void)tools::extract_and_swap(package, tools, {"tool", "helper"});
  check_and_reset(root, tools, [](const fs::path& rel) {
    if (rel.has_parent_path()) return false;
    const std::string name = rel.string();
    return owned_name(name, "tool") || owned_name(name, "helper");
  });
  return 0;
}
