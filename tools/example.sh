#!/usr/bin/env bash
# Installs the package into .lib/release and runs its demo: a fit of the
# model to the example data, a table of constants and a picture.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/install-build.sh .lib/release
R_LIBS="$root/.lib/release${R_LIBS:+:$R_LIBS}" Rscript -e \
  'demo("fit_example", package = "TrudavexT", ask = FALSE, echo = FALSE)'
