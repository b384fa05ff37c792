// The search sources' replies: every item read from any reply is one the
// page can show and open (a web link, an id), and the page's JSON of the
// items reads back as valid JSON.
#include "check.h"
#include "search/search.h"
#include "util/json.h"
#include "util/links.h"

namespace {

void check_item(const search::SearchItem& item) {
  if (!item.url.empty()) KQZ_FUZZ_CHECK(util::is_http_url(item.url));
  // An empty channel link means "none known".
  if (item.channelUrl && !item.channelUrl->empty())
    KQZ_FUZZ_CHECK(util::is_http_url(*item.channelUrl));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = util::json::parse(fuzz_text(data, size));
  if (!doc) return 0;
  std::vector<search::SearchItem> items;
  std::optional<std::string> next;
  search::collect_youtube(*doc, items, next);
  if (doc->is_object()) {
    items.push_back(search::dailymotion_item(*doc));
    items.push_back(search::soundcloud_item(*doc));
    if (auto i = search::ytdlp_youtube_item(*doc)) items.push_back(std::move(*i));
  }
  for (const auto& item : items)
    check_item(item);
  search::SearchPage page{items, next};
  KQZ_FUZZ_CHECK(util::json::parse(search::to_json(page)).ok());
  (void)search::page_number(next);
  return 0;
}
