#!/usr/bin/env bash
# Installs the package into .lib/release and runs the built-in example.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/install-build.sh .lib/release
Rscript tools/example.R .lib/release
