#!/usr/bin/env bash
# Installs what is missing, builds and runs every test, then lists the
# skipped ones and fails when one was skipped that the set-up should have
# made possible.
# Usage: scripts/test.sh [ci|asan|tsan]   (default: ci)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-ci}
bash scripts/deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset" -j "$(nproc)"
bash scripts/check_skips.sh "build/$preset"
