#!/usr/bin/env bash
# The package's tests: the whole suite against a build with R's own flags,
# the exactness tests against FMA builds from g++ and clang++, and a check
# that a -ffast-math build stops with its message. Ends with
# "N passed, N failed" over all of them.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export TRUDAVEX_ROOT="$root"
. tools/lib.sh
own_tally=
if [ -z "${TRUDAVEX_COUNTS:-}" ]; then
  start_tally
  own_tally=1
fi

status=0
# The suggested packages some tests use; run-tests.R looks there.
bash tools/install-suggests.sh > /dev/null
if bash tools/install-build.sh .lib/release; then
  run_suite .lib/release release "" || status=1
else
  record 0 1; status=1
fi
bash tools/check-fma.sh || status=1
bash tools/check-fast-math.sh || status=1

if [ -n "$own_tally" ]; then report_tally || status=1; fi
exit $status
