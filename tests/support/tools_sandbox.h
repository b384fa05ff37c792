#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "support/fake_tool.h"
#include "support/fixture_server.h"

namespace testsupport {

namespace fs = std::filesystem;

// Fake tools in a tools folder (see fake_tool.h for the script language).
// Each records its argument lists in <bin>/<name>.argv.
fs::path install_fake_ytdlp(const fs::path& bin, const std::string& script);
fs::path install_fake_aria2c(const fs::path& bin, const std::string& script = "");
fs::path install_fake_ffmpeg(const fs::path& bin, const std::string& script = "");

// Script lines of a fake yt-dlp that downloads `name` into its "-P" folder
// exactly as the program's templates make Debian's yt-dlp print it: the
// title, thumbnail, site and format lines, download progress for each
// stream of `format_id` ("137+140" has two), the post-processing steps, then
// the file and its file line. `pause` is slept after each progress line.
struct FakeDownload {
  std::string title = "My clip";
  std::string name = "My clip.mp4";
  std::string format_id = "137+140";
  std::string content = "merged media";
  int progress_lines = 2;  // per stream
  std::chrono::milliseconds pause{0};
  bool merge = true;
  int exit_code = 0;
};
std::string fake_download_script(const FakeDownload& d = {});

// Escapes text for a fake-tool TEXT argument, or for a "file" PATH (where a
// space would end the path).
std::string script_escape(const std::string& text, bool path);

// Debian's yt-dlp in `bin` as the tool source installs it: the repository's
// wrapper (which drops the options this old version does not know) named
// yt-dlp beside the yt_dlp package, plus links to Debian's ffmpeg and
// ffprobe. The program's command line is passed through unchanged otherwise.
fs::path install_ytdlp_wrapper(const fs::path& bin);

// Media made once per test process with Debian's ffmpeg (2 s, 160x120).
struct MediaFiles {
  fs::path mp4;       // H.264 + AAC in one file
  fs::path dash_dir;  // manifest.mpd with separate video and audio streams
};
const MediaFiles& media_files();

// Routes every file of media_files() on `server`: "/clip.mp4" and
// "/dash/<file>" ("/dash/manifest.mpd" as application/dash+xml). With a
// `delay`, bodies are sent in 1 KiB chunks with that pause before each.
void serve_media(FixtureServer& server, std::chrono::milliseconds delay = {});

}  // namespace testsupport
