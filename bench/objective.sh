#!/usr/bin/env bash
# trudavex_objective()$fn against the bare .Call (bench/objective.R), with
# the package installed with R's own flags, bench from CRAN if missing, and
# glibc's malloc pinned as bench/run.sh pins it (result matrices from
# reused heap memory, so that first-touch page faults do not decide).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-build.sh .lib/release
. bench/install-bench.sh
GLIBC_TUNABLES="glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=4294967296:glibc.malloc.hugetlb=1" \
  Rscript bench/objective.R .lib/release .lib/bench
