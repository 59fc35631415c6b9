#!/usr/bin/env bash
# Joint fits of many series with shared constants against their separate
# fits: installs the package (R's own flags) and prints bench/joint.R's
# tables. Arguments: numbers of series (comma-separated), workers,
# rounds, whether to measure the object's size (yes/no).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/install-build.sh .lib/release
Rscript bench/joint.R .lib/release "${1:-1000}" "${2:-16}" "${3:-2}" "${4:-yes}"
