#!/usr/bin/env bash
# Fits of 64 series in turn and in parallel: installs the package (R's own
# flags) and prints the table of bench/many.R.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/install-build.sh .lib/release
Rscript bench/many.R .lib/release "${1:-3}"
