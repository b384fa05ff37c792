/*
 * Turns a resolved link into an aria2c run and aria2c's console output into progress.
 * prepare_transfer sends torrents to prepare_torrent and everything else to prepare_file, which
 * resolves the link, picks a name and a connection count, and wraps the arguments from
 * aria2c_file_args in a RunPlan. For a read-out line, readout_line lets parse_readout split the
 * text, with parse_size and parse_eta reading the figures, and writes the result into the
 * RunProgress it is given. The plan's produced callback uses file_output to decide whether the
 * file is whole.
 */
#include "engine/aria2.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

#include "engine/args.h"
#include "engine/aria2_args.h"
#include "engine/capture.h"
#include "engine/engine.h"
#include "engine/finish.h"
#include "engine/progress.h"
#include "engine/run.h"
#include "engine/torrent.h"
#include "net/http.h"
#include "tools/tools.h"
#include "util/file.h"
#include "util/links.h"
#include "util/names.h"
#include "util/process.h"
#include "util/text.h"

namespace engine {

namespace {

// The limit handed to sanitize_name. Aria2Args::out still refuses a name of more than 255 bytes
// afterwards.
constexpr std::size_t kMaxNameChars = 180;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone. A failed lookup
// of whatever kind counts as absent.
bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Bytes of a parsed size: the fraction cut, clamped to the unsigned range.
std::uint64_t size_bytes(double v) {
  // Written as a negation so that NaN ends here too, along with zero and negative sizes.
  if (!(v > 0)) return 0;
  // The literal is 2^64, the first double beyond the range; converting it or anything larger to
  // uint64_t would be undefined.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Each empty return comes after run.fail, here or inside aria2c_plan, so the caller has no reason
// of its own to report. A cookie file that cannot be read does not stop the lookup, which then
// goes on without cookies.
std::optional<RunPlan> prepare_file(RunningEntry& run, Job& job, const Settings& s,
                                    const fs::path& temp_dir) {
  Engine& e = run.engine();
  // Set before resolving, because the lookup may block and this text is what stands there
  // meanwhile.
  set_stage(e, job.id, "Finding the file\u2026");
  std::string cookies;
  if (!job.cookieFile.empty()) {
    if (auto text = util::read_file(job.cookieFile)) cookies = std::move(*text);
  }
  files::Config config;
  // Pause, cancel and remove end the lookup at once, as quit does.
  config.stop = &run.transfer_stop();
  files::Resolved resolved = files::resolve_with(job.url, job.referer, cookies, config);
  if (!resolved) {
    run.fail(resolved.error());
    return std::nullopt;
  }
  // Two levels: the outer result holds an error of the lookup, the inner optional is empty when
  // the lookup worked but found no file.
  if (!*resolved) {
    run.fail("This link opens a web page, not a file.");
    return std::nullopt;
  }
  const files::RemoteFile& file = **resolved;

  // A name of nothing but white space counts as not chosen, and the resolved file's own name is
  // used.
  std::string_view chosen = util::trim(job.fileName);
  std::string name = util::sanitize_name(chosen.empty() ? file.name : chosen, kMaxNameChars);
  const std::uint32_t connections = file_connections(s, job, file);

  auto plan = aria2c_plan(
      run, aria2c_file_args(file, temp_dir, name, connections, s.speedLimitKb, job.cookieFile));
  if (!plan) return std::nullopt;
  // A run with one connection does not qualify for a retry. Since file_connections gives 1 for a
  // job with noTurbo set, such a job cannot qualify again.
  plan->retry_allowed = connections >= 2;
  plan->parts = 1;
  plan->expected_total = file.size;
  const fs::path out = temp_dir / name;
  // The path is captured by value because the callback is called after this function's locals are
  // gone.
  plan->produced = [out](const RunProgress&, const fs::path&) { return file_output(out); };
  return plan;
}

}  // namespace

util::Command aria2c_command(const Engine& e, const std::vector<std::string>& args) {
  util::Command cmd = util::new_tool_command(path_text(e.tools_dir() / tools::exe_name("aria2c")));
  cmd.args(args).set_stdout(util::Stdio::pipe).set_stderr(util::Stdio::pipe);
  line_buffered(cmd);
  return cmd;
}

// A plan that runs aria2c with `args`; none, the run failed, when they
// were refused.
std::optional<RunPlan> aria2c_plan(RunningEntry& run,
                                   const util::Result<std::vector<std::string>>& args) {
  if (!args) {
    run.fail(args.error());
    return std::nullopt;
  }
  RunPlan plan;
  plan.command = aria2c_command(run.engine(), *args);
  return plan;
}

std::uint32_t file_connections(const Settings& s, const Job& job, const files::RemoteFile& file) {
  if (!s.turbo || job.noTurbo || !file.resumable) return 1;
  // With turbo on, a setting of 1 still gives 2 connections, and 32 gives 16.
  return std::clamp<std::uint32_t>(s.connections, 2, 16);
}

// Options the run can do without go through add, which drops a bad value. The folder, the name and
// the address go through require, out and uri, whose refusal surfaces only in list() at the end.
// Renaming is off so that the file lands exactly at temp_dir/name, where file_output looks for it;
// "continue" picks up a partial file there.
util::Result<std::vector<std::string>> aria2c_file_args(
    const files::RemoteFile& file, const fs::path& temp_dir, std::string_view name,
    std::uint32_t connections, std::uint32_t speed_limit_kb, std::string_view cookie_file) {
  Aria2Args a;
  a.require("dir", path_text(temp_dir)).out(name);
  // Both options get the same number: split sets how many connections one download uses, and the
  // per-server limit would otherwise hold a single address below that.
  a.add("max-connection-per-server", fmt::format("{}", connections));
  a.add("split", fmt::format("{}", connections));
  // auto-save-interval: a pause kills aria2c, which otherwise writes its
  // control file only once a minute; a resumed run would find it stale and
  // fetch everything again from byte 0.
  for (auto [option, value] : {std::pair{"min-split-size", "1M"},
                               {"continue", "true"},
                               {"auto-save-interval", "1"},
                               {"file-allocation", "none"},
                               {"auto-file-renaming", "false"},
                               {"allow-overwrite", "true"},
                               {"max-tries", "5"},
                               {"retry-wait", "3"},
                               {"console-log-level", "warn"},
                               {"summary-interval", "0"}})
    a.add(option, value);
  a.add("user-agent", files::kUserAgent);
  // The parsed address, never the text as it came: that may hold a line break.
  if (auto referer = util::http_href(file.referer)) a.add("referer", *referer);
  if (speed_limit_kb != 0) a.add("max-overall-download-limit", fmt::format("{}K", speed_limit_kb));
  if (has_metadata(cookie_file)) a.add("load-cookies", cookie_file);
  // An address that does not parse is passed as it came; uri then refuses it if it is empty or
  // holds a line break or NUL.
  a.uri(util::http_href(file.url).value_or(file.url));
  return a.list();
}

// "1.5KiB" gives 1.5 * 1024 = 1536, while "512B" and "512" both give 512. Text that is not wholly
// a number with an optional unit gives none.
std::optional<double> parse_size(std::string_view text) {
  std::string_view t = util::trim(text);
  double factor = 1;
  std::string_view number = t;
  static constexpr std::pair<std::string_view, double> kUnits[] = {
      {"KiB", 1024.0}, {"MiB", 1048576.0}, {"GiB", 1073741824.0}, {"TiB", 1099511627776.0}};
  bool unit = false;
  if (t.size() > 2) {
    for (const auto& [suffix, f] : kUnits) {
      if (t.ends_with(suffix)) {
        factor = f;
        number = t.substr(0, t.size() - suffix.size());
        unit = true;
        break;
      }
    }
  }
  // A bare "B" is cut only when no larger unit matched, so one size cannot carry two units.
  if (!unit && number.ends_with('B')) number.remove_suffix(1);
  number = util::trim(number);
  // from_chars takes a minus sign but not a plus sign.
  bool negative = false;
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  // A second sign is refused here, since from_chars would accept the minus in "+-5" and read it as
  // -5.
  if (number.empty() || number.front() == '+' || number.front() == '-') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  // The whole text must be consumed, so "12x" is refused. from_chars also accepts "inf" and "nan",
  // which the last test turns away.
  if (ec != std::errc() || end != number.data() + number.size() || !std::isfinite(v))
    return std::nullopt;
  double result = (negative ? -v : v) * factor;
  // The multiplication by the unit can overflow a finite number to infinity.
  if (!std::isfinite(result)) return std::nullopt;
  return result;
}

// "1h2m3s" adds 3600 + 120 + 3 = 3723. Empty text gives 0, not -1.
std::int64_t parse_eta(std::string_view text) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t sum = 0;
  std::int64_t n = 0;
  bool digits = false;
  bool overflow = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      // Tests before multiplying, because signed overflow is undefined: n * 10 + digit fits
      // exactly when n is at most (kMax - digit) / 10. The flag takes effect at the next unit
      // letter.
      if (n > (kMax - (c - '0')) / 10) overflow = true;
      if (!overflow) n = n * 10 + (c - '0');
      digits = true;
      continue;
    }
    // A letter needs digits of its own before it, so "1hm" is unreadable.
    if (!digits || overflow) return -1;
    std::int64_t unit = c == 'h' ? 3600 : c == 'm' ? 60 : c == 's' ? 1 : 0;
    if (unit == 0) return -1;
    // A figure too large for seconds is as good as unknown.
    if (n > kMax / unit || sum > kMax - n * unit) return -1;
    sum += n * unit;
    n = 0;
    digits = false;
  }
  return sum;
}

std::optional<Readout> parse_readout(std::string_view line) {
  if (!line.starts_with("[#") || !line.ends_with(']')) return std::nullopt;
  // Drops "[#" in front and "]" behind. Both tests above passed, so the line has at least three
  // characters and the length cannot wrap around.
  std::string_view rest = line.substr(2, line.size() - 3);
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && is_space(rest[i]))
      ++i;
    std::size_t start = i;
    while (i < rest.size() && !is_space(rest[i]))
      ++i;
    if (i > start) tokens.push_back(rest.substr(start, i - start));
  }
  // The first token is the download's id, the second its sizes; a line without both is no
  // read-out.
  if (tokens.size() < 2) return std::nullopt;
  std::string_view sizes = tokens[1];
  // Must come before the search for a slash, which "SEED(0.0)" does not have.
  if (sizes.starts_with("SEED(")) {
    Readout r;
    r.seeding = true;
    return r;
  }
  std::size_t slash = sizes.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto downloaded = parse_size(sizes.substr(0, slash));
  // An unreadable downloaded size rejects the line, whereas an unreadable total only becomes 0.
  if (!downloaded) return std::nullopt;
  std::string_view total_text = sizes.substr(slash + 1);
  // Cuts the percentage: "1.2GiB(1%)" becomes "1.2GiB". Without a bracket the text stays whole.
  total_text = total_text.substr(0, total_text.find('('));
  Readout r;
  r.downloaded = size_bytes(*downloaded);
  r.total = size_bytes(parse_size(total_text).value_or(0));
  // Other tokens, such as "CN:16", are skipped. Without "DL:" the speed stays 0, and without
  // "ETA:" the time stays -1.
  for (std::size_t t = 2; t < tokens.size(); ++t) {
    if (tokens[t].starts_with("DL:"))
      r.speed = parse_size(tokens[t].substr(3)).value_or(0);
    else if (tokens[t].starts_with("ETA:"))
      r.eta = parse_eta(tokens[t].substr(4));
  }
  return r;
}

std::optional<fs::path> file_output(const fs::path& out) {
  if (!entry_exists(out)) return std::nullopt;
  // aria2c keeps NAME.aria2 beside a file until its download is complete, so a partial file left
  // by a killed run is not taken for the product.
  if (entry_exists(util::with_suffix(out, "aria2"))) return std::nullopt;
  return out;
}

LineAnswer readout_line(RunProgress& p, const Job& job, std::string_view line) {
  auto r = parse_readout(line);
  if (!r) return LineAnswer::none;
  const bool torrent = job.kind == "torrent";
  // Kept for comparison at the end: a changed status is answered with immediate, new figures alone
  // with update.
  const RunStatus before = p.status;
  if (torrent && r->seeding) {
    // Every piece is verified and written: what aria2c does now (tell its
    // trackers goodbye, which a silent tracker holds for minutes) is no
    // part of the download.
    p.complete = true;
    return LineAnswer::update;
  }
  if (torrent && r->downloaded == 0 && r->speed == 0 && !p.figures) {
    // Nothing of this run's own yet (aria2c is reading the torrent or
    // checking the pieces on disk): the figures of the run before stay.
    p.status = RunStatus::running;
    p.stage = "Finding peers\u2026";
    return p.status != before ? LineAnswer::immediate : LineAnswer::update;
  }
  // A magnet link's size is known only after its metadata has arrived: the
  // percentage starts again from there instead of jumping.
  if (torrent && r->total != p.current_total) p.progress = 0;
  stage_text(p, job, r->downloaded, r->total, r->eta, r->speed);
  // Has to follow stage_text, so that this text replaces the stage for a torrent that has received
  // nothing.
  if (torrent && r->speed == 0 && r->downloaded == 0) p.stage = "Finding peers\u2026";
  recompute_progress(p);
  return p.status != before ? LineAnswer::immediate : LineAnswer::update;
}

std::optional<RunPlan> prepare_transfer(RunningEntry& run, Job& job, const Settings& s,
                                        const fs::path& temp_dir) {
  if (job.kind == "torrent") return prepare_torrent(run, job, s, temp_dir);
  return prepare_file(run, job, s, temp_dir);
}

}  // namespace engine
