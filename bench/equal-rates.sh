#!/usr/bin/env bash
# Where the fit library takes its form of the model for nearly equal rates
# (src/fit/equal_rates.h): builds the fit library twice, with the entry
# points' form everywhere (but at equality) and with the near-equal form
# everywhere, loads both into one R process and prints, over relative
# separations of the rates from 1e-1 to 1e-12, how far each form's value
# lies from an accurate reference and how far the two forms' gradient,
# Hessian and third contractions lie apart.
#   bench/equal-rates.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export TRUDAVEX_ROOT="$root"
. tools/lib.sh
bash tools/install-build.sh .lib/release
for form in direct:0 stable:10; do
  lib=".lib/band-${form%%:*}"
  mkdir -p "$lib"
  echo "CPPFLAGS = -DTRUDAVEXTFIT_EQUAL_RATES_BAND=${form#*:}" > "$lib/Makevars"
  bash tools/install-build.sh "$lib" "$lib/Makevars"
done
Rscript bench/equal-rates.R .lib/release .lib/band-direct .lib/band-stable
