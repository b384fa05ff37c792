#!/usr/bin/env bash
# Measures whether the fuzz properties catch the faults they exist for. Each
# patch in this folder plants one realistic reader fault; for each, in turn,
# a scratch copy of the tree gets the patch, its target is built in the fuzz
# preset and run from the seeds for at most --time seconds, and the fault is
# reported found (the target broke) or not found. Not part of CI: a full run
# takes minutes per fault.
#
# Usage: fuzz/planted/run.sh [--time SECONDS] [--scratch DIR] [patch-name...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
time_limit=300
scratch=${TMPDIR:-/tmp}/kqz-planted
names=()
while [ $# -gt 0 ]; do
  case "$1" in
    --time) time_limit=$2; shift 2 ;;
    --scratch) scratch=$2; shift 2 ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) names+=("${1%.patch}"); shift ;;
  esac
done
if [ ${#names[@]} -eq 0 ]; then
  for p in "$here"/*.patch; do names+=("$(basename "$p" .patch)"); done
fi

target_of() {
  case "$1" in
    json-*) echo json ;;
    jobs-*) echo jobs ;;
    settings-*) echo settings ;;
    zip-*) echo zip_extract ;;
    minisign-*) echo minisign ;;
    cookie-*) echo bridge_add ;;
    portal-*) echo portal ;;
    torrent-*) echo torrent_names ;;
    file-host-*|disposition-*) echo file_hosts ;;
    *) echo "no target known for $1" >&2; return 1 ;;
  esac
}

# One scratch copy of the tree (kept between runs so builds stay warm).
mkdir -p "$scratch/src"
# Every file gets a fresh time stamp, so nothing built from an earlier plant
# is taken for current.
tar -C "$root" --exclude=./build --exclude=./node_modules --exclude=./.git -cf - . |
  tar -C "$scratch/src" -m -xf -
cd "$scratch/src"
cmake --preset fuzz >/dev/null

found=0
for name in "${names[@]}"; do
  target=$(target_of "$name")
  if ! patch -s -p1 --dry-run <"$here/$name.patch" >/dev/null; then
    printf '%-28s %-12s %s\n' "$name" "$target" "does not apply: refresh the patch against the reader"
    continue
  fi
  patch -s -p1 <"$here/$name.patch"
  result="build failed"
  if cmake --build --preset fuzz --target "fuzz_$target" >"$scratch/$name.build.log" 2>&1; then
    art="$scratch/artifacts-$name"
    rm -rf "$art" "$scratch/corpus-$name" && mkdir -p "$art" "$scratch/corpus-$name"
    dict=()
    [ -f fuzz/dict/$target.dict ] && dict=(-dict=fuzz/dict/$target.dict)
    start=$(date +%s.%N)
    set +e
    "build/fuzz/fuzz/fuzz_$target" "$scratch/corpus-$name" "fuzz/corpus/$target" "${dict[@]}" \
      -max_total_time="$time_limit" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$art/" >"$scratch/$name.log" 2>&1
    rc=$?
    set -e
    secs=$(echo "$(date +%s.%N) - $start" | bc)
    runs=$(grep -oE '^stat::number_of_executed_units: *[0-9]+' "$scratch/$name.log" | grep -oE '[0-9]+$' || true)
    if [ "$rc" -ne 0 ] && [ -n "$(ls -A "$art")" ]; then
      why=$(grep -m1 -oE 'property broken: .*|GLib check tripped: .*|ERROR: [A-Za-z]+Sanitizer: [a-z-]+' "$scratch/$name.log" || true)
      result=$(printf 'FOUND in %.1f s (%s runs): %s' "$secs" "${runs:-?}" "$why")
      found=$((found + 1))
    else
      result=$(printf 'not found in %.0f s (%s runs)' "$secs" "${runs:-?}")
    fi
  fi
  patch -s -R -p1 <"$here/$name.patch"
  printf '%-28s %-12s %s\n' "$name" "$target" "$result"
done
echo "found $found of ${#names[@]}"
[ "$found" -eq ${#names[@]} ]
