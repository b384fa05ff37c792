/*
 * Turns deep links into items and queues them until they are taken. Launch arguments that pass
 * deep_link_item go to external_add, which queues under pending_mu, shows the window and emits an
 * event. take_pending later empties the queue in order of arrival.
 */
#include "app/app.h"
#include "net/url.h"
#include "util/links.h"
#include "util/text.h"

namespace app {

namespace {
constexpr std::size_t kMaxPending = 21;
// The written size of everything waiting; the oldest items go first.
constexpr std::size_t kMaxPendingBytes = 4 * 1024 * 1024;
}  // namespace

std::optional<util::json::Value> deep_link_item(std::string_view text) {
  if (text.size() < 9 || util::ascii_lower(text.substr(0, 9)) != "rozivi://") return std::nullopt;
  auto url = net::Url::parse(text);
  if (!url) return std::nullopt;
  std::optional<std::string> link, title, page;
  // A key given twice keeps its last value, and unknown keys are ignored.
  for (auto& [key, value] : url->query_pairs()) {
    if (key == "url")
      link = value;
    else if (key == "title")
      title = value;
    else if (key == "page")
      page = value;
  }
  // Both addresses are queued as the URL parser's href, never as the
  // decoded text: a line break in it would reach a tool's command line.
  auto link_href = link ? util::http_href(*link) : std::nullopt;
  // Without a usable url there is no item, while a bad page address merely becomes null.
  if (!link_href) return std::nullopt;
  auto page_href = page ? util::http_href(*page) : std::nullopt;
  util::json::Value item = util::json::Value::object();
  item["url"] = *link_href;
  item["title"] = title ? util::json::Value(*title) : util::json::Value(nullptr);
  item["pageUrl"] = page_href ? util::json::Value(*page_href) : util::json::Value(nullptr);
  item["media"] = util::json::Value::array();
  return item;
}

void handle_open_args(App& app, const std::vector<std::string>& args) {
  for (const auto& text : args) {
    if (auto item = deep_link_item(text)) external_add(app, std::move(*item));
  }
}

void external_add(App& app, util::json::Value payload) {
  if (auto st = app.state()) {
    std::lock_guard lock(st->pending_mu);
    // Makes room before the push, so the count never exceeds kMaxPending.
    if (st->pending.size() >= kMaxPending) st->pending.erase(st->pending.begin());
    st->pending.push_back(std::move(payload));
    std::size_t total = 0;
    for (const auto& p : st->pending)
      total += util::json::write(p).size();
    // With 3 MiB waiting and 2 MiB added, the total of 5 drops to 2 and the loop ends. The newest
    // item stays even if it alone is over the limit.
    while (total > kMaxPendingBytes && st->pending.size() > 1) {
      total -= util::json::write(st->pending.front()).size();
      st->pending.erase(st->pending.begin());
    }
  }
  show_main(app);
  app.shell().emit("external-add", "null");
}

util::json::Value take_pending(AppState& st) {
  std::vector<util::json::Value> items;
  {
    std::lock_guard lock(st.pending_mu);
    // The swap keeps the lock short and hands each item out once; a second call gets an empty
    // array.
    items.swap(st.pending);
  }
  util::json::Value out = util::json::Value::array();
  for (auto& v : items)
    out.push_back(std::move(v));
  return out;
}

}  // namespace app
