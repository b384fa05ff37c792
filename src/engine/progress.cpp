/*
 * Turns a tool's output lines, one at a time, into changes to a RunProgress, and answers how
 * urgently the job's record should follow. apply_line picks a rule by the line's prefix and
 * unpacks the payload; download lines go on through stage_text and recompute_progress, while lines
 * that no rule claims end in last_lines and may set the error. All state lives in the RunProgress
 * passed in, so the order of lines matters: a format line sets the part count and clears the
 * finished counts that later download lines build on.
 */
#include "engine/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "util/json.h"
#include "util/links.h"
#include "util/text.h"

namespace engine {

namespace {

// Apart from kReadout, each tag includes its closing bracket and space. So "[kqz] " cannot match a
// "[kqzpp] " line, and cutting off the tag's length leaves exactly the payload.
constexpr std::string_view kTitle = "[kqztitle] ";
constexpr std::string_view kThumb = "[kqzthumb] ";
constexpr std::string_view kSite = "[kqzsite] ";
constexpr std::string_view kFormat = "[kqzfmt] ";
constexpr std::string_view kReadout = "[#";
constexpr std::string_view kDownload = "[kqz] ";
constexpr std::string_view kPost = "[kqzpp] ";
constexpr std::string_view kFile = "[kqzfile] ";

// Testing against max - a avoids the wrap that a + b could have: sums past 2^64 - 1 stay at that
// maximum instead of turning into a small count.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// (first part, rest after the first "|"); the rest is none without a "|".
std::pair<std::string_view, std::optional<std::string_view>> split_first(std::string_view s) {
  auto bar = s.find('|');
  if (bar == std::string_view::npos) return {s, std::nullopt};
  return {s.substr(0, bar), s.substr(bar + 1)};
}

// Gives one field more than there are bars, empty ones included: "a||b" gives three fields and an
// empty text gives one. Callers can therefore check the size and then index. The views point into
// the caller's text.
std::vector<std::string_view> split_all(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto bar = s.find('|');
    out.push_back(s.substr(0, bar));
    if (bar == std::string_view::npos) return out;
    s.remove_prefix(bar + 1);
  }
}

// yt-dlp prints every field that can hold a site's text with its JSON
// conversion ("j"), so a title with a line break cannot start a line of its
// own. Only the quoted form is read: a JSON string at the start of `s`, and
// the text after it.
std::optional<std::pair<std::string, std::string_view>> leading_string(std::string_view s) {
  // Finds the closing quote by stepping over each backslash together with the character after it,
  // so in "a\"b"|5 the escaped quote does not end the string and the rest is |5. A trailing
  // backslash can carry i past the end, which the size check below treats as unterminated.
  if (!s.starts_with('"')) return std::nullopt;
  std::size_t i = 1;
  while (i < s.size() && s[i] != '"')
    i += s[i] == '\\' ? 2 : 1;
  if (i >= s.size()) return std::nullopt;
  auto value = util::json::parse(s.substr(0, i + 1));
  if (!value || !value->is_string()) return std::nullopt;
  return std::pair{value->get<std::string>(), s.substr(i + 1)};
}

// A whole payload that is one quoted text.
std::optional<std::string> quoted(std::string_view s) {
  auto v = leading_string(s);
  if (!v || !v->second.empty()) return std::nullopt;
  return std::move(v->first);
}

// A quoted text, "|" and the rest.
std::optional<std::pair<std::string, std::string_view>> quoted_then_bar(std::string_view s) {
  auto v = leading_string(s);
  if (!v || !v->second.starts_with('|')) return std::nullopt;
  v->second.remove_prefix(1);
  return v;
}

// A number printed with "j": the number, or "NA" (quoted) when absent.
std::optional<double> json_number(std::string_view s) {
  // A quoted value counts as absent, even one with digits inside; an unquoted null fails in
  // parse_number and gives none as well.
  if (s.starts_with('"')) return std::nullopt;
  return parse_number(s);
}

std::string post_stage(std::string_view name, const Job& job) {
  if (name == "Merger") return "Merging video + audio";
  if (name == "Metadata") return "Writing tags";
  if (name == "MoveFiles") return "Finishing";
  if (name == "ExtractAudio") return fmt::format("Converting to {}", util::ascii_upper(job.format));
  if (name == "VideoRemuxer") return "Converting container";
  if (name == "EmbedSubtitle") return "Adding subtitles";
  if (name == "EmbedThumbnail") return "Adding cover art";
  static constexpr std::string_view kFixups[] = {
      "FixupM4a",       "FixupM3u8",      "FixupDuration",
      "FixupStretched", "FixupTimestamp", "FixupDuplicateMoov",
  };
  for (auto f : kFixups)
    if (name == f) return "Fixing file";
  // A step without a wording of its own still shows, under the name the tool gave it.
  return fmt::format("Processing ({})", name);
}

// Reads the fields as state, bytes so far, total, fallback total, speed and remaining seconds.
// Fewer than six fields leave p untouched; further ones are ignored. A state other than the two
// handled here changes no counts but still asks for an update.
LineAnswer download_line(RunProgress& p, const Job& job, std::string_view rest) {
  auto f = split_all(rest);
  if (f.size() < 6) return LineAnswer::none;
  const RunStatus before = p.status;
  std::uint64_t downloaded = to_bytes(parse_number(f[1]).value_or(0));
  auto total_num = parse_number(f[2]);
  // The second total is used only when the first is not a number; a first total of 0 is a number
  // and stays.
  if (!total_num) total_num = parse_number(f[3]);
  std::uint64_t total = to_bytes(total_num.value_or(0));
  if (f[0] == "downloading") {
    double speed = parse_number(f[4]).value_or(0);
    auto eta_num = parse_number(f[5]);
    // -1 stands for an unknown remaining time, so that it differs from 0 seconds left.
    std::int64_t eta = eta_num ? to_seconds(*eta_num) : -1;
    stage_text(p, job, downloaded, total, eta, speed);
  } else if (f[0] == "finished") {
    // The largest of the three counts is taken because a finished line may lack some of them: with
    // no downloaded figure, a total of 800 and 790 bytes seen earlier, 800 is added.
    std::uint64_t add = std::max({downloaded, total, p.current_bytes});
    p.finished_bytes = sat_add(p.finished_bytes, add);
    p.finished_parts += 1;
    p.figures = true;
    // The stream's bytes now sit in finished_bytes; left here too, downloaded() and the percentage
    // would count them twice.
    p.current_bytes = 0;
    p.current_total = 0;
  }
  recompute_progress(p);
  // A status change, such as the first downloading line taking none to running, is sent at once;
  // repeated figures may wait for the throttle.
  return p.status != before ? LineAnswer::immediate : LineAnswer::update;
}

// Reacts only to the start of a step. The transfer's speed and remaining time are cleared because
// they no longer apply, while the byte counts and percentage stay.
LineAnswer post_line(RunProgress& p, const Job& job, std::string_view rest) {
  auto [status, name] = split_first(rest);
  if (status != "started") return LineAnswer::none;
  const RunStatus before = p.status;
  p.status = RunStatus::processing;
  p.speed = 0;
  p.eta = -1;
  p.stage = post_stage(name.value_or(std::string_view()), job);
  return p.status != before ? LineAnswer::immediate : LineAnswer::update;
}

// Recognizes the lines that tell of a site being read. The [info] and [download] tags are ruled
// out first, since their text could contain the same words.
bool is_extraction_line(std::string_view line) {
  if (!line.starts_with('[') || line.starts_with("[info]") || line.starts_with("[download]"))
    return false;
  return line.find("Extracting URL") != std::string_view::npos ||
         line.find(": Downloading ") != std::string_view::npos;
}

void other_line(RunProgress& p, std::string_view line) {
  if (line.starts_with("ERROR:")) {
    std::string_view m = line;
    // Repeated prefixes are removed only where they touch, as in "ERROR:ERROR: x"; the trim comes
    // after the loop.
    while (m.starts_with("ERROR:"))
      m.remove_prefix(6);
    p.error = std::string(util::trim(m));
  } else if (auto at = line.find("errorCode="); at != std::string_view::npos) {
    p.error = fmt::format("aria2c: {}", util::trim(line.substr(at + 10)));
  }
  // Error lines are kept here too, and dropping from the front leaves the newest kLastLines. A run
  // that fails without an error reports the last of them.
  p.last_lines.emplace_back(line);
  while (p.last_lines.size() > kLastLines)
    p.last_lines.pop_front();
}

}  // namespace

std::uint64_t RunProgress::downloaded() const {
  return sat_add(finished_bytes, current_bytes);
}

// The announced size holds until the streams' own sizes add up to more, so a low estimate cannot
// leave the total below what is known.
std::uint64_t RunProgress::total() const {
  return std::max(expected_total, sat_add(finished_bytes, current_total));
}

std::optional<double> parse_number(std::string_view text) {
  text = util::trim(text);
  // from_chars does not accept a leading plus sign, so it is removed first.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // The whole text must be used up: "12" is a number, "12abc" is none. from_chars also reads "inf"
  // and "nan", which the finite check turns away.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(d)) return std::nullopt;
  if (d == 0) return 0.0;  // also "-0"
  if (d < 0) return std::nullopt;
  return d;
}

std::uint64_t to_bytes(double v) {
  // Written as a negation so that NaN, which fails every comparison, also gives 0.
  if (!(v > 0)) return 0;
  // 2^64 is exactly representable; everything from there up is clamped.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::int64_t to_seconds(double v) {
  if (std::isnan(v)) return 0;
  // The bound is 2^63, one above the largest int64. Converting a double outside the range is
  // undefined behavior, so both ends are clamped before the cast.
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

void stage_text(RunProgress& p, const Job& job, std::uint64_t downloaded, std::uint64_t total,
                std::int64_t eta, double speed) {
  p.current_bytes = downloaded;
  p.current_total = total;
  p.eta = eta;
  p.speed = speed;
  p.figures = true;
  p.status = RunStatus::running;
  if (job.kind == "audio") {
    p.stage = "Downloading audio";
  } else if (p.parts < 2) {
    p.stage = "Downloading";
  } else if (p.finished_parts == 0) {
    p.stage = fmt::format("Video stream \u00b7 1/{}", p.parts);
  } else {
    // The part being fetched is one after the finished ones: with 1 of 2 finished it reads 2/2.
    // The minimum keeps an extra finished line from showing 3/2.
    p.stage =
        fmt::format("Audio stream \u00b7 {}/{}", std::min(p.finished_parts + 1, p.parts), p.parts);
  }
}

void recompute_progress(RunProgress& p) {
  std::uint64_t den = std::max(sat_add(p.finished_bytes, p.current_total), p.expected_total);
  // With no size known there is nothing to divide by, and the earlier percentage stays.
  if (den == 0) return;
  double pct = static_cast<double>(sat_add(p.finished_bytes, p.current_bytes)) * 100.0 /
               static_cast<double>(den);
  // With 100 bytes finished and 50 of 100 in the current stream, the result is 150 / 200, or 75.
  // If no total was announced, the first stream's end already gives 99.5, and the second stream's
  // lower share cannot pull it back.
  p.progress = std::max(std::min(pct, 99.5), std::min(p.progress, 99.5));
}

LineAnswer apply_line(RunProgress& p, const Job& job, std::string_view line) {
  if (line.starts_with(kTitle)) {
    auto title = quoted(line.substr(kTitle.size()));
    if (!title) return LineAnswer::none;
    if (*title != "NA") p.title = std::string(util::trim(*title));
    return LineAnswer::immediate;
  }
  if (line.starts_with(kThumb)) {
    auto thumb = quoted(line.substr(kThumb.size()));
    if (!thumb) return LineAnswer::none;
    // A thumbnail that gives no http link leaves the earlier one in place. The new one reaches the
    // record with the next line that asks for an update.
    if (auto href = util::http_href(*thumb)) p.thumbnail = std::move(*href);
    return LineAnswer::none;
  }
  if (line.starts_with(kSite)) {
    auto site = quoted_then_bar(line.substr(kSite.size()));
    if (!site) return LineAnswer::none;
    if (site->first != "NA") p.site = std::move(site->first);
    p.duration = json_number(site->second).value_or(0);
    return LineAnswer::none;
  }
  if (line.starts_with(kFormat)) {
    auto format = quoted_then_bar(line.substr(kFormat.size()));
    if (!format) return LineAnswer::none;
    const std::string& id = format->first;
    // The format id joins its streams with plus signs, so "137+140" gives 2 parts and "18" gives
    // 1.
    p.parts = 1 + static_cast<std::uint64_t>(std::count(id.begin(), id.end(), '+'));
    p.finished_parts = 0;
    p.finished_bytes = 0;
    p.expected_total = to_bytes(json_number(format->second).value_or(0));
    // Once a transfer or a later step has shown, a further format line resets the counts but does
    // not put the stage back to connecting.
    if (p.status != RunStatus::none) return LineAnswer::none;
    p.stage = "Connecting\u2026";
    return LineAnswer::update;
  }
  if (line.starts_with(kReadout)) return readout_line(p, job, line);
  if (line.starts_with(kDownload)) return download_line(p, job, line.substr(kDownload.size()));
  if (line.starts_with(kPost)) return post_line(p, job, line.substr(kPost.size()));
  if (line.starts_with(kFile)) {
    auto file = quoted(line.substr(kFile.size()));
    if (!file) return LineAnswer::none;
    p.file = std::move(*file);
    p.files.push_back(*p.file);
    return LineAnswer::none;
  }
  // Only the first such line sets the stage; once a stage or status exists, later ones are kept
  // with the unclaimed lines.
  if (p.status == RunStatus::none && p.stage.empty() && is_extraction_line(line)) {
    p.stage = "Reading the video\u2026";
    return LineAnswer::update;
  }
  other_line(p, line);
  return LineAnswer::none;
}

}  // namespace engine
