#!/usr/bin/env bash
# Installs what is missing, builds the program (an optimised build without the
# tests) and starts it. The first build compiles the program's 120-odd files and
# takes a few minutes; later starts rebuild only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
bash scripts/deps.sh
cmake --preset release >/dev/null
[ -x build/release/src/app/zorv ] ||
  echo "Building the program for the first time (120-odd files): this takes a few minutes."
cmake --build --preset release -j "$(nproc)"
exe=$repo/build/release/src/app/zorv
[ -x "$exe" ] || { echo "The build did not produce $exe." >&2; exit 1; }
app_id=$(sed -n 's/^KQZ_APP_ID:STRING=//p' build/release/CMakeCache.txt)
# The tools come from the repository's local tool source (Debian's yt-dlp,
# ffmpeg and aria2, deno from npm), installed through the program's own
# verified path; the source stops when the program ends. The menu entry
# starts the program the same way.
launch=("$repo/scripts/tool-source" run "$repo/build/release/tool-source" -- "$exe")
bash scripts/install-desktop-entry.sh "${launch[0]}" "$app_id" build/release/icons "${launch[@]:1}"
exec "${launch[@]}" "$@"
