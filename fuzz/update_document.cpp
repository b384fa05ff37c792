// The update server's document: an offer is only ever for a newer version,
// with an address and the signature's bytes; and the offer, written back as
// a document of its own, reads again to the same offer.
#include <sodium.h>

#include <string>

#include "check.h"
#include "update/updater.h"
#include "util/json.h"

namespace {

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const update::Version running = *update::parse_version("1.0.0");
  auto doc = util::json::parse(fuzz_text(data, size));
  if (!doc) return 0;
  auto offer = update::read_offer(*doc, running, "x86_64");
  if (!offer || !*offer) return 0;
  const update::Offer& o = **offer;
  auto version = update::parse_version(o.version);
  KQZ_FUZZ_CHECK(version && update::compare_versions(*version, running) > 0);
  KQZ_FUZZ_CHECK(!o.url.empty());

  util::json::Writer w;
  w.begin_object();
  w.key("version").value(o.version);
  if (o.notes) w.key("notes").value(*o.notes);
  w.key("platforms").begin_object().key("linux-x86_64").begin_object();
  w.key("url").value(o.url);
  w.key("signature").value(base64(o.signature));
  w.end_object().end_object().end_object();
  auto again_doc = util::json::parse(w.take());
  KQZ_FUZZ_CHECK(again_doc.ok());
  auto again = update::read_offer(*again_doc, running, "x86_64");
  KQZ_FUZZ_CHECK(again && *again);
  KQZ_FUZZ_CHECK((*again)->version == o.version && (*again)->notes == o.notes &&
                 (*again)->url == o.url && (*again)->signature == o.signature);
  // Another architecture's build is never offered in its place.
  auto other = update::read_offer(*again_doc, running, "aarch64");
  KQZ_FUZZ_CHECK(!other);
  return 0;
}
