#!/usr/bin/env bash
# Builds the package for FMA targets, with g++ and with clang++, and runs the
# exactness tests, those of the native log-likelihood (whose model
# values must be the entry points' bits) and those of its derivatives
# (whose values and gradients must be the gradient's bits) against each
# build. A fused multiply-add anywhere in either library's recursion
# changes results in the last place, and these tests see it.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export TRUDAVEX_ROOT="$root"
. tools/lib.sh

if ! grep -qw fma /proc/cpuinfo 2>/dev/null; then
  echo "fma: this processor has no FMA instructions; FMA builds skipped"
  exit 0
fi

status=0
compilers=$(cxx_compilers)
for compiler in $compilers; do
  name=$(basename "$compiler")
  lib=".lib/fma-$name"
  mkdir -p "$lib"
  write_makevars "$lib/Makevars" "-g -O2 -mfma" "$compiler"
  build_package "fma-$name" "$lib" "^$compiler .*-mfma.*recursion.cpp" ||
    { status=1; continue; }
  run_suite "$lib" "fma-$name" "exactness|loglik-native|derivatives" || status=1
done
[ "$compilers" = g++ ] && echo "fma: no clang++ found; only the g++ build was tested"
exit $status
