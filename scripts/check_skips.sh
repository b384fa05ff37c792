#!/usr/bin/env bash
# Lists the tests a ctest run skipped, each with the reason it gave, and
# fails when one was skipped for want of something the set-up installs
# (scripts/deps.sh): such a check must run wherever the README's set-up was
# done. A helper entry that only runs as another test's child ("run by ...")
# and a skip for the machine itself (hardware, kernel features) are listed
# but do not fail.
#
# Usage: scripts/check_skips.sh BUILD_DIR
set -euo pipefail
log="$1/Testing/Temporary/LastTest.log"
[ -f "$log" ] || { echo "no test log at $log" >&2; exit 2; }

# Reasons that mean the set-up's packages are missing.
setup_reason='is not installed|is needed|locale could be made|desktop-file-validate'

skips=$(awk '
  /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); reason = "" }
  want_reason { reason = $0; want_reason = 0 }
  /: Skipped$/ { want_reason = 1 }
  /\[  SKIPPED \] [A-Za-z_0-9]+\.[A-Za-z_0-9]+ \(/ {
    if (reason == "") reason = "(no reason given)"
    print name "\t" reason
  }' "$log" | sort -u)

status=0
while IFS=$'\t' read -r name reason; do
  [ -n "$name" ] || continue
  if [[ "$reason" == "run by "* ]]; then
    kind="helper"
  elif [[ "$reason" =~ $setup_reason ]] || [ "$reason" = "(no reason given)" ]; then
    kind="NOT ALLOWED"
    status=1
  else
    kind="machine"
  fi
  printf 'skipped %-60s %-11s %s\n' "$name" "[$kind]" "$reason"
done <<<"$skips"
if [ "$status" -ne 0 ]; then
  echo "A test was skipped that the set-up should have made possible (or gave no reason)." >&2
fi
exit "$status"
