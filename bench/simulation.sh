#!/usr/bin/env bash
# The simulation study of bench/simulation.R: installs the package (R's own
# flags) and runs it.
#   bench/simulation.sh [DATA_SETS] [CORES]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/install-build.sh .lib/release
Rscript bench/simulation.R .lib/release "$@"
