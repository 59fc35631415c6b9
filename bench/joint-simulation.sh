#!/usr/bin/env bash
# The study of the joint fit's uncertainty: installs the package (R's own
# flags) and prints bench/joint-simulation.R's tables. Arguments:
# populations, cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/install-build.sh .lib/release
Rscript bench/joint-simulation.R .lib/release "${1:-200}" "${2:-16}"
