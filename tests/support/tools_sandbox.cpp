/*
 * Prepares what download tests run against: fake tools driven by small scripts, a folder holding
 * the yt-dlp wrapper with its links, and short media clips served by the fixture server. The clips
 * are made on first use by running ffmpeg through the shell, and stay in a sandbox that lives
 * until the process exits. Routes hold the file contents in memory. A clip that ffmpeg failed to
 * make leaves its path empty, and serving then leaves it out.
 */
#include "support/tools_sandbox.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "support/sandbox.h"
#include "util/json.h"

namespace testsupport {

namespace {

// Runs a command through the shell with its output discarded; 0 means it ran and succeeded.
int run(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const auto& a : argv) {
    std::string q = "'";
    // Within single quotes the shell takes every character as it is except the quote itself, so
    // that one closes the string, adds an escaped quote and opens it again: it's becomes
    // 'it'\''s'.
    for (char c : a)
      q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += q + "' ";
  }
  cmd += ">/dev/null 2>&1 </dev/null";
  return std::system(cmd.c_str());
}

// A function static, so the folder is created at first use and removed at normal process exit,
// after the tests that read from it.
Sandbox& media_box() {
  static Sandbox box;
  return box;
}

MediaFiles make_media() {
  MediaFiles m;
  const fs::path root = media_box().root();
  const std::vector<std::string> inputs = {
      "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2",
      "-f", "lavfi", "-i", "sine=frequency=440:duration=2"};
  const std::vector<std::string> codecs = {"-c:v",    "libx264", "-preset", "ultrafast", "-pix_fmt",
                                           "yuv420p", "-c:a",    "aac",     "-shortest"};
  // The inputs come before the tail because ffmpeg applies options to the file named next: codec
  // options placed ahead of an input would be taken as decoder settings for it.
  auto ffmpeg = [&](std::vector<std::string> tail) {
    std::vector<std::string> a = {
        "/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-y"};
    a.insert(a.end(), inputs.begin(), inputs.end());
    a.insert(a.end(), tail.begin(), tail.end());
    return run(a) == 0;
  };
  std::vector<std::string> mp4 = codecs;
  mp4.push_back((root / "clip.mp4").string());
  if (ffmpeg(mp4)) m.mp4 = root / "clip.mp4";

  fs::create_directories(root / "dash");
  // Takes the picture from the first input and the sound from the second, as two streams.
  std::vector<std::string> dash = {"-map", "0:v", "-map", "1:a"};
  dash.insert(dash.end(), codecs.begin(), codecs.end());
  for (const char* a :
       {"-f", "dash", "-use_template", "1", "-use_timeline", "0", "-seg_duration", "1"})
    dash.emplace_back(a);
  dash.push_back((root / "dash" / "manifest.mpd").string());
  if (ffmpeg(dash)) m.dash_dir = root / "dash";
  return m;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void route_file(FixtureServer& server, const std::string& path, const fs::path& file,
                const std::string& type, std::chrono::milliseconds delay) {
  Route r;
  r.body = slurp(file);
  r.content_type = type;
  r.ranges = true;
  // Small chunks make the delay count: at 10 ms each, a 100 KiB file takes 100 pauses, about a
  // second. Without a delay the route keeps its default chunk size.
  if (delay.count() > 0) {
    r.chunk_delay = delay;
    r.chunk_size = 1024;
  }
  server.route(path, std::move(r));
}

}  // namespace

fs::path install_fake_ytdlp(const fs::path& bin, const std::string& script) {
  return install_fake_tool(bin, "yt-dlp", script);
}

fs::path install_fake_aria2c(const fs::path& bin, const std::string& script) {
  return install_fake_tool(bin, "aria2c", script);
}

fs::path install_fake_ffmpeg(const fs::path& bin, const std::string& script) {
  return install_fake_tool(bin, "ffmpeg", script);
}

// Braces are doubled because the script language uses single ones for placeholders such as {last}.
// As a path, "a {b}" becomes "a\x20{{b}}"; as text, its space stays.
std::string script_escape(const std::string& text, bool path) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case ' ':
        out += path ? "\\x20" : " ";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '{':
        out += "{{";
        break;
      case '}':
        out += "}}";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string fake_download_script(const FakeDownload& d) {
  std::string s;
  auto line = [&](const std::string& l) { s += l + "\n"; };
  line("err [generic] Extracting URL: {last}");
  // Quoting as JSON has to come first: the escaping then doubles the backslashes that JSON added,
  // so the fake tool prints valid JSON again.
  line("out [kqztitle] " + script_escape(util::json::quote(d.title), false));
  line(R"(out [kqzthumb] "https://img.example/thumb.jpg")");
  line(R"(out [kqzsite] "Generic"|212.0)");
  line("out [kqzfmt] " + util::json::quote(d.format_id) + R"(|"NA")");
  // Format ids are joined by a plus sign, so "137+140" counts as two streams and "18" as one.
  std::size_t streams = 1;
  for (char c : d.format_id)
    if (c == '+') ++streams;
  const std::uint64_t size = 1'048'576;
  for (std::size_t k = 0; k < streams; ++k) {
    for (int i = 1; i <= d.progress_lines; ++i) {
      // Dividing by one more than the number of lines keeps progress below the full size, which
      // the finished line reports. With two lines the values are 349525 and 699050 of 1048576.
      std::uint64_t got = size * static_cast<std::uint64_t>(i) / (d.progress_lines + 1);
      line("err [kqz] downloading|" + std::to_string(got) + "|" + std::to_string(size) +
           "|NA|524288.0|1");
      if (d.pause.count() > 0) line("sleep " + std::to_string(d.pause.count()));
    }
    line("err [kqz] finished|" + std::to_string(size) + "|" + std::to_string(size) + "|NA|NA|NA");
  }
  // A single stream has nothing to merge, so the merger step is left out whatever the flag says.
  if (d.merge && streams > 1) line("err [kqzpp] started|Merger");
  line("err [kqzpp] started|MoveFiles");
  line("file {after:-P}/" + script_escape(d.name, true) + " " + script_escape(d.content, false));
  const std::string name = util::json::quote(d.name);
  // The quotes that JSON puts around the name are cut off, because the folder placeholder has to
  // stand inside the same quoted string, ahead of the name.
  line("out [kqzfile] \"{after:-P}/" + script_escape(name.substr(1, name.size() - 2), false) +
       "\"");
  line("exit " + std::to_string(d.exit_code));
  return s;
}

fs::path install_ytdlp_wrapper(const fs::path& bin) {
  fs::create_directories(bin);
  const fs::path exe = bin / "yt-dlp";
  std::error_code ec;
  // Copying without an overwrite option fails on an existing file, so an earlier copy is removed
  // first.
  fs::remove(exe, ec);
  // The file the tool source packs, and beside it the package it imports,
  // as an installed yt-dlp folder holds them.
  fs::copy_file(KQZ_YTDLP_WRAPPER, exe, ec);
  ::chmod(exe.c_str(), 0755);
  const std::pair<const char*, fs::path> links[] = {
      {"ffmpeg", "/usr/bin/ffmpeg"},
      {"ffprobe", "/usr/bin/ffprobe"},
      {"yt_dlp", "/usr/lib/python3/dist-packages/yt_dlp"},
  };
  for (const auto& [name, target] : links) {
    // Creating a link fails when the name is taken, so a link from an earlier install goes first.
    // Removing it leaves its target alone.
    fs::remove(bin / name, ec);
    fs::create_symlink(target, bin / name, ec);
  }
  return exe;
}

const MediaFiles& media_files() {
  // Initialised once even when several threads ask at the same time; the others wait until ffmpeg
  // has finished.
  static const MediaFiles m = make_media();
  return m;
}

void serve_media(FixtureServer& server, std::chrono::milliseconds delay) {
  const auto& m = media_files();
  if (!m.mp4.empty()) route_file(server, "/clip.mp4", m.mp4, "video/mp4", delay);
  if (m.dash_dir.empty()) return;
  for (const auto& e : fs::directory_iterator(m.dash_dir)) {
    const std::string name = e.path().filename().string();
    // The manifest is sent without the delay, so only the media transfers are slow.
    const bool manifest = name == "manifest.mpd";
    route_file(server, "/dash/" + name, e.path(), manifest ? "application/dash+xml" : "video/mp4",
               manifest ? std::chrono::milliseconds(0) : delay);
  }
}

}  // namespace testsupport
