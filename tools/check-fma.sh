#!/usr/bin/env bash
# Builds the package for FMA targets, with g++ and with clang++, and runs the
# exactness tests against each build. A fused multiply-add anywhere in the
# recursion changes results in the last place, and these tests see it.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export TRUDAVEX_ROOT="$root"
. tools/lib.sh

if ! grep -qw fma /proc/cpuinfo 2>/dev/null; then
  echo "fma: this processor has no FMA instructions; FMA builds skipped"
  exit 0
fi
clang=$(command -v clang++-14 || command -v clang++ || true)

status=0
for compiler in g++ ${clang:+"$clang"}; do
  name=$(basename "$compiler")
  lib=".lib/fma-$name"
  mkdir -p "$lib"
  cat > "$lib/Makevars" <<MAKEVARS
CXX = $compiler
CXX11 = $compiler
CXX14 = $compiler
CXX17 = $compiler
SHLIB_CXXLD = $compiler
CXXFLAGS = -g -O2 -mfma
CXX11FLAGS = -g -O2 -mfma
CXX14FLAGS = -g -O2 -mfma
CXX17FLAGS = -g -O2 -mfma
MAKEVARS
  if ! bash tools/install-build.sh "$lib" "$lib/Makevars"; then
    record 0 1; status=1; continue
  fi
  # The build must really be what it claims to be.
  if ! grep -q -- "^$compiler .*-mfma.*recursion.cpp" "$lib/install.log"; then
    echo "fma-$name: recursion.cpp was not compiled by $compiler with -mfma" >&2
    record 0 1; status=1; continue
  fi
  run_suite "$lib" "fma-$name" exactness || status=1
done
[ -z "$clang" ] && echo "fma: no clang++ found; only the g++ build was tested"
exit $status
