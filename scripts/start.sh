#!/usr/bin/env bash
# Installs what is missing, builds and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)"
if [ -x build/dev/src/app/zorv ]; then
  exec build/dev/src/app/zorv "$@"
fi
echo "The window is not built yet; the modules that exist are built under build/dev."
