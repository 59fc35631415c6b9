#!/usr/bin/env bash
# Time and memory of population fits (bench/population.R), one fit per
# process: 50, 200 and 1,000 series x 200 observations in turn, 1,000 on
# CORES forked workers, and where the time of 200 series in turn goes.
#   bash bench/population.sh [CORES] [SIZES]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export TRUDAVEX_ROOT="$root"
cores=${1:-6}
sizes=${2:-"50 200 1000"}
bash tools/install-build.sh .lib/release
for s in $sizes; do
  Rscript bench/population.R .lib/release "$s" 1
done
Rscript bench/population.R .lib/release 1000 "$cores"
Rscript bench/population.R .lib/release 200 1 200 1
