#!/usr/bin/env bash
# Installs the program's desktop entry for the current user, with the
# program's icon in every size of the built icon-theme tree (ICONS, the
# build's "icons" folder), and makes it the handler of the program's own
# rozivi: links. The entry runs EXECUTABLE with the ARGs (absolute paths)
# and the link, if any.
# Usage: scripts/install-desktop-entry.sh EXECUTABLE APP_ID ICONS [ARG...]
set -euo pipefail
exe=$(realpath "$1")
app_id=$2
icons=$3
shift 3
data="${XDG_DATA_HOME:-$HOME/.local/share}"
apps="$data/applications"

# Only this program's own files, each where the theme looks for its size.
for src in "$icons"/hicolor/*/apps/"$app_id".png "$icons"/hicolor/scalable/apps/"$app_id".svg; do
  [ -f "$src" ] || { echo "no icon in $icons" >&2; exit 1; }
  rel=${src#"$icons"/}
  dest="$data/icons/$rel"
  if ! cmp -s "$src" "$dest" 2>/dev/null; then
    mkdir -p "$(dirname "$dest")"
    cp "$src" "$dest.tmp"
    mv "$dest.tmp" "$dest"
  fi
done
command -v gtk-update-icon-cache >/dev/null && [ -f "$data/icons/hicolor/index.theme" ] &&
  gtk-update-icon-cache -q "$data/icons/hicolor" || true

mkdir -p "$apps"
entry="$apps/$app_id.desktop"

# Exec quoting of the Desktop Entry rules: each argument in double quotes
# with ", `, $ and \ escaped, then every backslash doubled for the string
# value.
exec_arg() {
  printf '"%s"' "$(printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e 's/`/\\`/g' \
    -e 's/\$/\\$/g' -e 's/%/%%/g' -e 's/\\/\\\\/g')"
}
command_line=$(exec_arg "$exe")
for arg in "$@"; do command_line+=" $(exec_arg "$arg")"; done
content="[Desktop Entry]
Type=Application
Name=ZORV Video Downloader
Comment=Download video and audio from web links
Exec=$command_line %u
Icon=$app_id
Terminal=false
Categories=AudioVideo;Video;
MimeType=x-scheme-handler/rozivi;
StartupNotify=true
StartupWMClass=$app_id"

if [ ! -f "$entry" ] || [ "$(cat "$entry")" != "$content" ]; then
  printf '%s\n' "$content" > "$entry.tmp"
  mv "$entry.tmp" "$entry"
  command -v update-desktop-database >/dev/null && update-desktop-database -q "$apps" || true
fi
if command -v xdg-mime >/dev/null; then
  current=$(xdg-mime query default x-scheme-handler/rozivi 2>/dev/null || true)
  [ "$current" = "$app_id.desktop" ] || xdg-mime default "$app_id.desktop" x-scheme-handler/rozivi || true
fi
