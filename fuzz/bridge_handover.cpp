// The "/add" hand-over item: whatever the browser posted, the item has its
// seven keys; every address in it is the URL parser's href of a web link
// (links may also be magnet links), free of control characters and
// unchanged by a second pass through the parser; lists stay within their
// caps; and the page link and title are kept or dropped, never altered.
#include <string>

#include "bridge/records.h"
#include "check.h"
#include "util/json.h"
#include "util/links.h"

namespace {

void check_address(const std::string& url, bool magnet_too) {
  for (char c : url)
    KQZ_FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && c != 0x7F);
  auto again = magnet_too ? util::link_href(url) : util::http_href(url);
  KQZ_FUZZ_CHECK(again && *again == url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto req = bridge::read_add_request(fuzz_text(data, size));
  if (!req) return 0;
  auto item = bridge::hand_over_item(*req, std::string("ref-1"));
  KQZ_FUZZ_CHECK(item.is_object() && item.size() == 7);
  for (const char* key : {"capture", "cookieRef", "links", "media", "pageUrl", "title", "url"})
    KQZ_FUZZ_CHECK(item.contains(key));
  KQZ_FUZZ_CHECK(item["cookieRef"] == "ref-1");
  if (util::is_http_url(req->url)) check_address(item["url"].get<std::string>(), false);
  if (!item["pageUrl"].is_null()) {
    check_address(item["pageUrl"].get<std::string>(), false);
    auto page = req->pageUrl ? util::http_href(*req->pageUrl) : std::nullopt;
    KQZ_FUZZ_CHECK(page && item["pageUrl"] == *page);
  }
  if (!item["title"].is_null()) KQZ_FUZZ_CHECK(req->title && item["title"] == *req->title);
  KQZ_FUZZ_CHECK(item["media"].is_array() && item["media"].size() <= 40);
  for (const auto& m : item["media"])
    check_address(m["url"].get<std::string>(), false);
  if (item["links"].is_null()) {
    KQZ_FUZZ_CHECK(req->links.empty());
  } else {
    KQZ_FUZZ_CHECK(item["links"].size() <= 3000);
    for (const auto& l : item["links"])
      check_address(l["url"].get<std::string>(), true);
  }
  KQZ_FUZZ_CHECK(item["capture"].is_null() || item["capture"].is_object());
  KQZ_FUZZ_CHECK(util::json::parse(util::json::write(item)).ok());
  return 0;
}
