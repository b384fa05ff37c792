#include "platform/portal.h"

#include <cstring>

namespace platform::portal {

namespace {

// color-scheme is a uint32 (1 prefers dark, 0 and 2 do not); portals differ
// in how many variants they wrap it in, and GLib bounds the nesting of data
// it did not build itself.
std::optional<bool> dark_of(GVariant* value) {
  GVariant* v = g_variant_ref(value);
  while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  std::optional<bool> out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(v) == 1;
  g_variant_unref(v);
  return out;
}

}  // namespace

std::optional<bool> read_reply_dark(GVariant* reply) {
  if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)"))) return std::nullopt;
  GVariant* value = g_variant_get_child_value(reply, 0);
  auto out = dark_of(value);
  g_variant_unref(value);
  return out;
}

std::optional<bool> setting_changed_dark(GVariant* params) {
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return std::nullopt;
  const char* ns = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  std::optional<bool> out;
  if (std::strcmp(ns, "org.freedesktop.appearance") == 0 && std::strcmp(key, "color-scheme") == 0)
    out = dark_of(value);
  g_variant_unref(value);
  return out;
}

}  // namespace platform::portal
