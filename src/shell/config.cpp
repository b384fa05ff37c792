/*
 * Turns build-time values into the application's configuration and assembles the page's content
 * security policy. app_config passes the build constants to build_app_config, which refuses a
 * version that parse_semver cannot read and otherwise fills in the window title, frame hosts and
 * update endpoint. The policy text is put together separately from the origins, hosts and script
 * hashes the caller supplies.
 */
#include "shell/config.h"

#include <charconv>

#include "build_config.h"

namespace shell {

namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers, none empty; numeric pre-release identifiers
// carry no leading zero.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    // Without a further dot the rest of the text is the last identifier. "rc.1" passes, while
    // "rc..1" and "rc." fail on an empty one.
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) return false;
    for (char c : id)
      if (!is_ident_char(c)) return false;
    // "rc.01" is refused before a release, but build metadata is checked without this rule, so
    // "+001" is fine.
    if (numeric_rule && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// "0" is a number, "01" is not, and a value beyond 64 bits is refused rather than wrapped.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

util::Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // Build metadata is cut off first because it may itself contain a dash: in "1.2.3+a-b" the dash
  // does not start a pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build, false))
      return util::Err("Invalid version: " + std::string(text));
    core = core.substr(0, plus);
  }
  // The pre-release goes next, as its dots would otherwise be taken for those between the numbers
  // in "1.0.0-rc.1".
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return util::Err("Invalid version: " + std::string(text));
    core = core.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.');
    std::string_view field = i < 2 ? core.substr(0, dot) : core;
    if ((i < 2 && dot == std::string_view::npos) || !parse_number(field, *parts[i]))
      return util::Err("Invalid version: " + std::string(text));
    if (i < 2) core = core.substr(dot + 1);
  }
  return v;
}

const std::vector<std::string>& default_frame_sources() {
  static const std::vector<std::string> hosts = {
      "https://www.youtube-nocookie.com", "https://www.youtube.com",  "https://www.dailymotion.com",
      "https://geo.dailymotion.com",      "https://w.soundcloud.com",
  };
  return hosts;
}

// Takes its values as arguments instead of reading the build constants, so it can be run with
// others. The version is kept both as given and parsed.
util::Result<AppConfig> build_app_config(std::string_view version, std::string_view app_id,
                                         std::string_view update_server,
                                         std::string_view updater_pubkey) {
  auto parsed = parse_semver(version);
  if (!parsed) return util::Err(parsed.error());
  AppConfig c;
  c.product_name = build::kProductName;
  c.version = std::string(version);
  c.package_version = std::move(parsed.value());
  c.identifier = std::string(app_id);
  c.package_name = "zorv-video-downloader";
  c.window.title = c.product_name;
  c.frame_sources = default_frame_sources();
  // Trailing slashes are dropped so that joining the path below gives exactly one, with or without
  // a slash in the setting.
  std::string base(update_server);
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  c.updater.endpoints = {base + "/update/latest-linux.json"};
  c.updater.pubkey = std::string(updater_pubkey);
  return c;
}

util::Result<AppConfig> app_config() {
  return build_app_config(build::kVersion, build::kAppId, build::kUpdateServer,
                          build::kUpdaterPubkey);
}

// The order of the directives does not matter to the browser, but each name must appear once,
// since repeats are ignored.
std::string content_security_policy(const PolicyInputs& in) {
  std::string out;
  auto directive = [&](std::string_view name, std::initializer_list<std::string_view> sources,
                       const std::vector<std::string>& more = {}) {
    if (!out.empty()) out += "; ";
    out += name;
    for (auto s : sources) {
      // An origin that is not set is passed as an empty string and leaves no trace in the list.
      if (s.empty()) continue;
      out += ' ';
      out += s;
    }
    for (const auto& s : more) {
      out += ' ';
      out += s;
    }
  };
  // Applies to the kinds of fetch that have no directive of their own below.
  directive("default-src", {"'self'"});
  directive("img-src", {"'self'", "https:", "http:", "data:", "blob:", "asset:", in.asset_origin});
  directive("media-src", {"'self'", "asset:", in.asset_origin, "blob:"});
  // With no hosts given this is a bare "frame-src", which allows no frames at all.
  directive("frame-src", {}, in.frame_sources);
  directive("style-src", {"'self'", "'unsafe-inline'"});
  directive("font-src", {"'self'", "data:"});
  // Inline scripts are not allowed in general, so each one in a document needs its hash in this
  // list or it will not run. Inline styles, above, are allowed.
  directive("script-src", {"'self'"}, in.script_hashes);
  directive("connect-src", {"'self'", "ipc:", in.bridge_origin});
  return out;
}

}  // namespace shell
