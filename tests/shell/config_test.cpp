/*
 * Pins down the version parser, the application's fixed settings and the exact text of the content
 * security policy. The settings are compared value by value, so a deliberate change to the window,
 * the names or the update address has to be made here as well.
 */
#include "shell/config.h"

#include <gtest/gtest.h>

#include "build_config.h"

namespace {

TEST(SemVer, ParsesAndRejects) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t major, minor, patch;
    const char* pre;
  };
  // Exactly three numbers are needed, without leading zeros. A pre-release part must not be empty,
  // and its numeric pieces follow the same zero rule, which rejects "1.0.0-01". Build data after
  // the plus sign is accepted but stays out of pre, so "rc.1+build.7" leaves "rc.1".
  const Case cases[] = {
      {"1.0.18", true, 1, 0, 18, ""},   {"2.10.3-rc.1+build.7", true, 2, 10, 3, "rc.1"},
      {"0.0.0", true, 0, 0, 0, ""},     {"1.0", false, 0, 0, 0, ""},
      {"1.0.18.4", false, 0, 0, 0, ""}, {"01.0.0", false, 0, 0, 0, ""},
      {"1.0.0-", false, 0, 0, 0, ""},   {"1.0.0-01", false, 0, 0, 0, ""},
      {"1.0.x", false, 0, 0, 0, ""},    {"", false, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto v = shell::parse_semver(c.text);
    // Has to stop on a mismatch, because the lines below read the parsed value.
    ASSERT_EQ(v.ok(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre, c.pre) << c.text;
  }
}

TEST(AppConfig, WindowAndIdentity) {
  auto c = shell::app_config();
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->product_name, "ZORV Video Downloader");
  EXPECT_EQ(c->window.title, "ZORV Video Downloader");
  EXPECT_EQ(c->window.label, "main");
  EXPECT_EQ(c->window.url, "index.html");
  EXPECT_EQ(c->window.width, 1140);
  EXPECT_EQ(c->window.height, 760);
  EXPECT_EQ(c->window.min_width, 880);
  EXPECT_EQ(c->window.min_height, 600);
  EXPECT_TRUE(c->window.center);
  // The window is created hidden, so showing it is a separate step.
  EXPECT_FALSE(c->window.visible);
  EXPECT_FALSE(c->window.drag_drop_enabled);
  EXPECT_FALSE(c->window.developer_tools);
  EXPECT_EQ(c->window.background.red, 11);
  EXPECT_EQ(c->window.background.green, 13);
  EXPECT_EQ(c->window.background.blue, 18);
  EXPECT_EQ(c->window.background.alpha, 255);
  EXPECT_EQ(c->package_name, "zorv-video-downloader");
  EXPECT_EQ(c->identifier, build::kAppId);
  EXPECT_EQ(c->package_version.patch, 18u);
  ASSERT_EQ(c->updater.endpoints.size(), 1u);
  EXPECT_EQ(c->updater.endpoints[0],
            std::string(build::kUpdateServer) + "/update/latest-linux.json");
  EXPECT_EQ(c->updater.windows_install_mode, "quiet");
}

TEST(AppConfig, UnparsableVersionFails) {
  auto c = shell::build_app_config("1.0", "app.zorv.kqz", "https://example.invalid", "");
  ASSERT_FALSE(c.ok());
  // The message must quote the text that could not be parsed.
  EXPECT_NE(c.error().find("1.0"), std::string::npos);
}

// Compares the whole string, so the order of directives and of the sources within them counts. The
// asset origin belongs in img-src and media-src, and the script hash follows 'self' in script-src.
TEST(Policy, EightDirectivesInOrder) {
  shell::PolicyInputs in;
  in.asset_origin = "http://127.0.0.1:4242";
  in.frame_sources = shell::default_frame_sources();
  in.script_hashes = {"'sha256-abc='"};
  EXPECT_EQ(shell::content_security_policy(in),
            "default-src 'self'; "
            "img-src 'self' https: http: data: blob: asset: http://127.0.0.1:4242; "
            "media-src 'self' asset: http://127.0.0.1:4242 blob:; "
            "frame-src https://www.youtube-nocookie.com https://www.youtube.com "
            "https://www.dailymotion.com https://geo.dailymotion.com https://w.soundcloud.com; "
            "style-src 'self' 'unsafe-inline'; "
            "font-src 'self' data:; "
            "script-src 'self' 'sha256-abc='; "
            "connect-src 'self' ipc:");
}

TEST(Policy, BridgeOriginGoesToConnectSrcOnly) {
  shell::PolicyInputs in;
  in.bridge_origin = "http://127.0.0.1:5000";
  std::string p = shell::content_security_policy(in);
  EXPECT_NE(p.find("connect-src 'self' ipc: http://127.0.0.1:5000"), std::string::npos);
  // With no asset origin set, its place closes up and "asset:" is followed directly by "blob:".
  // The bridge origin does not appear here.
  EXPECT_NE(p.find("media-src 'self' asset: blob:"), std::string::npos);
  // A double space would mean that an unset source was still joined in.
  EXPECT_EQ(p.find("  "), std::string::npos);
}

}  // namespace
