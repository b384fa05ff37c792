/*
 * Checks the URL parser and the form encoding helpers, largely by walking tables whose rows are
 * included as array initialisers and comparing every field exactly. Hand-written tests add what
 * the tables have no column for, such as absent hosts, path segments, numeric ports and query
 * rewriting. A URL is parsed first and its ok() asserted before any component is read. The tables
 * are constant and the tests share no other state, so they can run in any order.
 */
#include "net/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Rows are brace-initialised, so their values must follow the declaration order. Nearly all
// members are strings, and swapping two of them could still compile while comparing the wrong
// parts.
struct UrlCase {
  std::string input;
  bool ok;
  std::string href, protocol, username, password, host, hostname, port, pathname, search, hash;
  net::QueryPairs pairs;
};

// Expected answers were taken from Node's URL and URLSearchParams.
const UrlCase kUrlCases[] = {
#include "url_cases.inc"
};

TEST(Url, MatchesNodeTable) {
  for (const auto& c : kUrlCases) {
    SCOPED_TRACE("input: " + c.input);
    auto url = net::Url::parse(c.input);
    // The message reads href() or error() according to the outcome, since a result holds only one
    // of them.
    ASSERT_EQ(url.ok(), c.ok) << (url.ok() ? url->href() : url.error());
    if (!c.ok) {
      EXPECT_FALSE(url.error().empty());
      // For a row that must be refused, the remaining columns are not looked at.
      continue;
    }
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->protocol(), c.protocol);
    EXPECT_EQ(url->username(), c.username);
    EXPECT_EQ(url->password(), c.password);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->hostname(), c.hostname);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->pathname(), c.pathname);
    EXPECT_EQ(url->search(), c.search);
    EXPECT_EQ(url->hash(), c.hash);
    EXPECT_EQ(url->query_pairs(), c.pairs);
    // A serialised URL parses back to itself.
    auto again = net::Url::parse(c.href);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->href(), c.href);
  }
}

TEST(Url, HostPresenceAndPathSegments) {
  auto http = net::Url::parse("https://example.com/file/d/ID/view?x=1");
  ASSERT_TRUE(http.ok());
  EXPECT_TRUE(http->has_host());
  EXPECT_EQ(http->path_segments(), (std::vector<std::string>{"file", "d", "ID", "view"}));

  auto root = net::Url::parse("https://example.com");
  ASSERT_TRUE(root.ok());
  // An empty path is normalised to "/", which counts as one empty segment, so the list is not
  // empty.
  EXPECT_EQ(root->path_segments(), std::vector<std::string>{""});

  auto encoded = net::Url::parse("https://example.com/a%20b/c d/");
  ASSERT_TRUE(encoded.ok());
  // Segments stay percent-encoded: the existing %20 is kept and the raw space becomes one. The
  // trailing slash adds a last empty segment.
  EXPECT_EQ(encoded->path_segments(), (std::vector<std::string>{"a%20b", "c%20d", ""}));

  auto mail = net::Url::parse("mailto:someone@example.com");
  ASSERT_TRUE(mail.ok());
  EXPECT_FALSE(mail->has_host());
  // A mailto address has no slash-separated path, so the result is an empty optional and not an
  // empty list.
  EXPECT_FALSE(mail->path_segments().has_value());

  auto file = net::Url::parse("file:///tmp/x");
  ASSERT_TRUE(file.ok());
  // has_host() does not promise a name: a file URL has a host that is present but empty.
  EXPECT_TRUE(file->has_host());
  EXPECT_EQ(file->hostname(), "");
}

TEST(Url, PortNumberIsNumericAndDefaultsDrop) {
  auto a = net::Url::parse("http://h:8080/");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->port_number(), std::uint16_t{8080});
  auto b = net::Url::parse("https://h:443/");
  ASSERT_TRUE(b.ok());
  // 443 is the default for https and is dropped even when written out, so a caller has to supply
  // the default itself.
  EXPECT_FALSE(b->port_number().has_value());
}

struct FormDecodeCase {
  std::string query;
  net::QueryPairs pairs;
};
const FormDecodeCase kFormDecodeCases[] = {
#include "form_decode_cases.inc"
};

TEST(Form, DecodeMatchesNode) {
  for (const auto& c : kFormDecodeCases) {
    SCOPED_TRACE("query: " + c.query);
    EXPECT_EQ(net::form_decode(c.query), c.pairs);
  }
  // Bytes that are not UTF-8 in the raw text are replaced too.
  EXPECT_EQ(net::form_decode("a=\xff"), (net::QueryPairs{{"a", "\xEF\xBF\xBD"}}));
}

struct FormEncodeCase {
  net::QueryPairs pairs;
  std::string encoded;
};
const FormEncodeCase kFormEncodeCases[] = {
#include "form_encode_cases.inc"
};

// Decoding the expected text, not the encoder's output, keeps the two directions independent: a
// fault in one cannot hide in the other.
TEST(Form, EncodeMatchesNodeAndRoundTrips) {
  for (const auto& c : kFormEncodeCases) {
    SCOPED_TRACE("encoded: " + c.encoded);
    EXPECT_EQ(net::form_encode(c.pairs), c.encoded);
    EXPECT_EQ(net::form_decode(c.encoded), c.pairs);
  }
}

TEST(Form, PercentDecodeKeepsPlusAndBadEscapes) {
  // Unlike form decoding, a plus stays a plus. An escape with bad digits (%zz) or cut short (%4)
  // is left as it stands.
  EXPECT_EQ(net::percent_decode("a+b%20c%zz%4"), "a+b c%zz%4");
  // C3 A9 is valid UTF-8 and is kept, while the lone FF is not and becomes U+FFFD, the bytes EF BF
  // BD.
  EXPECT_EQ(net::percent_decode("%C3%A9%FF"), "\xC3\xA9\xEF\xBF\xBD");
}

TEST(Url, QueryPairsCanBeReplacedOrAppended) {
  // Dropbox-style rewrite: keep every pair but "dl", then add dl=1.
  auto url = net::Url::parse("https://www.dropbox.com/s/x/f.zip?a=1&dl=0&b=x+y#top");
  ASSERT_TRUE(url.ok());
  net::QueryPairs kept;
  // The pairs come out decoded, so b is "x y" here and turns back into x+y when the query is
  // written again.
  for (auto& [k, v] : url->query_pairs()) {
    if (k != "dl") kept.emplace_back(k, v);
  }
  kept.emplace_back("dl", "1");
  url->set_query_pairs(kept);
  EXPECT_EQ(url->href(), "https://www.dropbox.com/s/x/f.zip?a=1&b=x+y&dl=1#top");

  // Form inputs go after the pairs the action already has, which stay as
  // they were written.
  auto action = net::Url::parse("https://host/download?id=A%2fB");
  ASSERT_TRUE(action.ok());
  // Only the new pairs are encoded: & becomes %26 and the space a plus, while the lower-case %2f
  // already in the query is untouched.
  action->append_query_pairs({{"confirm", "t&x"}, {"uuid", "1 2"}});
  EXPECT_EQ(action->href(), "https://host/download?id=A%2fB&confirm=t%26x&uuid=1+2");

  auto bare = net::Url::parse("https://host/p");
  ASSERT_TRUE(bare.ok());
  bare->append_query_pairs({{"q", "a b"}});
  EXPECT_EQ(bare->href(), "https://host/p?q=a+b");
  // An empty list removes the question mark too, not just the pairs after it.
  bare->set_query_pairs({});
  EXPECT_EQ(bare->href(), "https://host/p");
}

}  // namespace
