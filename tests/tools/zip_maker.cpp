/*
 * Builds zip archives and small scripts as test input, and computes SHA-256 digests to compare
 * them by. An archive is described in a JSON file next to the target, and a python3 child turns
 * that description into the zip.
 */
#include "zip_maker.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <sstream>

#include "util/process.h"

namespace toolstest {

namespace {

// libcurl wants one global set-up per process, before any thread uses it.
[[maybe_unused]] const bool curl_ready = [] {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // sodium_init gives 1 when the library is already set up, so both 0 and 1 count as ready.
  return sodium_init() >= 0;
}();

std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned, because a negative char would index before the digits: byte 0xE9 gives 14 and 9, so
  // "e9".
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// create_system 3 marks the entry as made on Unix, so readers take the upper 16 attribute bits as
// st_mode. The compression type is repeated per member because writestr follows the ZipInfo, whose
// default is uncompressed.
constexpr const char* kMaker = R"(
import json, sys, zipfile
spec = json.load(open(sys.argv[2]))
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for m in spec:
        info = zipfile.ZipInfo(m["name"], date_time=(2020, 1, 1, 0, 0, 0))
        info.create_system = 3
        info.external_attr = m["mode"] << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, bytes.fromhex(m["data"]))
)";

}  // namespace

void make_zip(const fs::path& target, const std::vector<ZipMember>& members) {
  std::ostringstream spec;
  spec << "[";
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Names go through JSON as \u escapes of their bytes (latin-1 in python
    // would change them), so only ASCII names are used by the tests.
    std::string name;
    for (char c : members[i].name) {
      if (c == '"' || c == '\\') name += '\\';
      name += c;
    }
    // JSON has no octal, so the mode goes out in decimal: 0100644 as 33188.
    spec << (i ? "," : "") << "{\"name\":\"" << name << "\",\"data\":\"" << hex(members[i].data)
         << "\",\"mode\":" << members[i].mode << "}";
  }
  spec << "]";
  const fs::path spec_path = fs::path(target).concat(".spec.json");
  // The temporary stream closes at the end of this statement, so the description is on disk before
  // python3 opens it.
  std::ofstream(spec_path) << spec.str();
  auto child = util::new_tool_command("/usr/bin/python3")
                   .arg("-c")
                   .arg(kMaker)
                   .arg(target.string())
                   .arg(spec_path.string())
                   .start();
  ASSERT_TRUE(child) << child.error();
  auto status = child->wait();
  ASSERT_TRUE(status && status->success()) << "python3 could not write " << target;
  fs::remove(spec_path);
}

std::string sha256_hex(const std::string& data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return hex(std::string(reinterpret_cast<const char*>(d), sizeof d));
}

std::string file_sha256(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return sha256_hex(ss.str());
}

std::string version_script(const std::string& text) {
  // The text sits inside single quotes and so must not contain one.
  return "#!/bin/sh\necho '" + text + "'\n";
}

}  // namespace toolstest
