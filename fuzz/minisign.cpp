// The signature reader: no signature file verifies data under a key that
// never signed anything, and the public-key reader accepts only whole keys.
#include "update/minisign.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A random key in the file form ("untrusted comment" line, then the key
  // line: "Ed", an 8-byte id and a 32-byte key, base64).
  static const update::PublicKey key = [] {
    update::PublicKey k;
    for (std::size_t i = 0; i < k.key_id.size(); ++i)
      k.key_id[i] = static_cast<std::uint8_t>(0x11 * (i + 1));
    for (std::size_t i = 0; i < k.key.size(); ++i)
      k.key[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return k;
  }();
  auto text = fuzz_text(data, size);
  // The first line is the signed data, the rest the signature file.
  auto nl = text.find('\n');
  auto signed_data = text.substr(0, nl == text.npos ? text.size() : nl);
  auto sig = nl == text.npos ? std::string_view{} : text.substr(nl + 1);
  KQZ_FUZZ_CHECK(!update::verify_signature(key, signed_data, sig).ok());
  (void)update::parse_public_key(text);
  return 0;
}
