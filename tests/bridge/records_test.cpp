/*
 * Checks what happens to an add request between its JSON text and the two things made from it.
 * read_add_request() turns the body into a typed request or an error; from that request
 * hand_over_item() builds the JSON item that goes on, while cookie_text() writes browser cookies
 * as a Netscape cookie file. The functions are called directly, without a server, and results are
 * often compared as serialized text, so key order and the difference between null and an empty
 * list count as well.
 */
#include "bridge/records.h"

#include <gtest/gtest.h>

namespace {

namespace json = util::json;
using bridge::BrowserCookie;

// Sets only domain, name and value. The other fields keep their defaults, so each row below spells
// out just the field it is about.
BrowserCookie cookie(std::string domain, std::string name = "n", std::string value = "v") {
  BrowserCookie c;
  c.domain = std::move(domain);
  c.name = std::move(name);
  c.value = std::move(value);
  return c;
}

TEST(AddRequestReading, RefusesWhatIsNotAnAddRequest) {
  // Covers a body that is no object, an absent, mistyped or repeated url, lists given as null or
  // as an object, cookies with an absent value or a wrong type, text after the document, and a
  // byte that is not valid UTF-8.
  const char* bad[] = {
      "42",
      "{}",
      R"({"url":5})",
      R"({"url":"https://a","url":"https://b"})",
      R"({"url":"https://a","title":5})",
      R"({"url":"https://a","cookies":null})",
      R"({"url":"https://a","media":null})",
      R"({"url":"https://a","links":{}})",
      R"({"url":"https://a","cookies":[{"domain":"a","name":"n"}]})",
      R"({"url":"https://a","cookies":[{"domain":"a","name":"n","value":"v","secure":"yes"}]})",
      R"({"url":"https://a","cookies":[{"domain":"a","name":"n","value":"v","secure":null}]})",
      R"({"url":"https://a","cookies":[{"domain":"a","name":"n","value":"v","expirationDate":"1"}]})",
      R"({"url":"https://a","cookies":["x"]})",
      R"({"url":"https://a"} x)",
      "{\"url\":\"https://a\",\"title\":\"\xff\"}",
  };
  for (const char* text : bad)
    EXPECT_FALSE(bridge::read_add_request(text).ok()) << text;
  // Nesting is limited, so a hostile body cannot exhaust the stack.
  std::string deep =
      R"({"url":"https://a","capture":)" + std::string(100, '[') + std::string(100, ']') + "}";
  // capture otherwise takes any shape, even text or an array, so only the depth of 100 can be the
  // reason for this refusal.
  EXPECT_FALSE(bridge::read_add_request(deep).ok());
}

TEST(AddRequestReading, OnlyUrlReadsAsAnEmptyRequest) {
  // White space around the document and unknown keys are accepted, unlike the stray x after the
  // object above.
  auto r = bridge::read_add_request(" {\"url\":\"https://a/v\",\"extra\":[1]} \n");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->url, "https://a/v");
  EXPECT_FALSE(r->pageUrl);
  EXPECT_FALSE(r->title);
  EXPECT_TRUE(r->cookies.empty());
  EXPECT_TRUE(r->media.empty());
  EXPECT_TRUE(r->links.empty());
  EXPECT_TRUE(r->capture.is_null());
}

TEST(AddRequestReading, ReadsCookiesWithDefaultsAndNulls) {
  // Null counts as absent for title, pageUrl, path and expirationDate, whereas a null secure flag
  // or a null cookies list is refused above. Unknown cookie keys are ignored.
  auto r = bridge::read_add_request(R"({"url":"https://a","title":null,"pageUrl":null,
    "cookies":[{"domain":".a.com","name":"n","value":"v","path":null,"expirationDate":null,
                "sameSite":"lax","storeId":"0"},
               {"domain":"a.com","name":"m","value":"w","path":"/p","secure":true,
                "hostOnly":true,"expirationDate":12.9}]})");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->cookies.size(), 2u);
  EXPECT_FALSE(r->cookies[0].secure);
  EXPECT_FALSE(r->cookies[0].hostOnly);
  EXPECT_FALSE(r->cookies[0].path);
  EXPECT_FALSE(r->cookies[0].expirationDate);
  EXPECT_EQ(r->cookies[1].path, "/p");
  EXPECT_TRUE(r->cookies[1].secure && r->cookies[1].hostOnly);
  // The fraction survives reading; cutting it off is left to cookie_text().
  EXPECT_EQ(r->cookies[1].expirationDate, 12.9);
}

// The columns are domain, subdomain flag, path, secure flag, expiry, name and value. Leading dots
// are dropped from the domain and a single one is put back unless the cookie is host-only: "a.com"
// and ".a.com" both give ".a.com" with TRUE, while a host-only "..a.com" gives "a.com" with FALSE.
TEST(CookieText, FieldsFollowTheNetscapeLayout) {
  struct Case {
    BrowserCookie c;
    std::string line;  // empty: skipped
  };
  // Takes the cookie by value and returns the changed copy, so a row can alter one field inside
  // the initializer.
  auto with = [](BrowserCookie c, auto f) {
    f(c);
    return c;
  };
  // Tab, CR and LF are removed because they would break the columns or the line: "x\ty\r\nz"
  // becomes "xyz". The order of the checks shows in the odd rows. A name is tested for emptiness
  // before cleaning, so "\r" still yields a line with an empty name. A domain is tested after
  // cleaning but before its dots go, so two tabs skip the cookie and a host-only "..." does not.
  // An unset path becomes "/", an empty one stays empty.
  const Case cases[] = {
      {cookie("a.com"), ".a.com\tTRUE\t/\tFALSE\t0\tn\tv\n"},
      {cookie(".a.com"), ".a.com\tTRUE\t/\tFALSE\t0\tn\tv\n"},
      {with(cookie("..a.com"), [](auto& c) { c.hostOnly = true; }),
       "a.com\tFALSE\t/\tFALSE\t0\tn\tv\n"},
      {with(cookie("..."), [](auto& c) { c.hostOnly = true; }), "\tFALSE\t/\tFALSE\t0\tn\tv\n"},
      {cookie("a.com", "n", "x\ty\r\nz"), ".a.com\tTRUE\t/\tFALSE\t0\tn\txyz\n"},
      {cookie("\t\t"), ""},
      {cookie("a.com", ""), ""},
      {cookie("a.com", "\r"), ".a.com\tTRUE\t/\tFALSE\t0\t\tv\n"},
      {cookie("a.com", "sp ace", "é\x01"), ".a.com\tTRUE\t/\tFALSE\t0\tsp ace\té\x01\n"},
      {with(cookie("a.com"), [](auto& c) { c.path = ""; }), ".a.com\tTRUE\t\tFALSE\t0\tn\tv\n"},
      {with(cookie("a.com"), [](auto& c) { c.path = "/a\tb"; }),
       ".a.com\tTRUE\t/ab\tFALSE\t0\tn\tv\n"},
      {with(cookie("a.com"), [](auto& c) { c.secure = true; }), ".a.com\tTRUE\t/\tTRUE\t0\tn\tv\n"},
      {with(cookie("a.com"), [](auto& c) { c.expirationDate = 1700000000.99; }),
       ".a.com\tTRUE\t/\tFALSE\t1700000000\tn\tv\n"},
      {with(cookie("a.com"), [](auto& c) { c.expirationDate = -0.5; }),
       ".a.com\tTRUE\t/\tFALSE\t0\tn\tv\n"},
      {with(cookie("a.com"), [](auto& c) { c.expirationDate = -7.9; }),
       ".a.com\tTRUE\t/\tFALSE\t-7\tn\tv\n"},
      {with(cookie("a.com"), [](auto& c) { c.expirationDate = 1e300; }),
       ".a.com\tTRUE\t/\tFALSE\t9223372036854775807\tn\tv\n"},
      {with(cookie("a.com"), [](auto& c) { c.expirationDate = -1e300; }),
       ".a.com\tTRUE\t/\tFALSE\t-9223372036854775808\tn\tv\n"},
  };
  // Expiry is cut toward zero, so -0.5 gives 0 and -7.9 gives -7. Values outside the 64-bit range
  // are held at its ends, as converting them directly would be undefined behavior.
  for (const auto& c : cases) {
    // The heading line is expected even when the only cookie is skipped.
    EXPECT_EQ(bridge::cookie_text({c.c}), "# Netscape HTTP Cookie File\n" + c.line)
        << c.c.domain << "|" << c.c.name;
  }
  // A skipped cookie in the middle leaves no blank line and does not stop the ones after it.
  EXPECT_EQ(bridge::cookie_text({cookie("a"), cookie(""), cookie("b")}),
            "# Netscape HTTP Cookie File\n.a\tTRUE\t/\tFALSE\t0\tn\tv\n"
            ".b\tTRUE\t/\tFALSE\t0\tn\tv\n");
}

TEST(HandOverItem, KeepsOnlyUsableEntriesWithinTheCaps) {
  // The first four entries must drop out: bare text, no url, another scheme, and a url that is a
  // number. They do not use up the cap of 40, so the item runs from media[4] to the entry numbered
  // 39.
  json::Value media = json::Value::array();
  media.push_back("https://text");
  media.push_back({{"src", "https://x"}});
  media.push_back({{"url", "ftp://x"}});
  media.push_back({{"url", 5}});
  for (int i = 0; i < 50; ++i)
    media.push_back({{"url", "https://m/" + std::to_string(i)}, {"kind", "video"}});
  json::Value doc = {{"url", "https://a/v"},
                     {"pageUrl", "javascript:alert(1)"},
                     {"title", "T"},
                     {"media", media},
                     {"capture", {{"fileName", "f.zip"}, {"size", 3}}},
                     {"links", json::Value::array({{{"href", "x"}}, 1, "https://s"})}};
  auto r = bridge::read_add_request(json::write(doc));
  ASSERT_TRUE(r.ok()) << r.error();
  auto item = bridge::hand_over_item(*r, "cREF");
  // Keys are written in sorted order, which puts capture and cookieRef first; the expected prefix
  // is exactly 60 characters long.
  EXPECT_EQ(json::write(item).substr(0, 60),
            R"({"capture":{"fileName":"f.zip","size":3},"cookieRef":"cREF",)");
  ASSERT_EQ(item["media"].size(), 40u);
  EXPECT_EQ(item["media"][0], media[4]);  // unchanged, extra keys kept
  EXPECT_EQ(item["media"][39]["url"], "https://m/39");
  EXPECT_EQ(item["links"], json::Value::array());  // none usable: empty, not null
  EXPECT_TRUE(item["pageUrl"].is_null());
  EXPECT_EQ(item["title"], "T");
  EXPECT_EQ(item["url"], "https://a/v");
  // All seven keys are present whatever the request held; a value that cannot go over is null
  // instead of left out.
  EXPECT_EQ(item.size(), 7u);
}

TEST(HandOverItem, AbsentAndOddValues) {
  struct Case {
    const char* body;
    const char* item;
  };
  // links is null when the request had none or an empty list, but [] when it had entries and none
  // was usable. media is [] even when absent. capture goes over only as an object, so text and an
  // array become null.
  const Case cases[] = {
      {R"({"url":"https://a"})",
       R"({"capture":null,"cookieRef":null,"links":null,"media":[],"pageUrl":null,"title":null,"url":"https://a/"})"},
      {R"({"url":"https://a","capture":"text","links":[],"pageUrl":"https://p/"})",
       R"({"capture":null,"cookieRef":null,"links":null,"media":[],"pageUrl":"https://p/","title":null,"url":"https://a/"})"},
      {R"({"url":"https://a","capture":[1],"links":[{"url":"not a link"},{"url":1}]})",
       R"({"capture":null,"cookieRef":null,"links":[],"media":[],"pageUrl":null,"title":null,"url":"https://a/"})"},
      // Addresses go over parsed: no control character, no white space.
      {R"({"url":" https://A/x\ny ","pageUrl":"https://p/\r\nq","links":[{"url":"https://l/a b","t":1},{"url":"magnet:?xt=urn:btih:a\nb"},{"url":"javascript:x"}],"media":[{"url":"https://m/\u0000x","kind":"v"}]})",
       R"({"capture":null,"cookieRef":null,"links":[{"t":1,"url":"https://l/a%20b"},{"url":"magnet:?xt=urn:btih:ab"}],"media":[{"kind":"v","url":"https://m/%00x"}],"pageUrl":"https://p/q","title":null,"url":"https://a/xy"})"},
  };
  // In the last row outer spaces are trimmed, the host is lowercased, line breaks vanish, an inner
  // space becomes %20 and a NUL becomes %00. Among the links a magnet address is kept and a
  // javascript one is dropped.
  for (const auto& c : cases) {
    auto r = bridge::read_add_request(c.body);
    ASSERT_TRUE(r.ok()) << c.body;
    EXPECT_EQ(json::write(bridge::hand_over_item(*r, std::nullopt)), c.item) << c.body;
  }
  // Of a long list of links only the first 3000 usable ones go over.
  json::Value links = json::Value::array();
  for (int i = 0; i < 3100; ++i)
    links.push_back({{"url", "https://l/" + std::to_string(i)}});
  auto r = bridge::read_add_request(json::write({{"url", "https://a"}, {"links", links}}));
  ASSERT_TRUE(r.ok());
  auto item = bridge::hand_over_item(*r, std::nullopt);
  ASSERT_EQ(item["links"].size(), 3000u);
  EXPECT_EQ(item["links"][2999]["url"], "https://l/2999");
}

// The extension's body may be 8 MiB: one entry over 64 KiB is skipped, and
// the item stays within about 1 MiB, the title and media first.
TEST(HandOverItem, EntriesAndTheItemAreBoundedInSize) {
  // 70 KiB is over the limit for one entry, so the first media entry and the capture must both
  // drop out.
  const std::string big(70 * 1024, 'x');
  json::Value media = json::Value::array();
  media.push_back({{"url", "https://m/big"}, {"x", big}});
  media.push_back({{"url", "https://m/small"}});
  json::Value links = json::Value::array();
  // Each link takes a little over 1000 bytes, about 3 MB in all. The size of the item therefore
  // ends the list near 1000 links, well before the cap of 3000.
  for (int i = 0; i < 3000; ++i)
    links.push_back({{"url", "https://l/" + std::to_string(i)}, {"text", std::string(1000, 'y')}});
  json::Value doc = {{"url", "https://a/v"},
                     {"title", std::string(65 * 1024, 't')},
                     {"media", media},
                     {"capture", {{"fileName", big}}},
                     {"links", links}};
  auto r = bridge::read_add_request(json::write(doc));
  ASSERT_TRUE(r.ok()) << r.error();
  auto item = bridge::hand_over_item(*r, std::nullopt);
  EXPECT_TRUE(item["title"].is_null());
  EXPECT_TRUE(item["capture"].is_null());
  ASSERT_EQ(item["media"].size(), 1u);
  EXPECT_EQ(item["media"][0]["url"], "https://m/small");
  EXPECT_GT(item["links"].size(), 900u);
  EXPECT_LT(item["links"].size(), 1100u);
  EXPECT_LE(json::write(item).size(), 1024u * 1024 + 4096);

  // The links still fill the item, yet a short title and capture go over, so their own size was
  // what made them null.
  doc["title"] = "T";
  doc["capture"] = {{"fileName", "f.zip"}};
  r = bridge::read_add_request(json::write(doc));
  item = bridge::hand_over_item(*r, std::nullopt);
  EXPECT_EQ(item["title"], "T");
  EXPECT_EQ(item["capture"]["fileName"], "f.zip");
}

}  // namespace
