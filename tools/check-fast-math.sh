#!/usr/bin/env bash
# Builds the package with -ffast-math, with g++ and with clang++. The
# model's results are defined operation by operation in IEEE double, so
# such a build must stop at the #error of each source of the model in
# either library (tools/lib.sh: checked_sources: recursion.cpp,
# fit/likelihood.cpp and fit/derivatives.cpp), whose message says why,
# instead of giving other bits. make keeps going past the first error (-k), so that every source
# is tried.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export TRUDAVEX_ROOT="$root"
. tools/lib.sh

status=0
for compiler in $(cxx_compilers); do
  name=$(basename "$compiler")
  lib=".lib/fast-math-$name"
  mkdir -p "$lib"
  write_makevars "$lib/Makevars" "-O2 -ffast-math" "$compiler"
  if MAKEFLAGS=-k bash tools/install-build.sh "$lib" "$lib/Makevars" 2> /dev/null; then
    echo "fast-math-$name: the build went through; it must stop at each source's #error" >&2
    record 0 1; status=1
    continue
  fi
  for source in $checked_sources; do
    message="$source must not be built with -ffast-math or -Ofast"
    if grep -q -- "^$compiler .*-ffast-math.*$source" "$lib/install.log" &&
       grep -q -- "error: .*$message" "$lib/install.log"; then
      echo "fast-math-$name: $source stops the build with \"$message\""
      record 1 0
    else
      echo "fast-math-$name: $source did not stop the build at its #error:" >&2
      tail -20 "$lib/install.log" >&2
      record 0 1; status=1
    fi
  done
done
exit $status
