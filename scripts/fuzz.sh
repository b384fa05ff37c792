#!/usr/bin/env bash
# Builds the fuzz targets and runs each one, in parallel, for a bounded time
# or number of runs. Inputs that find new paths stay in build/fuzz/corpus
# (kept between runs); an input that crashes a target is kept under
# fuzz/regressions/<target>/, which the ordinary test run replays.
#
# Usage: scripts/fuzz.sh [--time SECONDS] [--runs N] [--jobs J] [target...]
#   --time  wall time per target (default 60)
#   --runs  stop a target after N inputs (default: no limit)
#   --jobs  targets run at once (default: half the cores)
# Example, every target for an hour, four at a time:
#   scripts/fuzz.sh --time 3600 --jobs 4
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

time_limit=60
runs=-1
jobs=$(( $(nproc) / 2 ))
[ "$jobs" -ge 1 ] || jobs=1
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --time) time_limit=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/corpus/*/; do targets+=("$(basename "$f")"); done
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]/#/fuzz_}" >/dev/null

out=build/fuzz/runs
mkdir -p "$out"
run_one() {
  local t=$1 bin="$root/build/fuzz/fuzz/fuzz_$1"
  local work="$root/build/fuzz/corpus/$t" kept="$root/fuzz/regressions/$t"
  mkdir -p "$work" "$kept"
  local before
  before=$(find "$kept" -type f | wc -l)
  # The first folder collects new inputs; the seeds and the kept crashes
  # are read from the others.
  set +e
  "$bin" "$work" "$root/fuzz/corpus/$t" "$kept" \
    -max_total_time="$time_limit" -runs="$runs" -timeout=30 -rss_limit_mb=2048 \
    -artifact_prefix="$kept/" -print_final_stats=1 >"$root/$out/$t.log" 2>&1
  local rc=$?
  set -e
  local done_runs crashes
  done_runs=$(grep -oE '^stat::number_of_executed_units: *[0-9]+' "$root/$out/$t.log" | grep -oE '[0-9]+$' || echo 0)
  crashes=$(( $(find "$kept" -type f | wc -l) - before ))
  printf '%-18s runs %12s  new crashes %d  exit %d\n' "$t" "${done_runs:-0}" "$crashes" "$rc"
  [ "$rc" -eq 0 ] && [ "$crashes" -eq 0 ]
}
export -f run_one
export root out time_limit runs

status=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} || status=1
if [ "$status" -ne 0 ]; then
  echo "A target failed: see $out/<target>.log; its input is kept under fuzz/regressions/." >&2
fi
exit "$status"
