#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "files/files.h"
#include "util/json.h"
#include "util/result.h"

namespace engine {

class Engine;

// What link analysis takes from outside besides the engine.
struct AnalyzeEnv {
  // The file-host services and client settings of the resolver.
  files::Config files;
  // The monotonic clock the cache ages by; empty: steady_clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// A link summary (JSON object) or the text the user sees.
using Analysis = util::Result<util::json::Value>;

// How long a summary is served again without asking yt-dlp.
inline constexpr std::chrono::seconds kAnalysisFresh{600};
// More entries than this and the cache starts afresh.
inline constexpr std::size_t kAnalysisCacheMax = 100;

// "0|" or "1|" and the link's href (the text without surrounding white
// space when it does not parse).
std::string analysis_key(std::string_view url, bool playlist);

// The add dialog's analysis of a link: cached for 600 s, and concurrent
// requests for one link share a single run. A request with a cookie
// reference always runs afresh and is never cached. Blocks for as long as
// yt-dlp takes (up to three reads of 150 s).
Analysis analyze(Engine& engine, std::string_view url, bool playlist,
                 const std::optional<std::string>& cookie_ref, const AnalyzeEnv& env = {});

// The uncached analysis: a direct or file-host link becomes a file summary;
// anything else is read by yt-dlp and summarised, a single video also kept
// in the info folder (its name as `infoRef`).
Analysis analyze_link(Engine& engine, std::string_view url, bool playlist,
                      const std::optional<std::string>& cookie_ref, const AnalyzeEnv& env = {});

// The summary of a resolved direct file; `url` is the link as requested.
util::json::Value file_summary(std::string_view url, const files::RemoteFile& file);

// The extension of a file name in upper case, "FILE" when it has none.
std::string file_type_badge(std::string_view name);

// The user's text for a read that printed no metadata: the last "ERROR:"
// line without its prefixes, else the last non-blank line, else a fixed
// text by the exit status.
std::string read_error_text(std::string_view err, bool success);

}  // namespace engine
