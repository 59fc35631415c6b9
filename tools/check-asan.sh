#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer,
# then runs the tests of the compiled paths (the test files that carry
# tools/lib.sh's memory_check_mark), a randomised run of CALLS (100,000)
# calls of the entry points and one of FIT_CALLS (100,000) calls of the fit
# library's registered routines against that build. Any sanitizer report
# fails the run.
#   tools/check-asan.sh [CALLS [FIT_CALLS]]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export TRUDAVEX_ROOT="$root"
. tools/lib.sh
native_tests=$(memory_check_tests) || { record 0 1; exit 1; }
calls=${1:-100000}
fit_calls=${2:-100000}

lib=.lib/asan
mkdir -p "$lib"
flags="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all"
write_makevars "$lib/Makevars" "$flags" g++ -fsanitize=address,undefined
# R itself is not instrumented: the runtime must be loaded first.
asan_runtime=$(gcc -print-file-name=libasan.so)
# R frees little at exit; leaks are the valgrind pass's job.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Installing test-loads the package, so it runs under the runtime as well.
build_package asan "$lib" "-fsanitize=address,undefined .*-c recursion.cpp" \
  env LD_PRELOAD="$asan_runtime" || exit 1

status=0
log=$(mktemp)
run_suite "$lib" asan "$native_tests" env LD_PRELOAD="$asan_runtime" 2>&1 | tee "$log"
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1

for run in "$calls entry" "$fit_calls fit"; do
  set -- $run
  if LD_PRELOAD="$asan_runtime" Rscript tools/random-calls.R "$lib" "$1" 1 "$2" \
       2>&1 | tee -a "$log"; [ "${PIPESTATUS[0]}" -eq 0 ]; then
    record 1 0
  else
    record 0 1; status=1
  fi
done

if grep -qE "ERROR: AddressSanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior)Sanitizer" "$log"; then
  echo "asan: sanitizer reports above" >&2
  record 0 1; status=1
fi
rm -f "$log"
exit $status
