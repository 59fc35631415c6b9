#!/usr/bin/env bash
# The derivatives' costs (bench/loglik-derivatives.R): installs the package
# (R's own flags) and, if missing, bench from CRAN.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/install-build.sh .lib/release
. bench/install-bench.sh
# As in bench/run.sh: large blocks come from reused heap memory.
export GLIBC_TUNABLES="glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=4294967296:glibc.malloc.hugetlb=1"
Rscript bench/loglik-derivatives.R .lib/release .lib/bench
