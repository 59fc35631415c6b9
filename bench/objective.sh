#!/usr/bin/env bash
# trudavex_objective()$fn against the bare .Call: installs the package
# (R's own flags) and, if missing, bench from CRAN, then prints the table
# of bench/objective.R.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/install-build.sh .lib/release
. bench/install-bench.sh
# As in bench/run.sh: result matrices come from reused heap memory, not
# from newly mapped pages, so that first-touch page faults do not decide.
export GLIBC_TUNABLES="glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=4294967296:glibc.malloc.hugetlb=1"
Rscript bench/objective.R .lib/release .lib/bench
