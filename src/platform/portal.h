#pragma once

#include <glib.h>

#include <optional>

// The desktop's colour preference as the settings portal reports it. The
// portal is another program on the session bus, so its reply and its
// signals are read as outside data: a value of another type than the
// documented one means no preference, never a GLib check tripped.
namespace platform::portal {

// The answer to Read("org.freedesktop.appearance", "color-scheme"), typed
// "(v)": dark (true), light (false), or none.
std::optional<bool> read_reply_dark(GVariant* reply);

// A SettingChanged signal's parameters, typed "(ssv)": the preference when
// the signal is about the colour scheme, else none.
std::optional<bool> setting_changed_dark(GVariant* params);

}  // namespace platform::portal
