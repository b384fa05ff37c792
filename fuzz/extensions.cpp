// extensions.json: every contact a file holds survives the next rewrite of
// the file, and the rewritten file reads back with the new contact too.
#include <unistd.h>
#include <filesystem>
#include <string>

#include "browsers/browsers.h"
#include "check.h"
#include "util/file.h"
#include "util/json.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path file = [] {
    std::string tmpl = (fs::temp_directory_path() / "kqz-fuzz-extensions-XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data())) / "extensions.json";
  }();
  const auto text = fuzz_text(data, size);
  KQZ_FUZZ_CHECK(util::write_file_atomic(file, text).ok());
  constexpr std::int64_t kNow = 4'000'000'000'000;
  auto seen = browsers::Seen::load(file, [] { return kNow; });
  // Not announced (a stored contact at or after "now"): no rewrite to check.
  if (!seen->touch("kqz-probe")) return 0;
  auto again = browsers::Seen::load(file, [] { return kNow; });
  KQZ_FUZZ_CHECK(again->last_seen("kqz-probe") == kNow);
  if (auto doc = util::json::parse(text); doc && doc->is_object()) {
    for (const auto& [key, value] : doc->items())
      if (key != "kqz-probe") KQZ_FUZZ_CHECK(again->last_seen(key) == seen->last_seen(key));
  }
  return 0;
}
