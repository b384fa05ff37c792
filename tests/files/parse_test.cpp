/*
 * Covers the text handling behind file links: pulling values out of HTML, decoding, reading
 * response headers, recognising hosts and extensions, and choosing cookies for a request. The
 * functions take text and return values, so page and header snippets stand in for real responses
 * and no network is used. Several results build on one another, as when a download address taken
 * from a page comes back unescaped. Most tests are tables that print the failing input, and many
 * rows exist for malformed input and its fallback.
 */
#include <gtest/gtest.h>

#include "files/files.h"
#include "files/parse.h"

namespace files {
namespace {

TEST(HtmlText, BetweenFindsFirstQuotedValueAsPlainText) {
  // The search is for the text name=" without a word boundary, so the end of data-name matches
  // first.
  EXPECT_EQ(html_between(R"(<a data-name="x" name="y">)", "name"), "x");
  EXPECT_EQ(html_between(R"(<input name="confirm" value="t">)", "value"), "t");
  EXPECT_EQ(html_between(R"(<input name='single'>)", "name"), std::nullopt);
  EXPECT_EQ(html_between(R"(<input name="open)", "name"), std::nullopt);
  // An empty value is still a value; nullopt is kept for an attribute that is absent or never
  // closed.
  EXPECT_EQ(html_between(R"(<input name="">)", "name"), "");
}

TEST(HtmlText, UnescapeWorksStepByStepInItsOrder) {
  EXPECT_EQ(html_unescape("a&amp;b=c&amp;d"), "a&b=c&d");
  EXPECT_EQ(html_unescape("&quot;&#39;&lt;&gt;"), "\"'<>");
  // Each replacement sees the output of the one before.
  EXPECT_EQ(html_unescape("&amp;lt;"), "<");
  EXPECT_EQ(html_unescape("&lt;amp;"), "<amp;");
}

// A plus becomes a space, but an encoded %2B stays a plus, so both must be handled in a single
// pass. Broken escapes are kept as written, and bytes that are not valid UTF-8 turn into U+FFFD.
TEST(HtmlText, PercentDecode) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"%41%4a%4A", "AJJ"},
      {"100%", "100%"},
      {"%zz%4", "%zz%4"},
      {"a+b%20c", "a b c"},
      {"%2B", "+"},
      {"%E2%82%AC.txt", "\u20AC.txt"},
      {"bad%FF.bin", "bad\uFFFD.bin"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(Base64, OnlyCanonicalStandardTextDecodes) {
  EXPECT_EQ(base64_decode("aHR0cHM6Ly9h"), "https://a");
  EXPECT_EQ(base64_decode("QQ=="), "A");
  EXPECT_EQ(base64_decode("QUI="), "AB");
  EXPECT_EQ(base64_decode(""), "");
  // Missing or misplaced padding, the URL-safe alphabet and line breaks are all refused. So are
  // nonzero leftover bits: R is 17, binary 010001, and its low four bits would be lost in QR==,
  // whereas Q is 16 and leaves zeros.
  for (std::string_view bad : {"QQ", "QR==", "QUJ=", "Q===", "QQ=A", "a-_b", "aGk\n"}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
}

TEST(MediafirePage, ScrambledAddressComesFirst) {
  // "https://download9.mediafire.com/a/b.zip" in Base64.
  std::string page = R"(<a href="https://download1.mediafire.com/other.zip">x</a>
      <a id="downloadButton" data-scrambled-url=" aHR0cHM6Ly9kb3dubG9hZDkubWVkaWFmaXJlLmNvbS9hL2Iuemlw ">)";
  // The plain link stands earlier in the page, yet the scrambled one wins; the spaces around its
  // value are trimmed before decoding.
  EXPECT_EQ(mediafire_candidate(page, "mediafire.com"), "https://download9.mediafire.com/a/b.zip");
}

TEST(MediafirePage, ButtonIsTheFallback) {
  struct Case {
    std::string page;
    std::optional<std::string> want;
  } cases[] = {
      // Scrambled text that is not Base64, or not an address: the button wins.
      {R"(data-scrambled-url="%%%" href="https://download2.mediafire.com/x?a=1&amp;b=2")",
       "https://download2.mediafire.com/x?a=1&b=2"},
      {R"(data-scrambled-url="ZnRwOi8veA==" href="https://download2.mediafire.com/y")",
       "https://download2.mediafire.com/y"},
      // A download host of another site is passed over.
      {R"(href="https://download.example.com/f" href="https://download3.mediafire.com/f")",
       "https://download3.mediafire.com/f"},
      // An address without its closing quote ends the search.
      {R"(href="https://download.example.com/f" href="https://download3.mediafire.com/f)",
       std::nullopt},
      {R"(<a href="https://www.mediafire.com/file/x">)", std::nullopt},
  };
  // The last row shows that a www address is not taken for a download host, even on the right
  // site.
  for (const auto& c : cases)
    EXPECT_EQ(mediafire_candidate(c.page, "mediafire.com"), c.want);
}

TEST(MediafirePage, GoneMarkers) {
  EXPECT_TRUE(mediafire_gone(R"(<a href="/error.php?errno=320">)"));
  EXPECT_TRUE(mediafire_gone("<h1>Invalid or Deleted File.</h1>"));
  EXPECT_FALSE(mediafire_gone("<h1>Welcome</h1>"));
}

TEST(DriveConfirmation, FormFromMarkerToClose) {
  std::string page = R"(<form action="ignored" method="get"></form>
<form id="download-form" action="https://drive.usercontent.google.com/download?x=1&amp;y=2" method="get">
<input type="hidden" name="id" value="abc">
<input type="hidden" name="confirm" value="t&amp;u">
<input type="submit" value="Download anyway">
<input type="hidden" name="uuid" value="7"></form>
<input type="hidden" name="after" value="no">)";
  // Reading starts at the form with the download-form id and stops at its closing tag, so the
  // earlier form's action and the later input stay out. The submit button has no name and is
  // skipped, and entities in the action and the values are unescaped.
  auto form = drive_form(page);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->action, "https://drive.usercontent.google.com/download?x=1&y=2");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(form->inputs, (Pairs{{"id", "abc"}, {"confirm", "t&u"}, {"uuid", "7"}}));

  auto bare = drive_form(R"(<form id="download-form"><input name="id" value="q">)");
  ASSERT_TRUE(bare);
  // A missing action and an empty one are told apart, nullopt against an empty string. This form
  // also has no closing tag, and its input is still read.
  EXPECT_EQ(bare->action, std::nullopt);
  auto empty = drive_form(R"(<form id="download-form" action="">)");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->action, "");
  EXPECT_EQ(bare->inputs.size(), 1u);
  // The marker must use double quotes.
  EXPECT_FALSE(drive_form("<form id='download-form'>"));
}

TEST(ProbeHeaders, VisibleAsciiAndMime) {
  EXPECT_EQ(visible_ascii("attachment;\tfilename=\"a b.zip\""),
            "attachment;\tfilename=\"a b.zip\"");
  // One byte outside printable ASCII, tab excepted, empties the whole value; it is not merely
  // removed.
  EXPECT_EQ(visible_ascii("caf\xC3\xA9.zip"), "");
  EXPECT_EQ(visible_ascii("a\x7F"), "");
  EXPECT_EQ(mime_of(" Text/HTML ; charset=utf-8"), "text/html");
  EXPECT_EQ(mime_of("application/zip"), "application/zip");
  EXPECT_EQ(mime_of(""), "");
}

// An HTML type counts as a page unless the disposition says attachment, in either case, or carries
// a lower-case filename parameter.
TEST(ProbeHeaders, WebPageTest) {
  struct Case {
    std::string_view disposition, mime;
    bool page;
  } cases[] = {
      {"", "text/html", true},
      {"", "application/xhtml+xml", true},
      {"inline", "text/html", true},
      {"ATTACHMENT", "text/html", false},
      {"inline; filename=a.html", "text/html", false},
      {"inline; FILENAME=a.html", "text/html", true},
      {"", "text/plain", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_web_page(c.disposition, c.mime), c.page) << c.disposition << " " << c.mime;
  }
}

// One leading plus is allowed, then digits only. Anything else reads as 0, so 0 cannot be told
// from an unknown size. The largest 64-bit value, 18446744073709551615, is kept; one more
// overflows and gives 0, not the maximum.
TEST(ProbeHeaders, Sizes) {
  struct Case {
    std::string_view text;
    std::uint64_t size;
  } lengths[] = {
      {"1234", 1234},
      {"+7", 7},
      {"0", 0},
      {"", 0},
      {"+", 0},
      {"-5", 0},
      {"12a", 0},
      {"1 2", 0},
      {"++1", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 0},
  };
  for (const auto& c : lengths)
    EXPECT_EQ(parse_length(c.text), c.size) << c.text;

  // Only the part after the slash matters; a star there means the total is unknown and gives 0.
  EXPECT_EQ(range_total("bytes 0-0/5000"), 5000u);
  EXPECT_EQ(range_total("bytes 0-0/ 42 "), 42u);
  EXPECT_EQ(range_total("bytes 0-0/*"), 0u);
  EXPECT_EQ(range_total(""), 0u);
}

TEST(ProbeHeaders, DispositionNames) {
  struct Case {
    std::string_view value;
    std::optional<std::string> name;
  } cases[] = {
      {R"(attachment; filename="plain.zip"; filename*=UTF-8''na%C3%AFve%20file.zip)",
       "na\u00EFve file.zip"},
      {R"(attachment; FILENAME*="utf-8'en'r%C3%A9sum%C3%A9.pdf")", "r\u00E9sum\u00E9.pdf"},
      {"attachment; filename*=noapostrophe.txt", "noapostrophe.txt"},
      // An extended value that decodes to nothing lets the plain one count.
      {R"(attachment; filename*=UTF-8''; filename=" spaced.txt ")", " spaced.txt "},
      {"attachment; FILENAME=UPPER.TXT", "UPPER.TXT"},
      {"attachment; filename=a+b.txt", "a+b.txt"},
      {"attachment; FileName=mixed.txt", std::nullopt},
      {R"(attachment; filename="")", std::nullopt},
      {"inline", std::nullopt},
  };
  // The extended parameter beats the plain one even when it comes second, and its charset and
  // language prefix up to the second apostrophe is cut off before percent-decoding. The plain name
  // is not decoded, which is why a+b.txt keeps its plus. An empty name gives nullopt.
  for (const auto& c : cases)
    EXPECT_EQ(disposition_name(c.value), c.name) << c.value;
}

TEST(Tables, ExtensionsAndContentTypes) {
  for (std::string_view ext : {"zip", "appimage", "woff2", "torrent", "3gp", "ts", "azw3"}) {
    EXPECT_TRUE(is_known_extension(ext)) << ext;
  }
  // The lookup is case-sensitive, so callers must pass the extension in lower case and without its
  // dot.
  for (std::string_view ext : {"html", "php", "ZIP", "", "mp"}) {
    EXPECT_FALSE(is_known_extension(ext)) << ext;
  }
  EXPECT_EQ(extension_for_mime("application/x-zip-compressed"), "zip");
  EXPECT_EQ(extension_for_mime("application/x-msdos-program"), "exe");
  EXPECT_EQ(extension_for_mime(
                "application/vnd.openxmlformats-officedocument.presentationml.presentation"),
            "pptx");
  EXPECT_EQ(extension_for_mime("image/jpeg"), "jpg");
  // A type that has no entry in the table gives an empty string.
  EXPECT_EQ(extension_for_mime("video/webm"), "");
}

TEST(Links, HostWithoutWww) {
  EXPECT_EQ(host_without_www("https://www.www.MediaFire.com/file/x"), "mediafire.com");
  EXPECT_EQ(host_without_www("  http://Example.org:8080/a  "), "example.org");
  EXPECT_EQ(host_without_www("https://wwwx.example.org/"), "wwwx.example.org");
  EXPECT_EQ(host_without_www("not a link"), "");
  EXPECT_EQ(host_without_www("mailto:a@b.c"), "");
}

TEST(Links, FileHostTest) {
  struct Case {
    std::string_view link;
    bool host;
  } cases[] = {
      {"https://www.mediafire.com/file/abc/x.zip/file", true},
      {"https://download1234.mediafire.com/abc/x.zip", true},
      {"https://www.dropbox.com/s/abc/x.zip?dl=0", true},
      {"https://dl.dropbox.com/s/abc/x.zip", true},
      {"https://drive.google.com/file/d/abc/view", true},
      {"https://drive.usercontent.google.com/download?id=abc", true},
      {"https://pixeldrain.com/u/abc", true},
      {"https://docs.google.com/uc?id=abc", true},
      {"https://docs.google.com/document/d/abc", false},
      {"https://sub.pixeldrain.com/u/abc", false},
      {"https://mediafire.com.example.org/x", false},
      {"https://example.org/x.zip", false},
      {"nonsense", false},
  };
  // Mediafire is matched with its subdomains, but pixeldrain only as the exact host, and
  // docs.google.com counts only for the uc path. The name must end the host, so
  // mediafire.com.example.org fails.
  for (const auto& c : cases)
    EXPECT_EQ(is_file_host_link(c.link), c.host) << c.link;
}

TEST(Links, FileExtensionTest) {
  struct Case {
    std::string_view link;
    bool ext;
  } cases[] = {
      {"https://example.org/a/setup.EXE", true},
      {"https://example.org/a/archive.tar.gz?x=1#y", true},
      {"https://example.org/a/page.html", false},
      {"https://example.org/a.zip/", false},
      {"https://example.org/", false},
      {"https://example.org/noext", false},
      {"mailto:a@b.zip", false},
      {"nonsense.zip", false},
  };
  // The extension comes from the last path segment, in any case and without query or fragment. A
  // trailing slash leaves that segment empty, so a.zip/ has none.
  for (const auto& c : cases)
    EXPECT_EQ(has_file_extension(c.link), c.ext) << c.link;
}

TEST(Links, PixeldrainApiAddress) {
  EXPECT_EQ(pixeldrain_api_url("AbC12"), "https://pixeldrain.com/api/file/AbC12?download");
  // Replacing the service address lets the same code talk to a local server; the default one is
  // used when no Services is passed.
  Services local;
  local.pixeldrain = "http://127.0.0.1:8080";
  EXPECT_EQ(pixeldrain_api_url("x", local), "http://127.0.0.1:8080/api/file/x?download");
}

TEST(Cookies, HeaderForOneRequest) {
  // The clock is in milliseconds while the cookie file counts seconds. This is second
  // 1,700,000,000, so an expiry of 1600000000 has passed and 1800000000 has not; 0 marks a session
  // cookie, which is kept.
  constexpr std::int64_t kNow = 1'700'000'000'000;
  const std::string text =
      "# Netscape HTTP Cookie File\n"
      ".example.org\tTRUE\t/\tFALSE\t0\tdomain\t1\n"
      "example.org\tFALSE\t/\tFALSE\t0\thostonly\t2\r\n"
      "#HttpOnly_.example.org\tTRUE\t/\tFALSE\t0\thttponly\t3\n"
      ".example.org\tTRUE\t/\tTRUE\t0\tsecure\t4\n"
      ".example.org\tTRUE\t/files\tFALSE\t0\tfiles\t5\n"
      ".example.org\tTRUE\t/\tFALSE\t1600000000\texpired\t6\n"
      ".example.org\tTRUE\t/\tFALSE\t1800000000\tlater\t7\n"
      "www.example.org\tFALSE\t/\tFALSE\t0\twww\t8\n"
      ".EXAMPLE.ORG\tTRUE\t/\tFALSE\t0\tupper\t9\n"
      "   \n"
      "# .example.org\tTRUE\t/\tFALSE\t0\tcomment\tx\n"
      ".example.org\tTRUE\t/\tFALSE\t0\tshort\n"
      ".example.org\tTRUE\t/\tFALSE\t0\tinjected\ta\rb\n"
      "other.org\tTRUE\t/\tFALSE\t0\tother\t10\n"
      "notexample.org\tTRUE\t/\tFALSE\t0\tsuffix\t11\n";
  // Each row isolates a rule. FALSE in the second column ties a cookie to that exact host; TRUE
  // includes subdomains, split at a dot, so xexample.org gets nothing. Secure cookies need https.
  // The path /files covers /files/a.zip but not /filesystem. A #HttpOnly_ prefix is no comment,
  // and a CRLF ending is accepted, but a line with too few fields or a carriage return inside the
  // value is dropped. Matches keep their file order.
  struct Case {
    std::string_view url, header;
  } cases[] = {
      {"http://example.org/", "domain=1; hostonly=2; httponly=3; later=7; upper=9"},
      {"https://example.org/files/a.zip",
       "domain=1; hostonly=2; httponly=3; secure=4; files=5; later=7; upper=9"},
      {"https://example.org/filesystem",
       "domain=1; hostonly=2; httponly=3; secure=4; later=7; upper=9"},
      {"http://cdn.example.org/files", "domain=1; httponly=3; files=5; later=7; upper=9"},
      {"http://www.example.org/", "domain=1; httponly=3; later=7; www=8; upper=9"},
      {"http://other.org/", "other=10"},
      {"http://xexample.org/", ""},
      {"not a link", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cookie_header(text, c.url, kNow), c.header) << c.url;
}

}  // namespace
}  // namespace files
