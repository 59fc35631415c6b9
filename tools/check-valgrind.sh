#!/usr/bin/env bash
# Runs the tests of the compiled paths (the test files that carry
# tools/lib.sh's memory_check_mark) under
# valgrind against an -O0 build. Fails on any memory error valgrind reports
# and on any block definitely lost that was allocated through either of this
# package's libraries. (R's graphics stack, which the demo test uses, loses
# blocks of its own in fontconfig and pango.)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export TRUDAVEX_ROOT="$root"
. tools/lib.sh
native_tests=$(memory_check_tests) || { record 0 1; exit 1; }

if ! command -v valgrind > /dev/null; then
  echo "valgrind: not installed" >&2; record 0 1; exit 1
fi
lib=.lib/valgrind
mkdir -p "$lib"
write_makevars "$lib/Makevars" "-g -O0"
build_package valgrind "$lib" "-g -O0 -c recursion.cpp" || exit 1

vglog=$(mktemp)
marker=$(mktemp)
R --vanilla --slave \
  -d "valgrind --error-exitcode=42 --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=none --num-callers=30 --log-file=$vglog" \
  -f tools/run-tests.R --args "$lib" valgrind "$native_tests" "$marker"
rc=$?
status=0
if [ ! -s "$marker" ]; then
  echo "valgrind: the test run ended before it reported (status $rc)" >&2
  record 0 1; status=1
elif [ $rc -ne 0 ]; then
  status=1
fi
errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$vglog" | tail -1)
# Loss records whose allocation stack passes through either of this
# package's libraries.
ours=$(awk '/definitely lost in loss record/ {keep = 1; block = ""}
            keep {block = block $0 "\n"}
            keep && /^==[0-9]+== *$/ {
              if (block ~ /TrudavexT(fit)?\.so|\((arguments|entry_points|parameters|recursion|likelihood|registration|same)\.cpp:/) {printf "%s", block; n++}
              keep = 0
            }
            END {exit n > 0}' "$vglog") || true
lost=$(grep -c 'definitely lost in loss record' "$vglog")
echo "valgrind: ${errors:-no} memory errors; $lost definitely lost blocks in the process, $( [ -n "$ours" ] && echo some || echo none) allocated through TrudavexT.so or TrudavexTfit.so"
if [ "${errors:-1}" != 0 ] || [ -n "$ours" ]; then
  grep -B2 -A30 -E "Invalid|uninitialised" "$vglog" | head -150 >&2
  printf "%s" "$ours" >&2
  record 0 1; status=1
fi
rm -f "$vglog" "$marker"
exit $status
