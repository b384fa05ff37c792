#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "support/fixture_server.h"
#include "support/sandbox.h"
#include "util/process.h"

// Keys and signatures made at test time with Debian's minisign, and an
// https update server that publishes one build.
namespace updatetest {

namespace fs = std::filesystem;

// Runs minisign with `args`; the test fails when it does not exit 0.
inline void minisign(const std::vector<std::string>& args) {
  auto child = util::new_tool_command("minisign")
                   .args(args)
                   .set_stdout(util::Stdio::null)
                   .set_stderr(util::Stdio::null)
                   .start();
  ASSERT_TRUE(child) << child.error();
  auto status = child->wait();
  ASSERT_TRUE(status && status->success()) << "minisign failed";
}

// A password-less key pair in its own folder.
class KeyPair {
 public:
  KeyPair() {
    minisign({"-G", "-W", "-p", pub().string(), "-s", sec().string()});
    std::string file = testsupport::read_all(pub());
    std::string b64(sodium_base64_ENCODED_LEN(file.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(file.data()),
                      file.size(), sodium_base64_VARIANT_ORIGINAL);
    b64.resize(b64.size() - 1);
    pubkey_ = b64;
  }
  // Base64 of the public-key file, the build setting's form.
  const std::string& pubkey() const { return pubkey_; }

  // The text of a signature file for `data`: prehashed ("ED") by default,
  // the legacy form ("Ed") with `legacy`.
  std::string sign(const std::string& data, bool legacy = false,
                   const std::string& trusted = "timestamp:1 file:zorv") const {
    testsupport::Sandbox tmp;
    fs::path file = tmp.write("build", data);
    std::vector<std::string> args = {
        "-S", "-s",   sec().string(), "-m", file.string(), "-x", tmp.path("build.minisig").string(),
        "-t", trusted};
    if (legacy) args.push_back("-l");
    minisign(args);
    return testsupport::read_all(tmp.path("build.minisig"));
  }

 private:
  fs::path pub() const { return box_.path("k.pub"); }
  fs::path sec() const { return box_.path("k.sec"); }
  testsupport::Sandbox box_;
  std::string pubkey_;
};

inline std::string base64(const std::string& data) {
  std::string b64(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(data.data()),
                    data.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.resize(b64.size() - 1);
  return b64;
}

inline std::string arch() {
#if defined(__aarch64__)
  return "aarch64";
#else
  return "x86_64";
#endif
}

// The update document offering `version` with its build at "/build" and
// the signature text `signature`.
inline std::string manifest(const testsupport::FixtureServer& server, const std::string& version,
                            const std::string& signature, const std::string& notes = "Fixes") {
  return R"({"version":")" + version + R"(","notes":")" + notes +
         R"(","pub_date":"2025-01-01T00:00:00Z","platforms":{"linux-)" + arch() + R"(":{"url":")" +
         server.url("/build") + R"(","signature":")" + base64(signature) + R"("}}})";
}

// A new build: a shell script that says its version as the program's
// `--version` does.
inline std::string build_script(const std::string& version) {
  return "#!/bin/sh\necho ZORV Video Downloader " + version + "\n";
}

// Publishes `build` as version `version`, signed by `keys`.
inline void publish(testsupport::FixtureServer& server, const KeyPair& keys,
                    const std::string& version, const std::string& build) {
  server.answer("/update/latest-linux.json", 200, manifest(server, version, keys.sign(build)));
  server.answer("/build", 200, build);
}

[[maybe_unused]] inline const bool kReady = [] {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return sodium_init() >= 0;
}();

}  // namespace updatetest
