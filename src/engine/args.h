#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/job.h"
#include "settings/settings.h"

namespace engine {

namespace fs = std::filesystem;
using settings::Settings;

class Engine;

// The options every yt-dlp run of the program starts with: no user
// configuration, our encoding, cache, ffmpeg and JavaScript runtime, and the
// cookies (the job's file while it exists, else the settings' browser).
std::vector<std::string> build_args(const Engine& engine, const Settings& s,
                                    std::string_view cookie_file);

// Whether yt-dlp hands the transfer to aria2c with parallel connections.
bool use_aria2c(const Engine& engine, const Job& job, const Settings& s);

// The whole download command line of a video or audio job, without the
// program: base options, fixed options, output, templates, formats, aria2c,
// limits, referer and the source (a fresh metadata file or "--" and the link).
std::vector<std::string> download_args(const Engine& engine, const Job& job, const Settings& s,
                                       const fs::path& temp_dir);

}  // namespace engine
