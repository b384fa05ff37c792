#pragma once

#include <string>
#include <string_view>

#include "engine/capture.h"
#include "settings/settings.h"
#include "util/result.h"

namespace engine {

using settings::Settings;

class Engine;

// One yt-dlp run of at most 150 seconds printing the link's metadata as one
// JSON document. `extractor` 0 and 1 pick YouTube player settings, anything
// else none. Answers exactly as run_capture does.
util::Result<Capture> read_json(const Engine& engine, const Settings& s, std::string_view url,
                                bool playlist, std::string_view cookie_file, int extractor);

// The answer is a JSON object with at least one format and not a live stream.
bool info_usable(const util::Result<Capture>& answer);

// A metadata file modified less than 1,800 seconds ago (and not in the
// future).
bool info_fresh(std::string_view path);

}  // namespace engine
