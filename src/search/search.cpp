#include "search/search.h"

#include <charconv>
#include <exception>
#include <functional>

#include "util/text.h"

namespace search {

namespace {

// The yt-dlp searches run to their end on this thread. Whatever escapes one
// of them becomes the answer, so a broken fallback is never mistaken for an
// empty page.
util::Result<util::Result<SearchPage>> guarded(
    const std::function<util::Result<SearchPage>()>& run) {
  try {
    return run();
  } catch (const std::exception& e) {
    return util::Err(std::string("The search stopped unexpectedly: ") + e.what());
  } catch (...) {
    return util::Err("The search stopped unexpectedly.");
  }
}

util::Result<SearchPage> flatten(util::Result<util::Result<SearchPage>> r) {
  if (!r) return util::Err(r.error());
  return std::move(r).value();
}

}  // namespace

std::uint64_t page_number(const std::optional<std::string>& next) {
  if (!next || next->empty()) return 1;
  std::string_view s = *next;
  if (s[0] == '+') s.remove_prefix(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 1;
  return n;
}

util::Result<SearchPage> search(const Sites& sites, const engine::Engine& engine,
                                std::string_view site, std::string_view query,
                                const std::optional<std::string>& next) {
  const std::string_view q = util::trim(query);
  if (q.empty()) return SearchPage{};
  if (site == "dailymotion") return dailymotion(sites, q, page_number(next));
  if (site == "soundcloud")
    return flatten(guarded([&] { return soundcloud(engine, q, page_number(next)); }));

  auto web = youtube(sites, q, next);
  // A later page the web search answered stays, even when it is empty: the
  // fallback would only start the list over.
  if (web && (!web->items.empty() || next)) return web;
  auto fallback = guarded([&] { return youtube_ytdlp(engine, q); });
  if (!fallback) return util::Err(fallback.error());
  if (*fallback) return std::move(*fallback);
  if (web) return web;
  return util::Err(fallback->error());
}

}  // namespace search
