#!/usr/bin/env bash
# The study of bench/real-data.R on the data sets that ship with R:
# installs the package (R's own flags) and runs it; the tables per series
# and per profile end go to OUT_DIR (default: a new temporary directory,
# printed at the end).
#   bench/real-data.sh [CORES] [OUT_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/install-build.sh .lib/release
out=${2:-$(mktemp -d)}
mkdir -p "$out"
Rscript bench/real-data.R .lib/release "${1:-6}" "$out"
echo "tables in $out"
