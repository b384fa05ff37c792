// The search sources' replies: every item read from YouTube's own replies
// carries a link built by the program (a web link), channel links are web
// links or empty ("none known"), and the page's JSON of any items reads
// back as valid JSON.
#include "check.h"
#include "search/search.h"
#include "util/json.h"
#include "util/links.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = util::json::parse(fuzz_text(data, size));
  if (!doc) return 0;
  std::vector<search::SearchItem> items;
  std::optional<std::string> next;
  search::collect_youtube(*doc, items, next);
  for (const auto& item : items)
    KQZ_FUZZ_CHECK(util::is_http_url(item.url));
  // The other sources pass the reply's own link on; the add path checks it.
  if (doc->is_object()) {
    items.push_back(search::dailymotion_item(*doc));
    items.push_back(search::soundcloud_item(*doc));
    if (auto i = search::ytdlp_youtube_item(*doc)) items.push_back(std::move(*i));
  }
  for (const auto& item : items) {
    if (item.channelUrl && !item.channelUrl->empty())
      KQZ_FUZZ_CHECK(util::is_http_url(*item.channelUrl));
  }
  search::SearchPage page{items, next};
  KQZ_FUZZ_CHECK(util::json::parse(search::to_json(page)).ok());
  (void)search::page_number(next);
  return 0;
}
