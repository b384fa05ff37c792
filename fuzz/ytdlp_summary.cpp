// yt-dlp's "-J" document: the add dialog's summary of any document is a
// value that writes as valid JSON; a playlist's entries are web links; a
// single video's qualities are at most nine, each a positive height, highest
// first and none twice; and the document is taken as usable exactly when it
// is an object that is not live and lists a format.
#include <string>

#include "check.h"
#include "engine/info.h"
#include "engine/summary.h"
#include "util/json.h"
#include "util/links.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz_text(data, size);
  const bool prefer_h264 = size > 0 && (data[0] & 1);
  auto doc = util::json::parse(util::trim(text));

  engine::Capture capture;
  capture.success = true;
  capture.out = std::string(text);
  bool usable = doc && doc->is_object() && doc->contains("formats") &&
                (*doc)["formats"].is_array() && !(*doc)["formats"].empty() &&
                !(doc->contains("is_live") && (*doc)["is_live"] == true);
  KQZ_FUZZ_CHECK(engine::info_usable(util::Result<engine::Capture>(capture)) == usable);
  if (!doc) return 0;

  const std::string url = "https://www.youtube.com/watch?v=abcdefghijk&list=PL1";
  auto s = engine::summarize(*doc, url, prefer_h264);
  auto written = util::json::parse(util::json::write(s));
  KQZ_FUZZ_CHECK(written.ok() && *written == s);
  KQZ_FUZZ_CHECK(s.is_object() && s.contains("type"));
  if (s["type"] == "playlist") {
    for (const auto& e : s["entries"])
      KQZ_FUZZ_CHECK(util::is_http_url(e["url"].get<std::string>()));
  } else {
    KQZ_FUZZ_CHECK(s["type"] == "single");
    KQZ_FUZZ_CHECK(util::is_http_url(s["url"].get<std::string>()));
    const auto& q = s["qualities"];
    KQZ_FUZZ_CHECK(q.is_array() && q.size() <= 9);
    std::uint64_t above = UINT64_MAX;
    for (const auto& one : q) {
      const auto h = one["height"].get<std::uint64_t>();
      KQZ_FUZZ_CHECK(h > 0 && h < above);
      above = h;
    }
  }
  return 0;
}
