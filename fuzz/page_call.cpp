// The page's posted message and the command argument readers: a message is
// taken exactly when it is a JSON array of a token text, a name text and one
// argument value; the argument text handed on reads back to that value; and
// each argument reader gives a value exactly when the key holds one of its
// kind (a text, a text or null or nothing, a boolean, anything present),
// recording a reason otherwise.
#include <string>

#include "app/dispatcher.h"
#include "check.h"
#include "shell/bridge.h"
#include "util/json.h"

namespace {

void check_readers(const util::json::Value& args, const std::string& key) {
  const util::json::Value* v = args.is_object() && args.contains(key) ? &args.at(key) : nullptr;
  {
    app::Args a("cmd", args);
    auto t = a.text(key);
    KQZ_FUZZ_CHECK(t.has_value() == (v && v->is_string()));
    if (t) KQZ_FUZZ_CHECK(*t == v->get<std::string>());
    KQZ_FUZZ_CHECK(a.failed() == !t.has_value());
  }
  {
    app::Args a("cmd", args);
    auto t = a.optional_text(key);
    KQZ_FUZZ_CHECK(t.has_value() == (!v || v->is_null() || v->is_string()));
    if (t && *t) KQZ_FUZZ_CHECK(v && **t == v->get<std::string>());
    if (t && !*t) KQZ_FUZZ_CHECK(!v || v->is_null());
    KQZ_FUZZ_CHECK(a.failed() == !t.has_value());
  }
  {
    app::Args a("cmd", args);
    auto b = a.boolean(key);
    KQZ_FUZZ_CHECK(b.has_value() == (v && v->is_boolean()));
    if (b) KQZ_FUZZ_CHECK(*b == v->get<bool>());
    KQZ_FUZZ_CHECK(a.failed() == !b.has_value());
  }
  {
    app::Args a("cmd", args);
    KQZ_FUZZ_CHECK(a.value(key) == v);
    KQZ_FUZZ_CHECK(a.failed() == (v == nullptr));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = fuzz_text(data, size);
  auto call = shell::parse_call(message);
  auto doc = util::json::parse(message);
  const bool well_formed =
      doc && doc->is_array() && doc->size() == 3 && (*doc)[0].is_string() && (*doc)[1].is_string();
  KQZ_FUZZ_CHECK(call.ok() == well_formed);
  if (!call) return 0;
  KQZ_FUZZ_CHECK(call->token == (*doc)[0].get<std::string>());
  KQZ_FUZZ_CHECK(call->name == (*doc)[1].get<std::string>());
  auto args = util::json::parse(call->args_json);
  KQZ_FUZZ_CHECK(args.ok() && *args == (*doc)[2]);

  if (args->is_object()) {
    for (auto it = args->begin(); it != args->end(); ++it)
      check_readers(*args, it.key());
  }
  check_readers(*args, "missing key");
  return 0;
}
