// The parser against an independent implementation of the URL Standard:
// Node's URL, run over inputs made from a fixed seed. It runs wherever a
// `node` is on the PATH (the page tooling installs one).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "net/url.h"
#include "support/sandbox.h"
#include "util/capture.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> find_node() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == rest.npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Pieces chosen for the places where hosts go wrong: percent-encoded bytes
// (NUL among them), international labels that map, join or combine,
// punycode labels valid and not, dots of several scripts, brackets,
// backslashes, control bytes and the characters a host refuses.
const std::vector<std::string> kHostPieces = {"a",
                                              "example",
                                              "com",
                                              "www",
                                              "youtube",
                                              ".",
                                              "..",
                                              "%2e",
                                              "%2E",
                                              "%00",
                                              "%01",
                                              "%0a",
                                              "%20",
                                              "%41",
                                              "%25",
                                              "%",
                                              "%zz",
                                              "%C3%A9",
                                              "%c3",
                                              "%ff",
                                              "%E3%80%82",
                                              "\xC3\xA9",
                                              "\xC3\x9F",
                                              "\xCF\x82",
                                              "\xE6\x97\xA5",
                                              "\xF0\x9F\x92\xA9",
                                              "\xEF\xBC\xA1",
                                              "\xEF\xBC\x8E",
                                              "\xE3\x80\x82",
                                              "\xC2\xAD",
                                              "\xE2\x80\x8D",
                                              "\xE2\x80\x8C",
                                              "\xCC\xB8",
                                              "\xD7\x90",
                                              "\xD8\xA7",
                                              "\xE2\x84\x80",
                                              "\xEF\xBC\x85",
                                              "xn--",
                                              "xn--9ca",
                                              "xn--zca",
                                              "xn--zz",
                                              "xn--ls8h",
                                              "XN--9CA",
                                              "-",
                                              "_",
                                              "[",
                                              "]",
                                              "[::1]",
                                              "[1::",
                                              "\\",
                                              "/",
                                              "@",
                                              ":",
                                              ":80",
                                              ":65536",
                                              ":0x",
                                              "0x7f",
                                              "1",
                                              "256",
                                              "010",
                                              "4294967296",
                                              "1.2.3.4",
                                              "\t",
                                              "\n",
                                              "\r",
                                              std::string(1, '\0'),
                                              "\x01",
                                              "\x7F",
                                              " ",
                                              "#",
                                              "?",
                                              "<",
                                              ">",
                                              "^",
                                              "|",
                                              "=",
                                              "*",
                                              "~",
                                              "\xE2\x80\xA8",
                                              "\xEF\xBF\xBD",
                                              "\xC2\xA0"};

const std::vector<std::string> kSchemes = {"http", "https", "HTTP", "hTtPs",  "ftp",
                                           "ws",   "file",  "foo",  "mailto", "magnet"};
const std::vector<std::string> kAfterScheme = {"://",  ":/",      ":",    ":\\\\",
                                               ":///", "://u:p@", "://@", ":\\/"};
const std::vector<std::string> kTails = {"",
                                         "/",
                                         "/a/../b",
                                         "/%2e%2E/c",
                                         "?q=1&r",
                                         "#frag",
                                         "/x y",
                                         "/\xC3\xA9?\xC3\xA9#\xC3\xA9",
                                         "/watch?v=abcdefghijk",
                                         "\\x\\y",
                                         "/%00",
                                         "?%00#%00"};

std::string generate(std::mt19937& rng) {
  auto pick = [&rng](const std::vector<std::string>& from) -> const std::string& {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  std::string s = pick(kSchemes) + pick(kAfterScheme);
  const int pieces = std::uniform_int_distribution<int>(1, 6)(rng);
  for (int i = 0; i < pieces; ++i)
    s += pick(kHostPieces);
  s += pick(kTails);
  return s;
}

// Where this parser and Node part, for reasons that are known and accepted:
// - libidn2 applies IDNA2008's code point rules, hyphen rules and label
//   lengths, which the URL Standard's UTS #46 profile leaves off, so symbols
//   such as emoji and some mapped characters are refused here;
// - a forbidden host code point is refused before the mapping, while the
//   Standard maps first: "<" or ">" followed by U+0338 (with only characters
//   the parser or the mapping drop between them) becomes one character
//   (≮, ≯) under NFC there;
// - Node 20's parser drops the empty segment that ".." leaves at the root of
//   a path under a scheme that is not special ("foo:/.." is "foo:" there,
//   while "foo:/." is "foo:/"); the Standard's path state appends the empty
//   string after either, as this parser does.
bool known_difference(std::string_view input, const util::Result<net::Url>& ours,
                      const std::string& node_href) {
  if (!ours) {
    if (ours.error().starts_with("Invalid URL: bad international host name")) return true;
    return ours.error() == "Invalid URL: forbidden character in host" &&
           input.find("\xCC\xB8") != input.npos;
  }
  if (ours->is_special() || ours->pathname() != "/") return false;
  const std::string& href = ours->href();
  const std::size_t slash = href.size() - ours->search().size() - ours->hash().size() - 1;
  return node_href == href.substr(0, slash) + href.substr(slash + 1);
}

TEST(UrlNode, GeneratedInputsMatchNodesUrl) {
  auto node = find_node();
  if (!node) GTEST_SKIP() << "node is not installed";

  std::mt19937 rng(20261217);
  std::vector<std::string> inputs;
  for (int i = 0; i < 100000; ++i)
    inputs.push_back(generate(rng));

  testsupport::Sandbox box;
  util::json::Value list = util::json::Value::array();
  for (const auto& in : inputs)
    list.push_back(in);
  box.write("inputs.json", list.dump());
  box.write("compare.js", R"JS(
const fs = require('fs');
const inputs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = inputs.map((s) => {
  try { return [true, new URL(s).href]; } catch (e) { return [false, '']; }
});
fs.writeFileSync(process.argv[3], JSON.stringify(out));
)JS");
  util::Command cmd(node->string());
  cmd.arg(box.path("compare.js").string())
      .arg(box.path("inputs.json").string())
      .arg(box.path("answers.json").string());
  auto run = util::run_capture(cmd, std::chrono::seconds(120), nullptr);
  ASSERT_TRUE(run.exited() && run.status.success()) << run.error << run.err;
  auto answers = util::json::Value::parse(box.read("answers.json"));
  ASSERT_EQ(answers.size(), inputs.size());

  int node_refused = 0, both_accepted = 0, listed = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const bool node_ok = answers[i][0].get<bool>();
    const std::string node_href = answers[i][1].get<std::string>();
    auto ours = net::Url::parse(inputs[i]);
    SCOPED_TRACE("input: " + util::json::quote(inputs[i]));
    if (!node_ok) {
      ++node_refused;
      EXPECT_FALSE(ours.ok()) << "accepted as " << ours->href();
      continue;
    }
    if (known_difference(inputs[i], ours, node_href)) {
      ++listed;
      continue;
    }
    ASSERT_TRUE(ours.ok()) << ours.error() << " (node: " << node_href << ")";
    ++both_accepted;
    EXPECT_EQ(ours->href(), node_href);
  }
  // The generator must reach both sides of the question.
  EXPECT_GT(node_refused, 10000);
  EXPECT_GT(both_accepted, 10000);
  RecordProperty("node_refused", node_refused);
  RecordProperty("both_accepted", both_accepted);
  RecordProperty("listed_differences", listed);
}

}  // namespace
