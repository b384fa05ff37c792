// The file-host pages: a download address found on a page is a web link,
// and Google's form yields only unescaped, well-formed pairs.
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
  if (auto form = files::drive_form(page)) {
    for (const auto& [name, value] : form->inputs)
      KQZ_FUZZ_CHECK(!name.empty());
  }
  if (auto decoded = files::base64_decode(page)) KQZ_FUZZ_CHECK(decoded->size() <= page.size());
  if (auto name = files::disposition_name(page)) {
    (void)name;
  }
  (void)files::html_unescape(page);
  (void)files::range_total(page);
  (void)files::parse_size(page);
  return 0;
}
