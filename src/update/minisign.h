#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "util/result.h"

// Detached minisign signatures: the "Ed" form signs the file itself, the
// "ED" form its BLAKE2b-512 digest; both carry a trusted comment that has a
// signature of its own.
namespace update {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// `file_base64` is base64 of a whole public-key file (its comment line and
// its key line), the form the build setting holds.
util::Result<PublicKey> parse_public_key(std::string_view file_base64);

// Checks `data` against the text of a signature file. Succeeds only when the
// key id matches, the signature over the data holds and the trusted comment
// is signed too.
util::Status verify_signature(const PublicKey& key, std::string_view data,
                              std::string_view signature_file);

// verify_signature over the bytes of the file at `path`, mapped rather than
// read, so that a large file costs no memory of its own.
util::Status verify_file(const PublicKey& key, const std::filesystem::path& path,
                         std::string_view signature_file);

}  // namespace update
