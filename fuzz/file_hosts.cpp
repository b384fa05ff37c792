// The file-host pages: a download address found on a page is a web link,
// and decoding never grows the text.
#include "check.h"
#include "files/files.h"
#include "files/parse.h"
#include "net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto page = fuzz_text(data, size);
  if (auto link = files::mediafire_candidate(page, "mediafire.com")) {
    KQZ_FUZZ_CHECK(link->starts_with("http"));
  }
  (void)files::mediafire_gone(page);
  (void)files::drive_form(page);
  if (auto decoded = files::base64_decode(page)) KQZ_FUZZ_CHECK(decoded->size() <= page.size());
  (void)files::disposition_name(page);
  (void)files::html_unescape(page);
  (void)files::range_total(page);
  (void)files::parse_length(page);
  return 0;
}
