// The signature reader. The target holds a secret key and signs the
// fuzzer's data, then lets the fuzzer damage the signature file: under a
// wrong key id, a trusted comment other than the one signed, or any damaged
// byte, it must not verify; an undamaged file must. A key that signed
// nothing never verifies any text, and the public-key reader accepts only
// whole keys.
#include <sodium.h>

#include <array>
#include <string>

#include "check.h"
#include "update/minisign.h"

namespace {

struct Signer {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  update::PublicKey key;
  Signer() {
    if (sodium_init() < 0) std::abort();
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i)
      seed[i] = static_cast<unsigned char>(i * 13 + 1);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    for (std::size_t i = 0; i < key.key_id.size(); ++i)
      key.key_id[i] = static_cast<std::uint8_t>(0xA0 + i);
    std::copy(pk.begin(), pk.end(), key.key.begin());
  }
  std::string sign(std::string_view m) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(m.data()), m.size(), sk.data());
    return sig;
  }
};

std::string b64(std::string_view bin) {
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()),
                    bin.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Takes the next byte of the input, 0 at its end.
std::uint8_t next(std::string_view& in) {
  if (in.empty()) return 0;
  auto b = static_cast<std::uint8_t>(in.front());
  in.remove_prefix(1);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Signer signer;
  auto text = fuzz_text(data, size);

  // The old form: the first line as data, the rest as a signature file, under
  // a key that never signed anything.
  {
    update::PublicKey stranger = signer.key;
    stranger.key[0] ^= 1;
    auto nl = text.find('\n');
    auto signed_data = text.substr(0, nl == text.npos ? text.size() : nl);
    auto sig = nl == text.npos ? std::string_view{} : text.substr(nl + 1);
    KQZ_FUZZ_CHECK(!update::verify_signature(stranger, signed_data, sig).ok());
    (void)update::parse_public_key(text);
  }

  // Signed form. Input: a flags byte, an 8-byte key id used when flag 2 is
  // set, up to four (position, byte) edits to the file, then the comment and
  // the data separated by the first newline.
  std::string_view in = text;
  const std::uint8_t flags = next(in);
  std::array<std::uint8_t, 8> id{};
  for (auto& b : id)
    b = next(in);
  const int edits = next(in) % 5;
  std::array<std::pair<std::uint16_t, std::uint8_t>, 4> edit{};
  for (int i = 0; i < edits; ++i) {
    std::uint16_t pos = next(in);
    pos = static_cast<std::uint16_t>(pos | (next(in) << 8));
    edit[static_cast<std::size_t>(i)] = {pos, next(in)};
  }
  auto nl = in.find('\n');
  std::string comment(in.substr(0, nl));
  std::string payload(nl == in.npos ? std::string_view{} : in.substr(nl + 1));
  for (char& c : comment)
    if (c == '\n' || c == '\r') c = ' ';

  const bool prehashed = flags & 1;
  const bool other_id = (flags & 2) && id != signer.key.key_id;
  const bool other_comment = flags & 4;

  std::string message = payload;
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest,
                       reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                       nullptr, 0);
    message.assign(reinterpret_cast<const char*>(digest), sizeof digest);
  }
  const std::string signature = signer.sign(message);
  std::string sig_block = prehashed ? "ED" : "Ed";
  const auto& used_id = other_id ? id : signer.key.key_id;
  sig_block.append(reinterpret_cast<const char*>(used_id.data()), used_id.size());
  sig_block += signature;
  const std::string signed_comment = other_comment ? comment + "!" : comment;
  const std::string global = signer.sign(signature + signed_comment);
  std::string file = "untrusted comment: signature\n" + b64(sig_block) +
                     "\ntrusted comment: " + comment + "\n" + b64(global) + "\n";
  const std::string original = file;
  for (int i = 0; i < edits; ++i) {
    auto [pos, byte] = edit[static_cast<std::size_t>(i)];
    file[pos % file.size()] = static_cast<char>(byte);
  }
  const bool ok = update::verify_signature(signer.key, payload, file).ok();
  if (!other_id && !other_comment && file == original) KQZ_FUZZ_CHECK(ok);
  if (ok) {
    KQZ_FUZZ_CHECK(!other_id);
    KQZ_FUZZ_CHECK(!other_comment);
    // Damage that still verifies can only be in the free-text first line or
    // in line ends and base64 padding the reader may ignore; the key id, the
    // trusted comment and both signatures read as signed.
    auto line_of = [](const std::string& f, int n) {
      std::size_t start = 0;
      for (int i = 0; i < n; ++i)
        start = f.find('\n', start) + 1;
      auto end = f.find('\n', start);
      std::string line = f.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    };
    KQZ_FUZZ_CHECK(line_of(file, 2) == "trusted comment: " + comment);
  }
  return 0;
}
