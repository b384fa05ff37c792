/*
 * Checks how a request path is turned into an entry of an asset table, first on a small table made
 * here and then on the table built into the program. For the built-in one it works out the
 * script's hash again and compares it with the stored one, since a browser refuses a script whose
 * hash does not match the policy.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

namespace {

const shell::AssetTable& sample() {
  static const shell::AssetTable t{{{"/index.html", "<doc>"},
                                    {"/app.js", "js"},
                                    {"/app.css", "css"},
                                    {"/docs/index.html", "<docs>"}},
                                   {"'sha256-x'"}};
  return t;
}

TEST(Assets, ResolutionTable) {
  struct Case {
    const char* path;
    const char* key;
  };
  // One trailing slash is dropped, a missing ".html" or "/index.html" is filled in, and escapes
  // are decoded first, so "%2E" finds the dot. Whatever still matches nothing, such as a doubled
  // slash or the lone byte from "%ff", falls back to "/index.html" and does not fail.
  const Case cases[] = {
      {"/", "/index.html"},           {"", "/index.html"},
      {"/index", "/index.html"},      {"/index.html", "/index.html"},
      {"/app.js", "/app.js"},         {"/app.css", "/app.css"},
      {"/app.css/", "/app.css"},      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"}, {"/no/such/file.js", "/index.html"},
      {"/app%2Ecss", "/app.css"},     {"/%ff", "/index.html"},
      {"/app.css//", "/index.html"},
  };
  for (const auto& c : cases) {
    auto r = shell::resolve_asset(sample(), c.path);
    // Stops before r is dereferenced, which an empty result would not allow.
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->asset->key, c.key) << c.path;
  }
}

TEST(Assets, OnlyDocumentsCarryThePolicy) {
  auto doc = shell::resolve_asset(sample(), "/");
  auto js = shell::resolve_asset(sample(), "/app.js");
  auto css = shell::resolve_asset(sample(), "/app.css/");
  ASSERT_TRUE(doc && js && css);
  EXPECT_TRUE(doc->is_document);
  EXPECT_FALSE(js->is_document);
  EXPECT_FALSE(css->is_document);
  EXPECT_EQ(doc->content_type, "text/html");
  EXPECT_EQ(js->content_type, "text/javascript");
  EXPECT_EQ(css->content_type, "text/css");
}

// The fallback needs "/index.html" in the table. Without it an unknown path yields nothing, while
// an exact match still works.
TEST(Assets, MissingDocumentFails) {
  shell::AssetTable t{{{"/app.js", "js"}}, {}};
  EXPECT_FALSE(shell::resolve_asset(t, "/nothing"));
  EXPECT_TRUE(shell::resolve_asset(t, "/app.js"));
}

TEST(Assets, ContentTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/app.js", "text/javascript"},
      {"/app.css", "text/css"},
      {"/x.svg", "image/svg+xml"},
      {"/noext", "application/octet-stream"},
  };
  for (auto [key, type] : cases)
    EXPECT_EQ(shell::content_type_for(key), type) << key;
}

TEST(Assets, EmbeddedTableHoldsThePageAndItsScriptHash) {
  const auto& t = shell::embedded_assets();
  for (const char* key : {"/index.html", "/app.js", "/app.css"}) {
    const auto* a = t.find(key);
    ASSERT_NE(a, nullptr) << key;
    EXPECT_FALSE(a->bytes.empty()) << key;
  }
  // The script is joined from one file per area; the directive that makes it
  // strict must stay its first statement.
  std::string script(t.find("/app.js")->bytes);
  EXPECT_TRUE(script.starts_with("'use strict';\n")) << script.substr(0, 80);
  // The hash is taken over the script with CR LF turned into LF.
  for (std::size_t p; (p = script.find("\r\n")) != std::string::npos;)
    script.erase(p, 1);
  // Raw digest of 32 bytes; the policy wants it in base64 with padding.
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  // The macro's length includes the closing NUL, so b64 can be used as a C string below.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  ASSERT_EQ(t.script_hashes.size(), 1u);
  EXPECT_EQ(t.script_hashes[0], "'sha256-" + std::string(b64) + "'");
  // 8 characters for the opening quote and "sha256-", 44 for 32 bytes in base64, and 1 for the
  // closing quote make 53.
  EXPECT_EQ(t.script_hashes[0].size(), 53u);
}

}  // namespace
