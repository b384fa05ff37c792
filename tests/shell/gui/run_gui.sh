#!/bin/sh
# Runs one real-window test process on its own X server and session bus,
# with HOME and the XDG folders in a temporary folder (WebKit, Mesa and
# dconf write there).
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kqz-gui-XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config"
export XDG_CACHE_HOME="$HOME/.cache" XDG_STATE_HOME="$HOME/.local/state"
export XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$@"
