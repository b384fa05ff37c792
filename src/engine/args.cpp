#include "engine/args.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "engine/aria2_args.h"
#include "engine/capture.h"
#include "engine/engine.h"
#include "engine/info.h"
#include "engine/sections.h"
#include "tools/tools.h"
#include "util/links.h"
#include "util/text.h"

namespace engine {

std::string path_text(const fs::path& p) {
  return util::lossy_utf8(p.native());
}

bool has_metadata(std::string_view path) {
  struct stat st {};
  return !path.empty() && ::stat(std::string(path).c_str(), &st) == 0;
}

namespace {

void push(std::vector<std::string>& a, std::initializer_list<std::string_view> more) {
  for (auto m : more)
    a.emplace_back(m);
}

}  // namespace

std::vector<std::string> build_args(const Engine& engine, const Settings& s,
                                    std::string_view cookie_file) {
  std::vector<std::string> a = {"--ignore-config",
                                "--encoding",
                                "utf-8",
                                "--cache-dir",
                                path_text(engine.data_dir() / "cache"),
                                "--ffmpeg-location",
                                path_text(engine.tools_dir())};
  if (auto js = tools::find_js_runtime(engine.tools_dir())) {
    a.emplace_back("--js-runtimes");
    a.push_back(fmt::format("{}:{}", js->first, path_text(js->second)));
  }
  if (has_metadata(cookie_file)) {
    a.emplace_back("--cookies");
    a.emplace_back(cookie_file);
  } else if (!s.cookiesBrowser.empty()) {
    a.emplace_back("--cookies-from-browser");
    a.push_back(s.cookiesBrowser);
  }
  return a;
}

util::Command ytdlp_command(const Engine& engine, const std::vector<std::string>& args,
                            const fs::path& temp_dir) {
  util::Command cmd = tool_command(engine, args);
  cmd.cwd(path_text(temp_dir));
  return cmd;
}

bool use_aria2c(const Engine& engine, const Job& job, const Settings& s) {
  if (!s.turbo || s.connections < 2 || job.noTurbo || !job.section.empty() ||
      util::is_youtube(job.url))
    return false;
  return has_metadata((engine.tools_dir() / tools::exe_name("aria2c")).string());
}

std::vector<std::string> download_args(const Engine& engine, const Job& job, const Settings& s,
                                       const fs::path& temp_dir) {
  std::vector<std::string> a = build_args(engine, s, job.cookieFile);
  push(a,
       {"--newline", "--progress", "--progress-delta", "0.5", "--no-simulate", "--no-playlist",
        "--no-mtime", "--no-overwrites", "--retries", "10", "--fragment-retries", "10", "-N", "8"});
  // yt-dlp expands "~" and $VARIABLES in the paths it is given: a download
  // folder named "dl $HOME" would become another folder. The run starts
  // yt-dlp inside the job's temporary folder (ytdlp_command), so the paths
  // that lie there are handed over relative to it and cannot be expanded.
  a.emplace_back("-P");
  a.emplace_back(".");
  if (auto c = std::find(a.begin(), a.end(), "--cookies"); c != a.end() && c + 1 != a.end()) {
    fs::path cookie(*(c + 1));
    if (cookie.parent_path() == temp_dir) *(c + 1) = "./" + path_text(cookie.filename());
  }

  if (auto sec = parse_section(job.section)) {
    auto [start, end] = *sec;
    a.emplace_back("--download-sections");
    // fmt ignores the locale unless asked, so a comma-decimal locale cannot
    // change what yt-dlp reads.
    a.push_back(fmt::format("*{:.3f}-{:.3f}", start, end));
    a.emplace_back("-o");
    a.push_back(fmt::format("%(title).140B ({}).%(ext)s", section_label(start, end)));
  } else {
    push(a, {"-o", "%(title).150B.%(ext)s"});
  }

  // Fields that can hold a site's text are printed JSON-quoted ("j"), so a
  // line break in a title cannot start a line of this protocol.
  push(a, {"--print", "before_dl:[kqztitle] %(title)j", "--print",
           "before_dl:[kqzthumb] %(thumbnail)j", "--print",
           "before_dl:[kqzsite] %(extractor_key)j|%(duration)j", "--print",
           "before_dl:[kqzfmt] %(format_id)j|%(filesize,filesize_approx)j", "--print",
           "after_move:[kqzfile] %(filepath)j", "--progress-template",
           "download:[kqz] "
           "%(progress.status)s|%(progress.downloaded_bytes)s|%(progress.total_bytes)s|%(progress."
           "total_bytes_estimate)s|%(progress.speed)s|%(progress.eta)s",
           "--progress-template",
           "postprocess:[kqzpp] %(progress.status)s|%(progress.postprocessor)s"});

  if (job.kind == "audio") {
    push(a, {"-f", "ba/b", "-x"});
    if (job.format == "best")
      push(a, {"--audio-format", "best", "-S", "+res"});
    else if (job.format == "m4a")
      push(a, {"--audio-format", "m4a", "-S", "+res,acodec:aac"});
    else
      push(a, {"--audio-format", "mp3", "--audio-quality", "0", "-S", "+res"});
    push(a, {"--embed-metadata", "--embed-thumbnail"});
  } else {
    std::string sort = "res";
    if (!job.quality.empty() && job.quality != "best") {
      std::string_view q = job.quality;
      while (q.ends_with('p'))
        q.remove_suffix(1);
      sort = fmt::format("res:{}", q);
    }
    if (s.preferH264) sort = fmt::format("{},vcodec:h264,acodec:aac", sort);
    const std::string container = job.format == "mkv" ? "mkv" : "mp4";
    push(a, {"-f", "bv*+ba/b", "-S", sort, "--merge-output-format", container, "--remux-video",
             container, "--embed-metadata"});
    if (job.subs) {
      push(a, {"--write-subs", "--embed-subs", "--sub-langs"});
      a.push_back(s.subLangs);
    }
  }

  if (use_aria2c(engine, job, s)) {
    const std::uint32_t n = std::clamp<std::uint32_t>(s.connections, 2, 16);
    Aria2Args aria2;
    aria2.add("max-connection-per-server", fmt::format("{}", n));
    aria2.add("split", fmt::format("{}", n));
    // Its control file saved every second, so that a paused run resumes
    // where it stopped (a pause kills aria2c).
    for (auto [option, value] : {std::pair{"min-split-size", "1M"},
                                 {"file-allocation", "none"},
                                 {"console-log-level", "warn"},
                                 {"max-tries", "5"},
                                 {"retry-wait", "2"},
                                 {"auto-save-interval", "1"}})
      aria2.add(option, value);
    if (auto line = aria2.line()) {
      push(a, {"--downloader", "aria2c", "--downloader", "dash,m3u8:native", "--downloader-args"});
      a.push_back("aria2c:" + *line);
    }
  }
  if (s.speedLimitKb != 0) {
    a.emplace_back("--limit-rate");
    a.push_back(fmt::format("{}K", s.speedLimitKb));
  }
  // The parsed address: yt-dlp sends it in a header and hands it to aria2c,
  // where a line break in the raw text would start a header or an option.
  if (auto referer = util::http_href(job.referer)) {
    a.emplace_back("--referer");
    a.push_back(*referer);
  }
  if (info_fresh(job.infoFile)) {
    a.emplace_back("--load-info-json");
    a.push_back(job.infoFile);
  } else {
    a.emplace_back("--");
    a.push_back(job.url);
  }
  return a;
}

}  // namespace engine
