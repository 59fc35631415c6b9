#!/usr/bin/env bash
# The cost of a whole fit against the bare entry point: installs the
# package (R's own flags) and, if missing, bench from CRAN, then prints the
# tables of bench/fit.R.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/install-build.sh .lib/release
. bench/install-bench.sh
Rscript bench/fit.R .lib/release .lib/bench "$@"
