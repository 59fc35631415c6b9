#!/usr/bin/env bash
# Time and memory of population fits (bench/population.R), one fit per
# process: SIZES series x 200 observations in turn and on CORES forked
# workers (1,000 and 5,000 series), then where the time of 200 series in
# turn goes; ends with the table of them all (seconds, the ratio to the
# separate fits of the same series, the peak memory of the fitting
# process, and the phases' shares).
#   bash bench/population.sh [CORES] [SIZES] [FORKED SIZES]
# Defaults: 6 workers (this machine is shared: give 15 for a short
# measurement on all of its cores); sizes "50 200 1000 5000", forked
# "1000 5000".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export TRUDAVEX_ROOT="$root"
cores=${1:-6}
sizes=${2:-"50 200 1000 5000"}
forked=${3:-"1000 5000"}
bash tools/install-build.sh .lib/release
table=$(mktemp)
trap 'rm -f "$table"' EXIT
for s in $sizes; do
  Rscript bench/population.R .lib/release "$s" 1 200 0 "$table"
done
for s in $forked; do
  Rscript bench/population.R .lib/release "$s" "$cores" 200 0 "$table"
done
Rscript bench/population.R .lib/release 200 1 200 1
echo
echo "| series | how | population fit | separate fits | ratio | peak memory | phases |"
echo "| ---: | --- | ---: | ---: | ---: | ---: | --- |"
cat "$table"
