#!/usr/bin/env bash
# Builds the package with -ffast-math, with g++ and with clang++. The
# recursion's results are defined operation by operation in IEEE double, so
# such a build must stop at the #error in recursion.cpp, whose message says
# why, instead of giving other bits.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export TRUDAVEX_ROOT="$root"
. tools/lib.sh

message="recursion.cpp must not be built with -ffast-math or -Ofast"
status=0
for compiler in $(cxx_compilers); do
  name=$(basename "$compiler")
  lib=".lib/fast-math-$name"
  mkdir -p "$lib"
  write_makevars "$lib/Makevars" "-O2 -ffast-math" "$compiler"
  if bash tools/install-build.sh "$lib" "$lib/Makevars" 2> /dev/null; then
    echo "fast-math-$name: the build went through; it must stop at recursion.cpp's #error" >&2
    record 0 1; status=1
  elif grep -q -- "^$compiler .*-ffast-math.*recursion.cpp" "$lib/install.log" &&
       grep -q -- "error: .*$message" "$lib/install.log"; then
    echo "fast-math-$name: the build stops with \"$message\""
    record 1 0
  else
    echo "fast-math-$name: the build failed, but not at recursion.cpp's #error:" >&2
    tail -20 "$lib/install.log" >&2
    record 0 1; status=1
  fi
done
exit $status
