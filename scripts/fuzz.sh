#!/usr/bin/env bash
# Builds the fuzz targets and runs each one, in parallel, for a bounded time
# or number of runs. The corpus each target grows is kept between runs (by
# default in build/fuzz/corpus/<target>, or under --corpus DIR) and merged
# down to the inputs that add coverage after each run; an input that breaks a
# target is kept under fuzz/regressions/<target>/, which the ordinary test
# run replays. Each target prints one line: inputs run, coverage before and
# after, new inputs kept, corpus size and new breaks.
#
# Usage: scripts/fuzz.sh [--time SECONDS] [--runs N] [--jobs J] [--corpus DIR]
#                        [--nightly] [target...]
#   --time     wall time per target (default 60)
#   --runs     stop a target after N inputs (default: no limit)
#   --jobs     targets run at once (default: half the cores)
#   --corpus   where the grown corpora live (default build/fuzz/corpus)
#   --nightly  every target for 10 minutes, half the cores, corpus kept in
#              ~/.cache/kqz-fuzz (so it survives a clean build)
# Example, every target for an hour, four at a time:
#   scripts/fuzz.sh --time 3600 --jobs 4
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

time_limit=60
runs=-1
jobs=$(( $(nproc) / 2 ))
[ "$jobs" -ge 1 ] || jobs=1
corpus_root="$root/build/fuzz/corpus"
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --time) time_limit=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --corpus) corpus_root=$(realpath -m "$2"); shift 2 ;;
    --nightly) time_limit=600; corpus_root="${XDG_CACHE_HOME:-$HOME/.cache}/kqz-fuzz"; shift ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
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
  local work="$corpus_root/$t" kept="$root/fuzz/regressions/$t" log="$root/$out/$t.log"
  local dict=() merged="$corpus_root/.merge-$t"
  [ -f "$root/fuzz/dict/$t.dict" ] && dict=(-dict="$root/fuzz/dict/$t.dict")
  mkdir -p "$work" "$kept"
  local before_kept before_corpus
  before_kept=$(find "$kept" -type f | wc -l)
  before_corpus=$(find "$work" -type f | wc -l)
  # The first folder collects new inputs; the seeds and the kept crashes
  # are read from the others. An input is slow only past the time-out: a
  # loaded machine made a 30 ms input pass libFuzzer's own 10 s mark.
  set +e
  "$bin" "$work" "$root/fuzz/corpus/$t" "$kept" "${dict[@]}" \
    -max_total_time="$time_limit" -runs="$runs" -timeout=30 -report_slow_units=30 -rss_limit_mb=2048 \
    -artifact_prefix="$kept/" -print_final_stats=1 >"$log" 2>&1
  local rc=$?
  set -e
  # Keeps only the inputs that add coverage, so the corpus grows with what
  # the fuzzer learns rather than with every run.
  if [ "$rc" -eq 0 ]; then
    rm -rf "$merged" && mkdir -p "$merged"
    if "$bin" -merge=1 "$merged" "$work" "${dict[@]}" -timeout=30 -rss_limit_mb=2048 \
        >"$log.merge" 2>&1; then
      rm -rf "$work" && mv "$merged" "$work"
    else
      rm -rf "$merged"
    fi
  fi
  local done_runs new_units cov_start cov_end crashes after_corpus
  done_runs=$(grep -oE '^stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' || true)
  new_units=$(grep -oE '^stat::new_units_added: *[0-9]+' "$log" | grep -oE '[0-9]+$' || true)
  cov_start=$(grep -m1 -oE '#[0-9]+[[:space:]]+INITED cov: [0-9]+' "$log" | grep -oE '[0-9]+$' || true)
  cov_end=$(grep -oE ' cov: [0-9]+' "$log" | tail -1 | grep -oE '[0-9]+$' || true)
  crashes=$(( $(find "$kept" -type f | wc -l) - before_kept ))
  after_corpus=$(find "$work" -type f | wc -l)
  printf '%-18s runs %10s  cov %6s -> %-6s new inputs %5s  corpus %5d -> %-5d breaks %d  exit %d\n' \
    "$t" "${done_runs:-0}" "${cov_start:-?}" "${cov_end:-?}" "${new_units:-0}" \
    "$before_corpus" "$after_corpus" "$crashes" "$rc"
  [ "$rc" -eq 0 ] && [ "$crashes" -eq 0 ]
}
export -f run_one
export root out time_limit runs corpus_root

status=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} || status=1
if [ "$status" -ne 0 ]; then
  echo "A target failed: see $out/<target>.log; its input is kept under fuzz/regressions/." >&2
fi
exit "$status"
