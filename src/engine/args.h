#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/job.h"
#include "settings/settings.h"
#include "util/process.h"

namespace engine {

namespace fs = std::filesystem;
using settings::Settings;

class Engine;

// A path as the UTF-8 text handed to a tool (invalid sequences replaced).
std::string path_text(const fs::path& p);

// Whether the file system tells anything about `path` (an empty path: no).
bool has_metadata(std::string_view path);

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
// The output folder ("-P .") and a cookie file inside temp_dir are relative
// to temp_dir, where ytdlp_command starts yt-dlp: yt-dlp expands "~" and
// $VARIABLES in paths, so a folder's own name never reaches it.
std::vector<std::string> download_args(const Engine& engine, const Job& job, const Settings& s,
                                       const fs::path& temp_dir);

// The yt-dlp command for `args` (download_args), started inside temp_dir.
util::Command ytdlp_command(const Engine& engine, const std::vector<std::string>& args,
                            const fs::path& temp_dir);

}  // namespace engine
