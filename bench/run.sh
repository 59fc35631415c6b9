#!/usr/bin/env bash
# The benchmark: installs the package (R's own flags) and, if missing, the
# bench package from CRAN into .lib/, compiles the floor helper with
# R CMD SHLIB, and prints the table of bench/bench.R.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/install-build.sh .lib/release
mkdir -p .lib/bench
if ! Rscript -e 'quit(status = !requireNamespace("bench", lib.loc = ".lib/bench", quietly = TRUE))'; then
  echo "installing bench from CRAN into .lib/bench"
  Rscript -e 'if (identical(unname(getOption("repos")["CRAN"]), "@CRAN@"))
                stop("set a CRAN mirror in options(repos) first")
              install.packages("bench", lib = ".lib/bench", quiet = TRUE)
              library(bench, lib.loc = ".lib/bench")'
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp bench/floor.c "$work/"
(cd "$work" && R_MAKEVARS_USER=/dev/null R CMD SHLIB -o bench_floor.so floor.c > shlib.log 2>&1) ||
  { cat "$work/shlib.log"; exit 1; }
Rscript bench/bench.R .lib/release .lib/bench "$work/bench_floor.so"
