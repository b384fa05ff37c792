#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

// The compiled-in description of the application: identity, the one window,
// the page's security policy and the updater section. Built once at start
// and read-only afterwards.
namespace shell {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release identifiers, dot-separated; empty when none
  std::string build;  // build metadata; empty when none
};

// Semantic version 2.0.0 text ("1.0.18", "2.0.0-rc.1+abc").
util::Result<SemVer> parse_semver(std::string_view text);

struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  int width = 1140;
  int height = 760;
  int min_width = 880;
  int min_height = 600;
  bool center = true;
  bool visible = false;
  bool resizable = true;
  bool decorations = true;
  // The shell leaves drops to the page's own drag-and-drop handling.
  bool drag_drop_enabled = false;
  Rgba background{11, 13, 18, 255};
  bool developer_tools = false;
  bool zoom_hotkeys = false;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // exactly one https address
  std::string pubkey;                  // base64 of a minisign public-key file
  std::string windows_install_mode = "quiet";
};

struct AppConfig {
  std::string product_name;
  std::string version;
  SemVer package_version;
  std::string identifier;  // the app id (reverse domain + "kqz")
  std::string package_name;
  WindowConfig window;
  // Origins the page may show in frames (the embedded players).
  std::vector<std::string> frame_sources;
  UpdaterConfig updater;
};

// The hosts of the embedded players, scheme and host only.
const std::vector<std::string>& default_frame_sources();

// Builds the configuration from the build settings; fails when the version
// text is not a semantic version.
util::Result<AppConfig> build_app_config(std::string_view version, std::string_view app_id,
                                         std::string_view update_server,
                                         std::string_view updater_pubkey);

// The same from this build's own settings.
util::Result<AppConfig> app_config();

struct PolicyInputs {
  // Origin ("http://127.0.0.1:PORT") of the loopback listener that plays
  // local files; empty when it is not running.
  std::string asset_origin;
  // Origin of an http command bridge; empty when commands go another way.
  std::string bridge_origin;
  std::vector<std::string> frame_sources;
  // Script sources added after 'self' (the page script's hash).
  std::vector<std::string> script_hashes;
};

// The content security policy of the page document: eight directives in a
// fixed order, "; " between directives, one blank between sources.
std::string content_security_policy(const PolicyInputs& in);

}  // namespace shell
