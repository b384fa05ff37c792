#pragma once

#include <filesystem>
#include <string>

namespace convert_test {

namespace fs = std::filesystem;

// Small media files made once per test run with Debian's ffmpeg.
struct Media {
  fs::path h264_aac;    // 320x240 H.264 + AAC, 2 s
  fs::path vp9_opus;    // 320x240 VP9 + Opus, 2 s
  fs::path mp3_cover;   // MP3 with an embedded PNG cover, 2 s
  fs::path audio_only;  // AAC in .m4a, 2 s
  fs::path video_only;  // H.264 without sound, 2 s
  fs::path portrait;    // 180x320 H.264 + AAC, 2 s
  fs::path long25;      // 160x90 H.264 + AAC, 25 s
  // Long enough to be split, at frame rates whose frame times fall between
  // whole milliseconds.
  fs::path ntsc2997;   // 160x90 H.264 + AAC, 29.97 fps, 780 frames
  fs::path film_webm;  // 160x90 VP9 + Opus, 23.976 fps, 672 frames; the video
                       // starts after the container (Opus's delay)
};

// Made on first use; an empty path means ffmpeg could not make that file.
const Media& media();

// A tools folder whose ffmpeg and ffprobe are Debian's.
fs::path real_tools_dir();

}  // namespace convert_test
