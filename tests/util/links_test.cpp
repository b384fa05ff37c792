#include "util/links.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace {

struct LinkCase {
  std::string text;
  bool expected;
};

TEST(Links, IsHttpUrl) {
  const LinkCase cases[] = {
      {"https://example.com/video", true},
      {"  https://example.com/a  ", true},
      // U+00A0 and U+3000 are Unicode white space but not URL-standard space.
      {"\xC2\xA0https://example.com/\xE3\x80\x80", true},
      {"HTTP://EXAMPLE.COM", true},
      {"Https://example.com", true},
      {"http:example.com", true},
      {"ftp://example.com/file", false},
      {"/home/user/file.mp4", false},
      {"C:\\video.mp4", false},
      {"about:blank", false},
      {"", false},
      {"   ", false},
      {"http://", false},
      {"https://exa mple.com", false},
      {"rozivi://add?url=https://x.y/", false},
      {"file:///etc/passwd", false},
      {"example.com/watch", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::is_http_url(c.text), c.expected) << c.text;
  }
}

TEST(Links, IsYoutube) {
  const LinkCase cases[] = {
      {"https://youtube.com/watch?v=x", true},
      {"https://www.youtube.com/watch?v=x", true},
      {"https://m.youtube.com/watch?v=x", true},
      {"https://music.youtube.com/watch?v=x", true},
      {"https://youtu.be/x", true},
      {"HTTPS://WWW.YOUTUBE.COM/watch", true},
      {"http://YouTu.Be/x", true},
      {"ftp://youtube.com/", true},
      {"ws://www.youtube.com/", true},
      {"  https://youtube.com/  ", true},  // the URL parser's own stripping
      {"https://notyoutube.com/", false},
      {"https://youtube.com.evil.net/", false},
      {"https://youtube.co/", false},
      {"https://www.youtu.be.example/", false},
      {"youtube.com/watch?v=x", false},
      {"mailto:a@youtube.com", false},
      {"", false},
      // Unicode white space is not stripped here, so this does not parse.
      {"\xC2\xA0https://youtube.com/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::is_youtube(c.text), c.expected) << c.text;
  }
}

// The one test of what a magnet link is, for adding, loading and running a
// torrent alike: "magnet:?" first (any case, around white space trimmed),
// and what goes on is the URL parser's href.
TEST(Links, MagnetHref) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"magnet:?xt=urn:btih:abc", "magnet:?xt=urn:btih:abc"},
      {"MAGNET:?xt=urn:btih:abc", "magnet:?xt=urn:btih:abc"},
      {"  magnet:?xt=urn:btih:abc\n", "magnet:?xt=urn:btih:abc"},
      {"magnet:?xt=urn:btih:abc&dn=a b", "magnet:?xt=urn:btih:abc&dn=a%20b"},
      {std::string("magnet:?dn=a\x01") + "b", "magnet:?dn=a%01b"},
      {"magnet:xt=urn:btih:abc", std::nullopt},
      {"magnet:", std::nullopt},
      {"magnet://host/?xt=1", std::nullopt},
      {"javascript:?x", std::nullopt},
      {"https://a.example/x.torrent", std::nullopt},
  };
  for (const auto& [text, href] : cases) {
    EXPECT_EQ(util::magnet_href(text), href) << text;
    // Every magnet link is a link; a web address stays one.
    if (href) {
      EXPECT_EQ(util::link_href(text), href) << text;
    }
  }
  EXPECT_EQ(util::link_href("https://a.example/x.torrent"), "https://a.example/x.torrent");
  EXPECT_EQ(util::link_href("magnet:xt=urn:btih:abc"), std::nullopt);
}

}  // namespace
