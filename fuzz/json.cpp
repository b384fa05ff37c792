// The strict JSON reader: it accepts exactly what an independent strict
// acceptor accepts; what it accepts writes back as text that reads again to
// the same value, writing is stable from then on, and the written text made
// wrong in the ways a lenient reader forgives (a key twice, a trailing
// comma, a NUL and more text) is refused.
#include "util/json.h"
#include "check.h"
#include "json_oracle.h"

namespace {

// The first member of the first non-empty object, written again in front.
bool repeat_first_key(const util::json::Value& v, std::string& text) {
  if (v.is_object() && !v.empty()) {
    auto it = v.begin();
    util::json::Writer w;
    w.begin_object();
    w.key(it.key());
    w.value(it.value());
    for (auto m = v.begin(); m != v.end(); ++m) {
      w.key(m.key());
      w.value(m.value());
    }
    w.end_object();
    text = w.str();
    return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz_text(data, size);
  auto v = util::json::parse(input);
  KQZ_FUZZ_CHECK(v.ok() == fuzzjson::strictly_accepted(input));
  if (!v) return 0;
  util::json::Writer w;
  w.value(*v);
  const std::string& text = w.str();
  auto again = util::json::parse(text);
  KQZ_FUZZ_CHECK(again.ok());
  KQZ_FUZZ_CHECK(*again == *v);
  util::json::Writer w2;
  w2.value(*again);
  KQZ_FUZZ_CHECK(w2.str() == text);

  std::string twice;
  if (repeat_first_key(*v, twice)) KQZ_FUZZ_CHECK(!util::json::parse(twice).ok());
  if ((v->is_array() || v->is_object()) && !v->empty()) {
    std::string comma = text;
    comma.insert(comma.size() - 1, ",");
    KQZ_FUZZ_CHECK(!util::json::parse(comma).ok());
  }
  KQZ_FUZZ_CHECK(!util::json::parse(text + std::string(1, '\0') + "1").ok());
  KQZ_FUZZ_CHECK(!util::json::parse(std::string(input) + std::string(1, '\0')).ok());
  return 0;
}
