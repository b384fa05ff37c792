// The file-host pages and headers: a download address found on a page is a
// web address (http or https, valid UTF-8) and, from the download button, one
// on the host's own domain; a Content-Disposition name becomes one safe file
// name, and a name written plainly or percent-encoded reads back as written;
// decoding never grows the text.
#include <algorithm>
#include <string>

#include "check.h"
#include "files/files.h"
#include "files/parse.h"
#include "net/url.h"
#include "util/names.h"
#include "util/text.h"

namespace {

void check_link(const std::string& link) {
  KQZ_FUZZ_CHECK(util::is_valid_utf8(link));
  auto url = net::Url::parse(link);
  KQZ_FUZZ_CHECK(url.ok());
  KQZ_FUZZ_CHECK(url->scheme() == "http" || url->scheme() == "https");
}

void check_safe_name(const std::string& name) {
  const std::string safe = util::sanitize_name(name, 180);
  KQZ_FUZZ_CHECK(!safe.empty() && safe.size() <= util::kMaxNameBytes);
  KQZ_FUZZ_CHECK(safe != "." && safe != "..");
  KQZ_FUZZ_CHECK(util::is_valid_utf8(safe));
  for (char c : safe)
    KQZ_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != '/' && c != '\\');
}

std::string percent_encoded(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    out += '%';
    out += hex[u >> 4];
    out += hex[u & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto page = fuzz_text(data, size);
  if (auto link = files::mediafire_candidate(page, "mediafire.com")) {
    check_link(*link);
    if (page.find("data-scrambled-url=\"") == std::string_view::npos) {
      const std::string host = files::host_without_www(*link);
      KQZ_FUZZ_CHECK(host.ends_with("mediafire.com"));
    }
  }
  (void)files::mediafire_gone(page);
  (void)files::drive_form(page);
  if (auto decoded = files::base64_decode(page)) KQZ_FUZZ_CHECK(decoded->size() <= page.size());
  if (auto name = files::disposition_name(page)) {
    KQZ_FUZZ_CHECK(!name->empty());
    check_safe_name(*name);
  }
  // The input as a name: written plainly (when it holds nothing a quoted
  // value cannot) and percent-encoded, it reads back as it was. Only text a
  // name can be: the reader rightly cleans control bytes and broken UTF-8.
  const bool name_like =
      util::is_valid_utf8(page) && std::none_of(page.begin(), page.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
      });
  if (name_like && !page.empty() && page.find_first_of(";\"") == std::string_view::npos) {
    auto plain = files::disposition_name("attachment; filename=\"" + std::string(page) + "\"");
    KQZ_FUZZ_CHECK(plain && *plain == page);
  }
  if (name_like && !page.empty()) {
    auto ext = files::disposition_name("attachment; filename=\"x.bin\"; filename*=UTF-8''" +
                                       percent_encoded(page));
    KQZ_FUZZ_CHECK(ext && *ext == page);
  }
  (void)files::html_unescape(page);
  (void)files::range_total(page);
  (void)files::parse_length(page);
  (void)files::is_web_page(page, files::mime_of(page));
  return 0;
}
