// settings.json: the reader agrees with a reading of the same text through
// the generic strict reader (an object of known keys, unknown ones skipped,
// or an array of values in key order; counts are whole unsigned numbers),
// accepted settings write back to a file that reads to the same settings,
// and `sanitize` leaves every constrained field in its allowed set and
// changes nothing the second time.
#include <limits>
#include <optional>
#include <set>

#include "check.h"
#include "settings/settings.h"
#include "util/json.h"

namespace {

using util::json::Value;

// Each overload accepts only its own JSON type and converts nothing; on false, `out` keeps the
// value it had. The type of the settings field picks the overload when `model` calls `take` from
// its generic lambdas.
bool take(const Value& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
bool take(const Value& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}
// The range test runs on the 64-bit value before the cast, so 4294967295 is taken and 4294967296
// is refused instead of wrapping to 0.
bool take(const Value& v, std::uint32_t& out) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return false;
  out = static_cast<std::uint32_t>(v.get<std::uint64_t>());
  return true;
}

// The order of these calls is part of the format: in the array form a value's position is its
// field's place here, so element 0 is `downloadDir` and element 1 is `maxConcurrent`. A new
// setting has to be added at the same position the reader uses, or the two readings part. `f` must
// be generic, as the fields differ in type.
template <class F>
void fields(settings::Settings& s, F&& f) {
  f("downloadDir", s.downloadDir);
  f("maxConcurrent", s.maxConcurrent);
  f("defaultQuality", s.defaultQuality);
  f("defaultKind", s.defaultKind);
  f("videoFormat", s.videoFormat);
  f("audioFormat", s.audioFormat);
  f("preferH264", s.preferH264);
  f("turbo", s.turbo);
  f("connections", s.connections);
  f("embedSubs", s.embedSubs);
  f("subLangs", s.subLangs);
  f("cookiesBrowser", s.cookiesBrowser);
  f("closeToTray", s.closeToTray);
  f("watchClipboard", s.watchClipboard);
  f("quickAdd", s.quickAdd);
  f("speedLimitKb", s.speedLimitKb);
  f("autostartInitialized", s.autostartInitialized);
  f("extPrompted", s.extPrompted);
  f("lastVersion", s.lastVersion);
  f("autoFolders", s.autoFolders);
  f("scheduleTime", s.scheduleTime);
  f("afterDone", s.afterDone);
}

// Nullopt means the reader has to refuse the document too. A key that is absent leaves its field
// at the default of `Settings`, and an unknown key is skipped because only the listed keys are
// looked up.
std::optional<settings::Settings> model(const Value& doc) {
  settings::Settings s;
  bool ok = true;
  if (doc.is_object()) {
    fields(s, [&](const char* key, auto& field) {
      auto it = doc.find(key);
      // Once one field has failed, `ok` is not assigned again, so a good value later on cannot
      // hide the failure.
      if (ok && it != doc.end()) ok = take(*it, field);
    });
  } else if (doc.is_array()) {
    std::size_t i = 0;
    // The first pass only counts the fields, 22 at present. An array of 23 values is refused,
    // while one of 2 sets the first two fields and leaves the others at their defaults.
    fields(s, [&](const char*, auto&) { ++i; });
    if (doc.size() > i) return std::nullopt;
    i = 0;
    fields(s, [&](const char*, auto& field) {
      if (ok && i < doc.size()) ok = take(doc[i], field);
      ++i;
    });
  } else {
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  return s;
}

bool one_of(const std::string& v, std::initializer_list<const char*> allowed) {
  for (auto a : allowed)
    if (v == a) return true;
  return false;
}

void check_sanitized(const settings::Settings& s) {
  KQZ_FUZZ_CHECK(s.maxConcurrent >= 1 && s.maxConcurrent <= 8);
  KQZ_FUZZ_CHECK(s.connections == 4 || s.connections == 8 || s.connections == 16);
  KQZ_FUZZ_CHECK(one_of(s.defaultQuality, {"best", "2160", "1440", "1080", "720", "480", "360"}));
  KQZ_FUZZ_CHECK(one_of(s.defaultKind, {"video", "audio"}));
  KQZ_FUZZ_CHECK(one_of(s.videoFormat, {"mp4", "mkv"}));
  KQZ_FUZZ_CHECK(one_of(s.audioFormat, {"mp3", "m4a", "best"}));
  KQZ_FUZZ_CHECK(one_of(s.cookiesBrowser,
                        {"", "firefox", "edge", "chrome", "brave", "opera", "vivaldi", "safari"}));
  KQZ_FUZZ_CHECK(one_of(s.afterDone, {"", "sleep", "shutdown", "close"}));
  const auto& t = s.scheduleTime;
  // The length is checked first because the lines below index up to `t[4]`.
  KQZ_FUZZ_CHECK(t.size() == 5 && t[2] == ':');
  auto part = [](char a, char b) {
    // A plus sign is allowed as the first character of either part and counts as zero, so "+9:05"
    // reads as 9 and 5.
    if (a == '+') a = '0';
    KQZ_FUZZ_CHECK(a >= '0' && a <= '9' && b >= '0' && b <= '9');
    return (a - '0') * 10 + (b - '0');
  };
  KQZ_FUZZ_CHECK(part(t[0], t[1]) <= 23 && part(t[3], t[4]) <= 59);
  KQZ_FUZZ_CHECK(!s.subLangs.empty() && s.subLangs.size() <= 80);
  for (char c : s.subLangs)
    KQZ_FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '*' || c == ',' || c == '-' || c == '.' || c == '_');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz_text(data, size);
  auto s = settings::read_settings(input);
  if (auto doc = util::json::parse(input)) {
    auto expected = model(*doc);
    // Agreement is required both ways: the reader may neither refuse what the model accepts nor
    // accept what it refuses.
    KQZ_FUZZ_CHECK(s.ok() == expected.has_value());
    if (expected) KQZ_FUZZ_CHECK(*s == *expected);
  } else {
    KQZ_FUZZ_CHECK(!s.ok());
  }
  if (!s) return 0;
  auto text = settings::to_pretty(*s);
  auto again = settings::read_settings(std::string_view(text));
  KQZ_FUZZ_CHECK(again.ok());
  KQZ_FUZZ_CHECK(*again == *s);
  KQZ_FUZZ_CHECK(settings::to_pretty(*again) == text);
  // The temporary string lives until the end of this statement, so the view stays valid while it
  // is read.
  auto compact = settings::read_settings(std::string_view(settings::to_compact(*s)));
  KQZ_FUZZ_CHECK(compact.ok());
  KQZ_FUZZ_CHECK(settings::to_pretty(*compact) == text);

  // `sanitize` changes its argument in place, so it works on a copy and `*s` keeps the values as
  // read for the last comparison.
  settings::Settings clean = *s;
  settings::Settings::sanitize(clean);
  check_sanitized(clean);
  settings::Settings twice = clean;
  settings::Settings::sanitize(twice);
  KQZ_FUZZ_CHECK(twice == clean);
  // What was already allowed is kept.
  if (s->maxConcurrent >= 1 && s->maxConcurrent <= 8)
    KQZ_FUZZ_CHECK(clean.maxConcurrent == s->maxConcurrent);
  return 0;
}
