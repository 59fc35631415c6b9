#!/usr/bin/env bash
# Whether joint fits reach their maximum in every series: installs the
# package (R's own flags) and prints bench/sharing-gain.R's table.
# Arguments: populations, cores, series per population.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/install-build.sh .lib/release
Rscript bench/sharing-gain.R .lib/release "${1:-20}" "${2:-6}" "${3:-30}"
