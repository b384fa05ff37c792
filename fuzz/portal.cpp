// The settings portal's colour-scheme reply and signal. The input is a
// GVariant type string, a NUL, then bytes read as that type's serialised
// form (untrusted, as GDBus hands a peer's message on). Properties: no GLib
// check is ever tripped (a critical or warning ends the run), and the
// reader's answer equals one found by walking the value child by child.
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "check.h"
#include "platform/portal.h"

namespace {

// GLib's checks log a critical and carry on; here they end the run the way
// a broken property does (not through GLib's own fatal path, which traps).
const bool fatal_checks = [] {
  g_log_set_default_handler(
      [](const gchar*, GLogLevelFlags level, const gchar* message, gpointer) {
        if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
          std::fprintf(stderr, "GLib check tripped: %s\n", message);
          std::abort();
        }
      },
      nullptr);
  return true;
}();

// The oracle: children by index, strings compared by their printed form.
std::optional<bool> expected_of(GVariant* v) {
  if (g_variant_classify(v) == G_VARIANT_CLASS_VARIANT) {
    GVariant* inner = g_variant_get_child_value(v, 0);
    auto out = expected_of(inner);
    g_variant_unref(inner);
    return out;
  }
  if (std::strcmp(g_variant_get_type_string(v), "u") != 0) return std::nullopt;
  guint32 n = 0;
  g_variant_get(v, "u", &n);
  return n == 1;
}

std::string printed(GVariant* tuple, gsize i) {
  GVariant* child = g_variant_get_child_value(tuple, i);
  gchar* text = g_variant_print(child, FALSE);
  std::string out = text;
  g_free(text);
  g_variant_unref(child);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fatal_checks;
  const std::string_view text = fuzz_text(data, size);
  const auto nul = text.find('\0');
  if (nul == std::string_view::npos) return 0;
  const std::string type(text.substr(0, nul));
  if (!g_variant_type_string_is_valid(type.c_str())) return 0;
  if (!g_variant_type_is_definite(G_VARIANT_TYPE(type.c_str()))) return 0;
  const auto body = text.substr(nul + 1);
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GVariant* value =
      g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(type.c_str()), bytes, FALSE));
  g_bytes_unref(bytes);

  const auto reply = platform::portal::read_reply_dark(value);
  const auto change = platform::portal::setting_changed_dark(value);
  if (type == "(v)") {
    GVariant* inner = g_variant_get_child_value(value, 0);
    KQZ_FUZZ_CHECK(reply == expected_of(inner));
    g_variant_unref(inner);
  } else {
    KQZ_FUZZ_CHECK(!reply);
  }
  if (type == "(ssv)" && printed(value, 0) == "'org.freedesktop.appearance'" &&
      printed(value, 1) == "'color-scheme'") {
    GVariant* inner = g_variant_get_child_value(value, 2);
    KQZ_FUZZ_CHECK(change == expected_of(inner));
    g_variant_unref(inner);
  } else {
    KQZ_FUZZ_CHECK(!change);
  }
  g_variant_unref(value);
  return 0;
}
