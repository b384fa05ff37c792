// Deep links ("rozivi://add?url=...&title=...&page=..."): an item made from
// any link holds the link as the URL parser's href of a web link (no control
// character, unchanged by a second pass), a page link likewise or null, and
// the media list empty; and a link built from a web address and a title
// hands both over as they were written.
#include <string>

#include "app/app.h"
#include "check.h"
#include "net/url.h"
#include "util/links.h"
#include "util/text.h"

namespace {

void check_address(const std::string& url) {
  for (char c : url)
    KQZ_FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && c != 0x7F);
  auto again = util::http_href(url);
  KQZ_FUZZ_CHECK(again && *again == url);
}

void check_item(const util::json::Value& item) {
  KQZ_FUZZ_CHECK(item.is_object() && item.size() == 4);
  check_address(item["url"].get<std::string>());
  if (!item["pageUrl"].is_null()) check_address(item["pageUrl"].get<std::string>());
  KQZ_FUZZ_CHECK(item["title"].is_null() || item["title"].is_string());
  KQZ_FUZZ_CHECK(item["media"].is_array() && item["media"].empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz_text(data, size);
  if (auto item = app::deep_link_item(text)) check_item(*item);

  // The first line as the address, the rest as the title.
  const auto nl = text.find('\n');
  const std::string address(text.substr(0, nl));
  const std::string title = util::lossy_utf8(nl == text.npos ? "" : text.substr(nl + 1));
  const std::string link = "rozivi://add?url=" + net::form_encode_component(address) +
                           "&title=" + net::form_encode_component(title);
  auto item = app::deep_link_item(link);
  // A query's value is decoded as UTF-8 with each invalid part replaced, as
  // the URL standard reads a query; the address is that text's href.
  auto href = util::http_href(util::lossy_utf8(address));
  KQZ_FUZZ_CHECK(item.has_value() == href.has_value());
  if (!item) return 0;
  check_item(*item);
  KQZ_FUZZ_CHECK((*item)["url"] == *href);
  KQZ_FUZZ_CHECK((*item)["title"] == title);
  return 0;
}
