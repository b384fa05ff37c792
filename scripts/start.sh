#!/usr/bin/env bash
# Installs what is missing, builds and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)"
if [ -x build/dev/src/app/zorv ]; then
  app_id=$(sed -n 's/^KQZ_APP_ID:STRING=//p' build/dev/CMakeCache.txt)
  bash scripts/install-desktop-entry.sh build/dev/src/app/zorv "$app_id" build/dev/icons
  # The tools come from the repository's local tool source (Debian's yt-dlp,
  # ffmpeg and aria2, deno from npm), installed through the program's own
  # verified path; the source stops when the program ends.
  exec scripts/tool-source run build/dev/tool-source -- build/dev/src/app/zorv "$@"
fi
echo "The window is not built yet; the modules that exist are built under build/dev."
