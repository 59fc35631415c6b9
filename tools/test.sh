#!/usr/bin/env bash
# The package's tests: the whole suite against a build with R's own flags,
# then the exactness tests against FMA builds from g++ and clang++.
# Ends with "N passed, N failed" over all of them.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export TRUDAVEX_ROOT="$root"
. tools/lib.sh
own_counts=
if [ -z "${TRUDAVEX_COUNTS:-}" ]; then
  export TRUDAVEX_COUNTS=$(mktemp)
  own_counts=1
fi

status=0
if bash tools/install-build.sh .lib/release; then
  run_suite .lib/release release "" || status=1
else
  record 0 1; status=1
fi
bash tools/check-fma.sh || status=1

if [ -n "$own_counts" ]; then
  awk '{p += $1; f += $2} END {printf "%d passed, %d failed\n", p, f}' \
    "$TRUDAVEX_COUNTS"
  rm -f "$TRUDAVEX_COUNTS"
fi
exit $status
