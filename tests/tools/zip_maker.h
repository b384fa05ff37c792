#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace toolstest {

namespace fs = std::filesystem;

// One zip member as python3's zipfile writes it: any stored name, any Unix
// st_mode (type bits included) in the external attributes.
struct ZipMember {
  std::string name;
  std::string data;
  unsigned mode = 0100644;
};

// Writes the zip; fails the current test when python3 does not succeed.
void make_zip(const fs::path& target, const std::vector<ZipMember>& members);

// Lower-case hex SHA-256 of a file's bytes or of a text.
std::string sha256_hex(const std::string& data);
std::string file_sha256(const fs::path& p);

// A shell script that prints one line for --version.
std::string version_script(const std::string& text);

}  // namespace toolstest
