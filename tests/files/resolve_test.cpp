#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>

#include "files/files.h"
#include "support/fixture_server.h"

namespace files {
namespace {

using testsupport::FixtureServer;
using testsupport::Route;

// libcurl wants its global setup done once before other use and matched by a cleanup. GoogleTest
// calls SetUp before the first test and TearDown after the last, so no test has to do it.
class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
  void TearDown() override { curl_global_cleanup(); }
};
// The initialiser runs during static initialisation, so the environment is registered before the
// tests start. GoogleTest takes ownership of the pointer; deleting it here would free it twice.
const auto* const kCurl = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

// Sets a size instead of a body and turns range support on, which is what makes the probe report a
// file as resumable. Tests that need a server without ranges switch it off again or build their
// own Route.
Route file_route(std::uint64_t size, std::string type = "application/octet-stream",
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  Route r;
  r.stream_size = size;
  r.ranges = true;
  r.content_type = std::move(type);
  r.headers = std::move(headers);
  return r;
}

// The charset parameter is there on purpose: a page has to be recognised by its media type even
// when parameters follow it.
Route page_route(std::string body) {
  Route r;
  r.body = std::move(body);
  r.content_type = "text/html; charset=utf-8";
  return r;
}

// The file of a successful resolve; fails the test otherwise.
RemoteFile file_of(const Resolved& r) {
  // EXPECT is used because ASSERT would need a function returning void. The test therefore goes on
  // after a failure, and the empty RemoteFile returned below keeps it from reading a value that is
  // not there.
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  if (!r.ok()) return {};
  EXPECT_TRUE(r.value().has_value()) << "answered with a web page";
  // A web page is a success without a value, so the fallback gives the caller empty fields to
  // compare instead of an invalid access.
  return r.value().value_or(RemoteFile{});
}

// Encodes with padding. Bits collect in acc and leave six at a time: the single byte "M" (0x4D)
// gives index 19, "T", and leaves two bits, which become index 16, "Q"; two "=" then fill the
// group, giving "TQ==".
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // acc is never cleared. Old bits are shifted out of the unsigned value harmlessly, because at
    // most the lowest 12 bits are still needed.
    acc = (acc << 8) | c;
    bits += 8;
    // At most 4 bits are left over from the byte before, so with 8 new ones this runs once or
    // twice per byte.
    while (bits >= 6)
      out += kAlphabet[(acc >> (bits -= 6)) & 63];
  }
  // The 2 or 4 remaining bits are moved to the top of a last six-bit group, with zeros below them.
  // Input whose length is a multiple of three leaves none.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  while (out.size() % 4 != 0)
    out += '=';
  return out;
}

// Counterpart of file_of: an unexpected success fails the test and yields an empty string, so
// error() is not called on a result that has no error.
std::string error_of(const Resolved& r) {
  EXPECT_FALSE(r.ok());
  return r.ok() ? std::string() : r.error();
}

// A single one-byte request has to supply every field: the name from the header, the size of the
// whole file and the proof that ranges work.
TEST(Probe, RangedAnswerGivesEverything) {
  FixtureServer server;
  server.route(
      "/d/archive",
      file_route(5000, "Application/ZIP; charset=binary",
                 {{"Content-Disposition", "attachment; filename*=UTF-8''caf%C3%A9%3A1.zip"}}));
  auto f = file_of(resolve_with(server.url("/d/archive"), "https://example.org/page", ""));
  EXPECT_EQ(f.url, server.url("/d/archive"));
  // The extended name decodes to "café:1.zip"; the colon, which Windows forbids in file names,
  // comes out as an underscore.
  EXPECT_EQ(f.name, "caf\u00E9_1.zip");
  EXPECT_EQ(f.size, 5000u);
  // The type is lower-cased and loses its charset parameter.
  EXPECT_EQ(f.mime, "application/zip");
  EXPECT_EQ(f.host, "127.0.0.1");
  EXPECT_EQ(f.referer, "https://example.org/page");
  EXPECT_TRUE(f.resumable);

  auto seen = server.requests_for("/d/archive");
  // No redirect took place, so the address needs no second check and one request is enough.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("Range"), "bytes=0-0");
  EXPECT_EQ(seen[0].header("Referer"), "https://example.org/page");
  EXPECT_EQ(seen[0].header("User-Agent"), "ZORV-Video-Downloader/1.0.18 (Windows; file download)");
  EXPECT_FALSE(seen[0].has_header("Cookie"));
}

// Without range support the server starts sending the whole body. The probe has to take what it
// needs from the headers and drop the connection.
TEST(Probe, ServerIgnoringRangeIsNotReadToTheEnd) {
  FixtureServer server;
  Route big;
  // The ull suffix matters: 8 << 30 overflows an int. The value also exceeds 32 bits, so a size
  // cut short on its way into the result would show up below.
  big.stream_size = 8ull << 30;  // would take far longer than the test to send
  big.chunk_delay = std::chrono::milliseconds(20);
  big.content_type = "video/mp4";
  server.route("/video/clip", big);
  auto start = std::chrono::steady_clock::now();
  auto f = file_of(resolve_with(server.url("/video/clip"), "not a link", ""));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(f.resumable);
  EXPECT_EQ(f.size, 8ull << 30);
  // The path ends in "clip" without an extension, so one is added from video/mp4.
  EXPECT_EQ(f.name, "clip.mp4");
  // The referrer is handed back as given even though it is not a web address; it is merely left
  // out of the request, as checked next.
  EXPECT_EQ(f.referer, "not a link");
  EXPECT_FALSE(server.requests_for("/video/clip")[0].has_header("Referer"));
}

// Error statuses carry their number into the message, while an empty file gets a message of its
// own.
TEST(Probe, Refusals) {
  FixtureServer server;
  server.answer("/forbidden", 403, "no");
  server.answer("/broken", 500, "oops");
  server.route("/empty", file_route(0));
  // A 416 answer to a request for the first byte means there is no first byte. It has to read as
  // an empty file and not as a refusal with HTTP 416.
  Route empty_with_body = file_route(0, "application/zip");
  empty_with_body.ranges = false;
  empty_with_body.status = 416;
  server.route("/odd416", empty_with_body);
  EXPECT_EQ(error_of(resolve_with(server.url("/forbidden"), "", "")),
            "The server refused the download (HTTP 403).");
  EXPECT_EQ(error_of(resolve_with(server.url("/broken"), "", "")),
            "The server refused the download (HTTP 500).");
  EXPECT_EQ(error_of(resolve_with(server.url("/missing"), "", "")),
            "The server refused the download (HTTP 404).");
  EXPECT_EQ(error_of(resolve_with(server.url("/empty"), "", "")),
            "The server says the file is empty.");
  EXPECT_EQ(error_of(resolve_with(server.url("/odd416"), "", "")),
            "The server says the file is empty.");

  // The inner scope stops the server again, which leaves a port number that was valid a moment ago
  // and on which nothing listens now.
  int closed_port = 0;
  {
    FixtureServer gone;
    closed_port = gone.port();
  }
  auto unreachable =
      error_of(resolve_with("http://127.0.0.1:" + std::to_string(closed_port) + "/f.zip", "", ""));
  // Only the start is compared, as the reason after it can differ between systems. The size check
  // below makes sure that some reason is given.
  EXPECT_TRUE(unreachable.starts_with("Could not reach the server: ")) << unreachable;
  EXPECT_GT(unreachable.size(), std::string("Could not reach the server: ").size());
}

TEST(Probe, RedirectLimit) {
  FixtureServer server;
  server.route("/file.bin", file_route(10));
  // Makes ten hops, from /r1 to /r2 up to /r10 to /r11. The eleventh is added after the loop and
  // uses a full address where these use bare paths.
  for (int i = 1; i < 11; ++i) {
    server.redirect("/r" + std::to_string(i), "/r" + std::to_string(i + 1));
  }
  server.redirect("/r11", server.url("/file.bin"));
  // From r2 it takes ten redirects to reach the file, from r1 eleven.
  auto f = file_of(resolve_with(server.url("/r2"), "", ""));
  EXPECT_EQ(f.name, "file.bin");
  EXPECT_EQ(f.url, server.url("/file.bin"));
  EXPECT_EQ(f.host, "127.0.0.1");
  auto error = error_of(resolve_with(server.url("/r1"), "", ""));
  EXPECT_TRUE(error.starts_with("Could not reach the server: ")) << error;
  // Both requests come from the chain that began at /r2. The one from /r1 stops before its
  // eleventh redirect is followed, so it adds nothing here.
  EXPECT_EQ(server.count("/file.bin"), 2u);  // the probe and its direct re-check
}

// HTML and XHTML answers count as pages, which is a success without a file. A Content-Disposition
// of attachment turns the same HTML into a file, whatever the case of that word.
TEST(Probe, WebPages) {
  FixtureServer server;
  server.route("/page", page_route("<html></html>"));
  Route xhtml = page_route("<html/>");
  xhtml.content_type = "application/xhtml+xml";
  server.route("/xhtml", xhtml);
  Route attachment = page_route("<html></html>");
  attachment.headers = {{"Content-Disposition", "Attachment; filename=\"saved.html\""}};
  server.route("/saved", attachment);

  for (auto path : {"/page", "/xhtml"}) {
    auto r = resolve_with(server.url(path), "", "");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r.value().has_value()) << path;
  }
  auto f = file_of(resolve_with(server.url("/saved"), "", ""));
  EXPECT_EQ(f.name, "saved.html");
  EXPECT_EQ(f.mime, "text/html");
}

// Covers where the name comes from when headers, path and media type disagree, and what happens to
// a size the server does not know.
TEST(Probe, NamesSizesAndExtensions) {
  FixtureServer server;
  // The "*" in Content-Range stands for an unknown total, which is reported as size 0 and not as
  // an error.
  auto star = [](const httplib::Request&, httplib::Response& res) {
    res.status = 206;
    res.set_header("Content-Range", "bytes 0-0/*");
    res.set_content("x", "application/pdf");
  };
  Route unknown_total;
  unknown_total.handler = star;
  server.route("/star/paper", unknown_total);
  server.route("/zips/", file_route(3, "application/zip"));
  server.route("/v/report.final", file_route(3, "application/pdf"));
  // Registered in decoded form, while the link in the table spells it %20 and %2B. The name has to
  // come out decoded as well, with the plus kept as a plus.
  server.route("/a b+c.txt", file_route(3, "text/plain"));
  // When both forms are present the extended one wins, even though it comes second.
  server.route("/both", file_route(3, "application/zip",
                                   {{"Content-Disposition",
                                     "attachment; filename=\"plain.zip\"; "
                                     "filename*=UTF-8''extended.zip"}}));
  // The parameter spelled FileName is not used as a name, so the last path part "get" serves and
  // gains ".zip" from the media type.
  server.route("/mixed/get", file_route(3, "application/zip",
                                        {{"Content-Disposition", "attachment; FileName=x.zip"}}));
  // A lone 0xE9 byte is not valid UTF-8. That name is dropped and the path is used, as in the case
  // before.
  server.route(
      "/latin/get",
      file_route(3, "application/zip", {{"Content-Disposition", "attachment; filename=\xE9.zip"}}));
  // Two path rules show here: a path ending in a slash has no last part and becomes "download",
  // and an extension already there stays, so "report.final" does not turn into "report.final.pdf".
  struct Case {
    std::string path, name;
    std::uint64_t size;
  } cases[] = {
      {"/star/paper", "paper.pdf", 0},        {"/zips/", "download.zip", 3},
      {"/v/report.final", "report.final", 3}, {"/a%20b%2Bc.txt", "a b+c.txt", 3},
      {"/both", "extended.zip", 3},           {"/mixed/get", "get.zip", 3},
      {"/latin/get", "get.zip", 3},
  };
  for (const auto& c : cases) {
    auto f = file_of(resolve_with(server.url(c.path), "", ""));
    EXPECT_EQ(f.name, c.name) << c.path;
    EXPECT_EQ(f.size, c.size) << c.path;
  }
}

// After a redirect the final address is asked once more without a referrer. If it answers, it
// becomes the file's url; if not, the original link is kept, since that one is known to lead to
// the file.
TEST(Probe, AddressAfterRedirectsOnlyWhenItWorksOnItsOwn) {
  FixtureServer server;
  server.route("/cdn/file.zip", file_route(100));
  server.redirect("/go", "/cdn/file.zip");
  // Plays a host that serves the file only to requests with a referrer, so the first probe
  // succeeds and the check on its own gets a 403.
  Route strict;
  strict.handler = [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Referer").empty()) {
      res.status = 403;
      return;
    }
    res.status = 206;
    res.set_header("Content-Range", "bytes 0-0/100");
    res.set_content("a", "application/zip");
  };
  server.route("/signed/file.zip", strict);
  server.redirect("/go-signed", "/signed/file.zip");

  auto f = file_of(resolve_with(server.url("/go"), "http://example.org/", ""));
  EXPECT_EQ(f.url, server.url("/cdn/file.zip"));
  EXPECT_EQ(f.name, "file.zip");

  auto g = file_of(resolve_with(server.url("/go-signed"), "http://example.org/", ""));
  EXPECT_EQ(g.url, server.url("/go-signed"));
  // The name still comes from the address after the redirect, although url stays at /go-signed.
  EXPECT_EQ(g.name, "file.zip");
  auto seen = server.requests_for("/signed/file.zip");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].has_header("Referer"));
  // Leaving the referrer out is what makes this a test of the bare address; with it, the strict
  // route would have accepted the request.
  EXPECT_FALSE(seen[1].has_header("Referer"));
  EXPECT_EQ(seen[1].header("Range"), "bytes=0-0");
}

// Cookies go only to the hosts they were set for, chosen again at each hop.
TEST(ProbeCookies, ChosenPerHopHost) {
  FixtureServer server;
  // Both host names reach this one server, so the redirects change the host as far as cookies are
  // concerned without a second server.
  const std::string port = std::to_string(server.port());
  server.redirect("/start", "http://localhost:" + port + "/next");
  server.redirect("/next", "http://127.0.0.1:" + port + "/file.zip");
  server.route("/file.zip", file_route(10));
  // Netscape cookie file lines, separated by tabs: domain, subdomains too, path, secure, expiry,
  // name, value. The second is for https only and the fourth for a path that is not requested
  // here, so neither may be sent.
  const std::string cookies =
      "127.0.0.1\tFALSE\t/\tFALSE\t0\tloop\tv4\n"
      "127.0.0.1\tFALSE\t/\tTRUE\t0\tsecret\tover-https-only\n"
      "localhost\tFALSE\t/\tFALSE\t0\tlocal\tname\n"
      "127.0.0.1\tFALSE\t/only\tFALSE\t0\tpath\tp\n";

  auto f = file_of(resolve_with(server.url("/start"), "", cookies));
  EXPECT_EQ(f.host, "127.0.0.1");
  EXPECT_EQ(server.requests_for("/start").at(0).header("Cookie"), "loop=v4");
  EXPECT_EQ(server.requests_for("/next").at(0).header("Cookie"), "local=name");
  // Covers the probe and the check that follows it: the second request leaves out the referrer but
  // still carries the host's cookie.
  for (const auto& r : server.requests_for("/file.zip"))
    EXPECT_EQ(r.header("Cookie"), "loop=v4");
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.header("Cookie").find("secret"), std::string::npos) << r.target;
  }
}

// Shows the secure cookie being sent where it is allowed, then a redirect from https to http being
// refused.
TEST(ProbeCookies, SecureCookieOverHttpsAndNoFallToHttp) {
  FixtureServer tls(FixtureServer::Scheme::https);
  FixtureServer plain;
  tls.route("/file.zip", file_route(10));
  tls.redirect("/down", plain.url("/file.zip"));
  // The plain server could serve the file, so the error below can only come from not following the
  // redirect, not from a missing target.
  plain.route("/file.zip", file_route(10));
  Config config;
  // The test server's certificate is checked against this file; the same Config has to go to both
  // resolves.
  config.ca_file = FixtureServer::ca_file();
  const std::string cookies = "127.0.0.1\tFALSE\t/\tTRUE\t0\tsecret\ts\n";

  auto f = file_of(resolve_with(tls.url("/file.zip"), "", cookies, config));
  EXPECT_TRUE(f.resumable);
  EXPECT_EQ(tls.requests_for("/file.zip").at(0).header("Cookie"), "secret=s");

  auto error = error_of(resolve_with(tls.url("/down"), "", cookies, config));
  EXPECT_TRUE(error.starts_with("Could not reach the server: ")) << error;
  // The redirect is refused before any request is made, so the plain server sees nothing at all.
  EXPECT_EQ(plain.count("/file.zip"), 0u);
}

// The line break in this referrer would start a second header. The whole value is left out, not
// just the part after the break, and the file still resolves.
TEST(ProbeCookies, UnsafeReferrerIsNotSent) {
  FixtureServer server;
  server.route("/f.zip", file_route(10));
  auto f = file_of(resolve_with(server.url("/f.zip"), "http://example.org/\r\nX-Evil: 1", ""));
  EXPECT_FALSE(server.requests_for("/f.zip").at(0).has_header("Referer"));
  EXPECT_FALSE(server.requests_for("/f.zip").at(0).has_header("X-Evil"));
}

// One fixture server stands in for a service; only that service's address
// points at it, so every other link keeps its real meaning.
class Service : public ::testing::Test {
 protected:
  std::string port() const { return std::to_string(server.port()); }
  // Links made here have the host localhost, while server.url() gives 127.0.0.1. A test can thus
  // tell a service's own address from an address elsewhere on the same port.
  std::string local(std::string_view path) const {
    return "http://localhost:" + port() + std::string(path);
  }
  FixtureServer server;
  // GoogleTest builds a new fixture object for each test, so a service address set in one test
  // does not carry over to the next.
  Config config;
};

using MediaFire = Service;

// Follows the whole path: the page is fetched, the base64 attribute decoded, and the address in it
// probed.
TEST_F(MediaFire, ScrambledAddressIsProbedWithThePageAsReferrer) {
  config.services.mediafire = "http://www.localhost:" + port() + "/";
  const std::string candidate = server.url("/dl/abc/movie.mp4");
  server.route("/dl/abc/movie.mp4", file_route(77, "video/mp4"));
  server.route("/file/abc/movie.mp4/file",
               page_route("<a data-scrambled-url=\"" + base64(candidate) + "\">Download</a>"));
  const std::string link = local("/file/abc/movie.mp4/file");
  // Neither the referrer nor the cookie given here may reach the page request, although the
  // cookie's domain matches its host.
  auto f = file_of(resolve_with(link, "ignored", "localhost\tTRUE\t/\tFALSE\t0\tc\t1\n", config));
  EXPECT_EQ(f.host, "MediaFire");
  EXPECT_EQ(f.url, candidate);
  EXPECT_EQ(f.referer, link);
  EXPECT_EQ(f.size, 77u);
  auto page = server.requests_for("/file/abc/movie.mp4/file").at(0);
  EXPECT_FALSE(page.has_header("Cookie"));
  // The page is read in full, so unlike a probe it asks for no range.
  EXPECT_FALSE(page.has_header("Range"));
  // The page link replaces the caller's "ignored" as referrer, in the request as well as in the
  // result.
  EXPECT_EQ(server.requests_for("/dl/abc/movie.mp4").at(0).header("Referer"), link);
}

TEST_F(MediaFire, Failures) {
  config.services.mediafire = "http://www.localhost:" + port() + "/";
  server.route("/file/gone/file", page_route("<a href=\"/error.php?errno=320\">"));
  server.route("/file/nobutton/file", page_route("<p>Loading…</p>"));
  server.answer("/file/missing/file", 404, "nope");
  // This page does link to a download host, but not to one that belongs to the configured service,
  // so it counts as having no button.
  server.route("/file/other/file", page_route("<a href=\"https://download9.example.org/x\">"));
  struct Case {
    std::string path, message;
  } cases[] = {
      {"/folder/abc/Stuff",
       "MediaFire folders aren't supported yet — open the folder and use the link of each file."},
      {"/file/gone/file", "This MediaFire file was deleted or the link is wrong."},
      {"/file/nobutton/file", "Could not find the download button on the MediaFire page."},
      {"/file/other/file", "Could not find the download button on the MediaFire page."},
      {"/file/missing/file",
       "Could not open the MediaFire page: The server answered with HTTP status 404."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(resolve_with(local(c.path), "", "", config)), c.message) << c.path;
  }
  // A folder is recognised from the link alone, before anything is requested.
  EXPECT_EQ(server.count("/folder/abc/Stuff"), 0u);
}

// The same HTML answer gives two messages, depending on whether its address was found on a file
// page or was the link itself.
TEST_F(MediaFire, CandidateOrServerGivingAPage) {
  config.services.mediafire = "http://www.localhost:" + port() + "/";
  server.route("/dl/x/f.zip", page_route("<html>captcha</html>"));
  const std::string target = local("/dl/x/f.zip");
  server.route("/file/x/file", page_route("<a data-scrambled-url=\"" + base64(target) + "\">"));
  EXPECT_EQ(error_of(resolve_with(local("/file/x/file"), "", "", config)),
            "MediaFire returned a web page instead of the file.");

  // A download server's own link is probed with the home page as referrer.
  const std::string direct = "http://download1234.localhost:" + port() + "/dl/x/f.zip";
  EXPECT_EQ(error_of(resolve_with(direct, "", "", config)), "MediaFire did not return the file.");
  server.route("/dl/y/g.zip", file_route(5, "application/zip"));
  auto f = file_of(resolve_with("http://download1234.localhost:" + port() + "/dl/y/g.zip",
                                "http://example.org/", "", config));
  // A direct link keeps its own host name; the label "MediaFire" is for files reached through a
  // page.
  EXPECT_EQ(f.host, "download1234.localhost");
  // The service address takes the place of the caller's referrer here too.
  EXPECT_EQ(f.referer, config.services.mediafire);
  EXPECT_EQ(server.requests_for("/dl/y/g.zip").at(0).header("Referer"), config.services.mediafire);
}

class GoogleDrive : public Service {
 protected:
  // Share links live on localhost and downloads on the server's base address, so the two roles
  // have different hosts. The port is known by now because the server member is built before SetUp
  // runs.
  void SetUp() override {
    config.services.drive = "http://localhost:" + port();
    config.services.drive_download = server.base();
  }
  // The download endpoint answers with `first` until the form's confirm
  // value comes back.
  void download_answers(std::string first_page, bool file_after_confirm = true) {
    Route r;
    // Captures by value, because the handler is called after this function has returned and its
    // arguments are gone.
    r.handler = [first_page, file_after_confirm](const httplib::Request& req,
                                                 httplib::Response& res) {
      // Only a submitted form carries the confirm value. With file_after_confirm off, even that
      // request gets the page again.
      if (req.has_param("confirm") && file_after_confirm) {
        res.status = 206;
        res.set_header("Content-Range", "bytes 0-0/123456");
        res.set_header("Content-Disposition", "attachment; filename=\"big video.mkv\"");
        res.set_content("x", "application/octet-stream");
        return;
      }
      res.set_content(first_page, "text/html; charset=utf-8");
    };
    // The failure test calls this once per case and counts on the new route replacing the one
    // before.
    server.route("/download", r);
  }
};

// The id is taken from the path and put into the download address; the usp parameter is not
// carried over. The share link remains as referrer.
TEST_F(GoogleDrive, PlainFile) {
  server.route("/download", file_route(64, "application/pdf",
                                       {{"Content-Disposition", "attachment; filename=a.pdf"}}));
  const std::string link = local("/file/d/1AbC-_x/view?usp=sharing");
  auto f = file_of(resolve_with(link, "", "", config));
  EXPECT_EQ(f.host, "Google Drive");
  EXPECT_EQ(f.name, "a.pdf");
  EXPECT_EQ(f.url, server.url("/download?id=1AbC-_x&export=download"));
  EXPECT_EQ(f.referer, link);
}

// Takes three requests: a probe that meets a page, a second fetch of the same address to read that
// page, and a probe of the address built from its form.
TEST_F(GoogleDrive, ConfirmationForm) {
  download_answers(
      "<p>Google Drive can't scan this file for viruses.</p>"
      "<form id=\"download-form\" action=\"" +
      server.url("/download") +
      "?authuser=0\" method=\"get\">"
      "<input type=\"hidden\" name=\"id\" value=\"big\">"
      "<input type=\"hidden\" name=\"export\" value=\"download\">"
      "<input type=\"hidden\" name=\"confirm\" value=\"t\">"
      "<input type=\"hidden\" name=\"uuid\" value=\"a&amp;b c\">"
      "<input type=\"submit\" value=\"Download anyway\"></form>");
  auto f = file_of(resolve_with(local("/open?id=big"), "", "", config));
  EXPECT_EQ(f.host, "Google Drive");
  EXPECT_EQ(f.name, "big video.mkv");
  EXPECT_EQ(f.size, 123456u);
  auto seen = server.requests_for("/download");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/download?id=big&export=download");
  EXPECT_EQ(seen[1].target, "/download?id=big&export=download");
  EXPECT_FALSE(seen[1].has_header("Range"));
  // The form's fields follow the query already in its action. The value "a&amp;b c" is first
  // decoded to "a&b c" and then encoded to "a%26b+c"; the submit button has no name and adds
  // nothing.
  EXPECT_EQ(seen[2].target, "/download?authuser=0&id=big&export=download&confirm=t&uuid=a%26b+c");
  EXPECT_EQ(f.url, server.url(seen[2].target));
}

TEST_F(GoogleDrive, Failures) {
  // An empty message stands for some error whose wording is not fixed here. In the table, a form
  // without an action falls back to the default address, while a relative or empty action is an
  // error.
  struct Case {
    std::string page;
    bool file_after_confirm;
    std::string message;
  } cases[] = {
      {"<a href=\"https://accounts.google.com/ServiceLogin?continue=x\">Sign in</a>", true,
       "This Google Drive file isn't shared publicly (\"Anyone with the link\")."},
      {"<p>Too many users have viewed or downloaded this file recently.</p>", true,
       "Google Drive did not offer the file (quota exceeded or not shared)."},
      {"<form id=\"download-form\"><input name=\"confirm\" value=\"t\"></form>", false,
       "Google Drive returned a web page instead of the file."},
      {"<form id=\"download-form\" action=\"relative/path\"></form>", true, ""},
      // An empty action is no address either; only a missing one means the
      // default.
      {"<form id=\"download-form\" action=\"\"></form>", true, ""},
  };
  for (const auto& c : cases) {
    download_answers(c.page, c.file_after_confirm);
    auto error = error_of(resolve_with(local("/file/d/abc/view"), "", "", config));
    if (c.message.empty()) {
      EXPECT_FALSE(error.empty());  // the URL parser's own words
    } else {
      EXPECT_EQ(error, c.message);
    }
  }
  // None of these links has an id in its path or query, so they are turned down as unsupported.
  for (auto link : {"/file/d", "/file/view", "/"}) {
    EXPECT_EQ(error_of(resolve_with(local(link), "", "", config)),
              "Unsupported Google Drive link — use the file's share link.")
        << link;
  }
}

// An id in the query beats the one in the path. This one decodes to "a&confirm=t b/../x", so it
// has to be encoded again or it would add a confirm parameter of its own.
TEST_F(GoogleDrive, IdIsEncodedAndTheQueryWins) {
  server.route("/download", file_route(1, "application/zip"));
  auto f = file_of(
      resolve_with(local("/file/d/pathid/view?id=a%26confirm%3Dt%20b%2F..%2Fx"), "", "", config));
  EXPECT_EQ(server.requests_for("/download").at(0).target,
            "/download?id=a%26confirm%3Dt%20b%2F..%2Fx&export=download");
  // The id is decoded before it is encoded; otherwise "p%20q" would become "p%2520q".
  auto g = file_of(resolve_with(local("/file/d/p%20q/view"), "", "", config));
  EXPECT_EQ(server.requests_for("/download").at(1).target, "/download?id=p%20q&export=download");
  // An id parameter that is present but empty is accepted, unlike a link with no id at all.
  auto empty = file_of(resolve_with(local("/uc?id="), "", "", config));
  EXPECT_EQ(server.requests_for("/download").at(2).target, "/download?id=&export=download");
}

// Existing dl values are dropped and one dl=1 goes at the end, so "a=1&dl=0&b=x%20y&dl=7" becomes
// "a=1&b=x+y&dl=1". The other parameters keep their order.
TEST_F(Service, DropboxAsksForTheDownload) {
  config.services.dropbox = "http://www.localhost:" + port() + "/";
  server.route("/s/abc/f.zip", file_route(9, "application/zip"));
  auto f = file_of(resolve_with(local("/s/abc/f.zip?a=1&dl=0&b=x%20y&dl=7"), "", "", config));
  EXPECT_EQ(server.requests_for("/s/abc/f.zip").at(0).target, "/s/abc/f.zip?a=1&b=x+y&dl=1");
  EXPECT_EQ(f.host, "localhost");
  file_of(resolve_with(local("/s/abc/f.zip"), "", "", config));
  // Without a query, dl=1 starts one.
  EXPECT_EQ(server.requests_for("/s/abc/f.zip").at(1).target, "/s/abc/f.zip?dl=1");

  server.route("/s/page", page_route("<html>sign in</html>"));
  EXPECT_EQ(error_of(resolve_with(local("/s/page"), "", "", config)),
            "Dropbox did not return the file (is the link shared publicly?)");
}

// The id between /u/ and the query is moved to the file API; "?embed" and "#x" are dropped. The
// API path has no extension, so the name is the id plus one from image/png.
TEST_F(Service, PixeldrainFileApi) {
  config.services.pixeldrain = server.base();
  server.route("/api/file/Ab12", file_route(4, "image/png"));
  const std::string link = server.url("/u/Ab12?embed#x");
  auto f = file_of(resolve_with(link, "", "", config));
  EXPECT_EQ(f.url, server.url("/api/file/Ab12?download"));
  EXPECT_EQ(f.name, "Ab12.png");
  EXPECT_EQ(f.referer, link);
  server.route("/api/file/page", page_route("<html/>"));
  // The first link has an id but gets a page back. The others are refused for their form: another
  // kind of link, or nothing after /u/ once the query is cut off.
  struct Case {
    std::string path, message;
  } cases[] = {
      {"/u/page", "Pixeldrain did not return the file."},
      {"/l/list", "Unsupported Pixeldrain link (use a /u/ file link)."},
      {"/u/", "Unsupported Pixeldrain link (use a /u/ file link)."},
      {"/u/?x", "Unsupported Pixeldrain link (use a /u/ file link)."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(resolve_with(server.url(c.path), "", "", config)), c.message) << c.path;
  }
}

}  // namespace
}  // namespace files
