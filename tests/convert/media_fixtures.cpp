/*
 * Makes the media files for the conversion tests by running the system's ffmpeg on generated
 * pictures and tones. The first call of media() starts the encodes as separate processes and then
 * collects them one after another; later calls return the same paths. A file whose encode could
 * not start or failed shows up as an empty path, which callers have to check for. real_tools_dir()
 * puts links to the system's tools into the same sandbox.
 */
#include "media_fixtures.h"

#include <optional>
#include <vector>

#include "support/sandbox.h"
#include "util/process.h"

namespace convert_test {

namespace {

// The sandbox lives until the process exits, so the paths handed out stay valid from one test to
// the next.
testsupport::Sandbox& box() {
  static testsupport::Sandbox b;
  return b;
}

// Starts one ffmpeg run writing media/<name>; fixtures are made side by side.
struct Pending {
  fs::path out;
  std::optional<util::Child> child;

  fs::path get() {
    if (!child) return {};
    auto status = child->wait();
    // A failed run can leave a partial file behind, so the exit status decides and not the file's
    // existence.
    if (!status || !status->success()) return {};
    return out;
  }
};

Pending start(const std::string& name, const std::vector<std::string>& args) {
  Pending p{box().path("media") / name, std::nullopt};
  // ffmpeg does not create missing folders for its output.
  fs::create_directories(p.out.parent_path());
  auto cmd = util::new_tool_command("/usr/bin/ffmpeg");
  // With -nostdin and -y ffmpeg can neither wait for input nor stop to ask about overwriting. The
  // output path has to come last, after the options that apply to it.
  cmd.args({"-hide_banner", "-nostdin", "-v", "error", "-y"})
      .args(args)
      .arg(p.out.string())
      .set_stdout(util::Stdio::null);
  auto child = cmd.start();
  if (child) p.child.emplace(std::move(*child));
  return p;
}

// The codec options follow both inputs and so apply to the output. At 25 frames per second a 2 s
// file has 50 frames.
std::vector<std::string> av(const std::string& size, int seconds, std::vector<std::string> codecs) {
  const std::string d = std::to_string(seconds);
  std::vector<std::string> a = {
      "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=25:duration=" + d,
      "-f", "lavfi", "-i", "sine=frequency=440:duration=" + d};
  a.insert(a.end(), codecs.begin(), codecs.end());
  a.push_back("-shortest");
  return a;
}

Media build() {
  const std::vector<std::string> h264 = {"-c:v",     "libx264", "-preset", "ultrafast",
                                         "-pix_fmt", "yuv420p", "-c:a",    "aac"};
  // Waited for at once, unlike the others, because the MP3 run below reads this picture as its
  // second input.
  const fs::path cover =
      start("cover.png", {"-f", "lavfi", "-i", "color=red:s=64x64", "-frames:v", "1"}).get();

  Pending h264_aac = start("h264_aac.mp4", av("320x240", 2, h264));
  Pending portrait = start("portrait.mp4", av("180x320", 2, h264));
  Pending long25 = start("long25.mp4", av("160x90", 25, h264));
  Pending vp9 = start("vp9_opus.webm", av("320x240", 2,
                                          {"-c:v", "libvpx-vp9", "-deadline", "realtime",
                                           "-cpu-used", "8", "-c:a", "libopus"}));
  // The sound is mapped from the tone and the picture from the PNG; attached_pic marks that
  // picture as a cover and not as a video track.
  Pending mp3 =
      start("cover.mp3", {"-f", "lavfi", "-i", "sine=duration=2", "-i", cover.string(), "-map",
                          "0:a", "-map", "1:v", "-c:a", "libmp3lame", "-c:v", "png",
                          "-disposition:v", "attached_pic", "-id3v2_version", "3"});
  // 780 frames at 30000/1001 per second last exactly 780 * 1001 / 30000 = 26.026 s.
  Pending ntsc =
      start("ntsc2997.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x90:rate=30000/1001", "-f",
                             "lavfi", "-i", "sine=frequency=440", "-t", "26.026", "-c:v", "libx264",
                             "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"});
  Pending film =
      start("film.webm", {"-f", "lavfi", "-i", "testsrc=size=160x90:rate=24000/1001", "-f", "lavfi",
                          "-i", "sine=frequency=440", "-t", "28.035", "-c:v", "libvpx-vp9",
                          "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus"});
  Pending audio = start("audio.m4a", {"-f", "lavfi", "-i", "sine=duration=2", "-c:a", "aac"});
  Pending video =
      start("video.mp4", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-c:v",
                          "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});

  Media m;
  m.h264_aac = h264_aac.get();
  m.portrait = portrait.get();
  m.long25 = long25.get();
  m.ntsc2997 = ntsc.get();
  m.film_webm = film.get();
  m.vp9_opus = vp9.get();
  m.mp3_cover = cover.empty() ? fs::path() : mp3.get();
  m.audio_only = audio.get();
  m.video_only = video.get();
  return m;
}

}  // namespace

const Media& media() {
  static const Media m = build();
  return m;
}

fs::path real_tools_dir() {
  // The lambda runs once per process. Creating the links a second time would throw, since they
  // would already exist.
  static const fs::path dir = [] {
    fs::path d = box().path("real-tools");
    fs::create_directories(d);
    fs::create_symlink("/usr/bin/ffmpeg", d / "ffmpeg");
    fs::create_symlink("/usr/bin/ffprobe", d / "ffprobe");
    return d;
  }();
  return dir;
}

}  // namespace convert_test
