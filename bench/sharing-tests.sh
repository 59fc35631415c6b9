#!/usr/bin/env bash
# The sizes and powers of the two tests of the sharing: installs the
# package (R's own flags) and prints bench/sharing-tests.R's table.
# Arguments: populations for each size, for each power, simulations per
# bootstrap, cores, designs (1, 2 or 12).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/install-build.sh .lib/release
Rscript bench/sharing-tests.R .lib/release "${1:-200}" "${2:-100}" "${3:-39}" "${4:-6}" "${5:-12}"
