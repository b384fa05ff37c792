/*
 * Decodes minisign keys and signature files and checks builds against them with libsodium. A
 * signature file has four lines: a comment, the signature over the data, the trusted comment and
 * the signature over that comment. verify_signature() takes them in order of cost: layout and key
 * id first, then the data, then the trusted comment. verify_file() only maps a file and hands its
 * bytes to the same check.
 */
#include "update/minisign.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <optional>
#include <string>
#include <vector>

#include "util/file.h"

namespace update {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // sodium_init() gives 1 when the library was already set up, which counts as ready; only a
  // negative result is a failure. The static makes it run once.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::string> from_base64(std::string_view text) {
  // Base64 text is longer than what it encodes, so a buffer of the text's size is enough: 56
  // characters give 42 bytes. Blanks and line ends are skipped; any other leftover makes `end`
  // stop short and the text is rejected.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \t\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The file's lines without their line ends; a last empty line is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b"; an empty
  // line in the middle is kept and counts towards the callers' line totals.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

util::Result<PublicKey> parse_public_key(std::string_view file_base64) {
  if (file_base64.empty()) return util::Err("No update key is configured in this build.");
  const util::Err bad("The update key of this build is not valid.");
  auto file = from_base64(file_base64);
  if (!file) return bad;
  auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return bad;
  auto raw = from_base64(lines[1]);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key. The key is marked "Ed" for both
  // signature forms.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return bad;
  PublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

util::Status verify_signature(const PublicKey& key, std::string_view data,
                              std::string_view signature_file) {
  if (!sodium_ready()) return util::Err("The signature check could not start.");
  const util::Err bad("The update's signature is not readable.");
  auto lines = lines_of(signature_file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return bad;
  auto sig = from_base64(lines[1]);
  auto global = from_base64(lines[3]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature. The sizes are checked before the
  // fixed offsets below are read.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) return bad;
  const std::string_view algorithm(sig->data(), 2);
  if (algorithm != "Ed" && algorithm != "ED") return bad;
  // Compared ahead of the signature, so that a wrong key gets its own message instead of a plain
  // mismatch.
  if (sig->compare(2, 8, std::string_view(reinterpret_cast<const char*>(key.key_id.data()), 8)) !=
      0) {
    return util::Err("The update was signed with another key than this build trusts.");
  }
  const std::string_view signature(sig->data() + 10, crypto_sign_BYTES);

  const util::Err mismatch("The update's signature does not match; it was not installed.");
  int verified;
  // The digest is unkeyed and 64 bytes long; in this form the signature covers those 64 bytes and
  // not the file.
  if (algorithm == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, bytes(data), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(bytes(signature), digest, sizeof digest, key.key.data());
  } else {
    verified =
        crypto_sign_verify_detached(bytes(signature), bytes(data), data.size(), key.key.data());
  }
  if (verified != 0) return mismatch;

  // The trusted comment is bound to this signature, so it cannot be moved
  // onto another build's signature.
  std::string signed_comment(signature);
  // The signed text is the 64 raw signature bytes followed by the comment without its "trusted
  // comment: " prefix and line end.
  signed_comment += lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(bytes(*global), bytes(signed_comment), signed_comment.size(),
                                  key.key.data()) != 0) {
    return mismatch;
  }
  return {};
}

util::Status verify_file(const PublicKey& key, const std::filesystem::path& path,
                         std::string_view signature_file) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Err("The update could not be read back: " + util::errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return util::Err("The update could not be read back: " + util::errno_text(err));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of 0, so an empty file is checked as empty data without a mapping.
  if (size == 0) {
    ::close(fd);
    return verify_signature(key, {}, signature_file);
  }
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // Kept before close(), which may change errno. The mapping stays valid once the descriptor is
  // closed.
  const int err = errno;
  ::close(fd);
  if (map == MAP_FAILED)
    return util::Err("The update could not be read back: " + util::errno_text(err));
  auto verified =
      verify_signature(key, std::string_view(static_cast<const char*>(map), size), signature_file);
  ::munmap(map, size);
  return verified;
}

}  // namespace update
