/*
 * Shared test setup for the follow code. A `Rig` ties together a temporary data folder, an engine
 * and a clock the test moves by hand, and the free functions build fake yt-dlp scripts and
 * listings for it. A test normally writes the stored file and script first and then calls `load`,
 * which reads the file.
 */
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "follow/follow.h"
#include "shell/recording_shell.h"
#include "support/sandbox.h"
#include "support/tools_sandbox.h"

namespace followtest {

namespace fs = std::filesystem;

// In milliseconds; new follows get their id from this clock as well.
inline constexpr std::int64_t kStart = 1'734'220'800'000;

// A data folder with a real engine (no runner: added jobs stay queued), a
// fake yt-dlp in its tools folder and a settable wall clock.
struct Rig {
  // The order of these members matters, since `data` is built from `box` and `bin` from `data`.
  testsupport::Sandbox box;
  fs::path data = box.path("data");
  fs::path bin = data / "bin";
  std::shared_ptr<shell::RecordingShell> shell = std::make_shared<shell::RecordingShell>();
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<std::atomic<std::int64_t>> now =
      std::make_shared<std::atomic<std::int64_t>>(kStart);

  Rig() {
    fs::create_directories(bin);
    settings::Settings s;
    s.downloadDir = box.path("Downloads").string();
    s.defaultQuality = "720";
    s.videoFormat = "mkv";
    s.audioFormat = "m4a";
    engine = engine::Engine::create(shell, bin, data, s, data / "settings.json");
  }
  // Runs before the members are destroyed, so the engine is shut down while its folder still
  // exists.
  ~Rig() { engine->shutdown(); }

  std::shared_ptr<follow::Follows> load() {
    // The callback shares ownership of the clock, so a later `rig.now->store` is seen by follows
    // already loaded.
    return follow::Follows::load(data, [n = now] { return n->load(); });
  }
  void ytdlp(const std::string& script) { testsupport::install_fake_ytdlp(bin, script); }
  // One argument list per run, available while the run is still going, so tests can wait for a
  // read to begin.
  std::vector<std::vector<std::string>> runs() const {
    return testsupport::fake_tool_runs(bin, "yt-dlp");
  }
  std::string file() const { return testsupport::read_all(data / "follows.json"); }
  void write_file(const std::string& text) const { box.write("data/follows.json", text); }
};

inline std::string video_url(const std::string& id) {
  return "https://www.youtube.com/watch?v=" + id;
}

// A flat listing as yt-dlp prints it, `ids` newest first.
inline std::string listing_json(const std::string& channel, const std::vector<std::string>& ids) {
  util::json::Writer w;
  w.begin_object();
  w.field("channel", channel);
  w.key("entries").begin_array();
  for (const auto& id : ids) {
    w.begin_object();
    w.field("id", id);
    w.field("url", video_url(id));
    w.field("title", "Video " + id);
    w.field("duration", 60);
    w.end_object();
  }
  w.end_array();
  // Unlike the channel name on purpose of comparison: a follow named from this field would read
  // "Chan - Videos".
  w.field("title", channel + " - Videos");
  w.end_object();
  return w.take();
}

// Script lines printing `json` when the listed link is `link`.
inline std::string answer_for(const std::string& link, const std::string& json) {
  return "when " + link + "\nout " + testsupport::script_escape(json, false) + "\nend\n";
}

// Counts down with both ends included: `ids(3, 1)` gives v3, v2, v1, and `from` below `to` gives
// an empty list.
inline std::vector<std::string> ids(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i >= to; --i)
    out.push_back("v" + std::to_string(i));
  return out;
}

}  // namespace followtest
