#!/usr/bin/env bash
# The population fits' coverage study (bench/population-study.R).
#   bash bench/population-study.sh [POPULATIONS] [CORES] [SERIES] [BOUNDARY]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export TRUDAVEX_ROOT="$root"
bash tools/install-build.sh .lib/release
Rscript bench/population-study.R .lib/release "${1:-200}" "${2:-5}" "${3:-50}" "${4:-50}"
