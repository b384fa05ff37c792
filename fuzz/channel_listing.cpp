// A channel listing as yt-dlp prints it: every video kept has an id and a
// web link, and a failed run never reads as success without a reason.
#include "check.h"
#include "engine/capture.h"
#include "follow/follow.h"
#include "util/links.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz_text(data, size);
  if (text.empty()) return 0;
  engine::Capture run;
  run.success = (text[0] & 1) != 0;
  text.remove_prefix(1);
  // Bytes after a NUL are the run's standard error.
  auto nul = text.find('\0');
  run.out = std::string(text.substr(0, nul));
  if (nul != std::string_view::npos) run.err = std::string(text.substr(nul + 1));
  auto listing = follow::read_listing(run);
  if (!listing) {
    KQZ_FUZZ_CHECK(!listing.error().empty());
    return 0;
  }
  for (const auto& e : listing->entries) {
    KQZ_FUZZ_CHECK(!e.id.empty());
    KQZ_FUZZ_CHECK(util::is_http_url(e.url));
  }
  return 0;
}
