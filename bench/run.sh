#!/usr/bin/env bash
# The benchmark: installs the package (R's own flags) and, if missing, the
# bench package from CRAN into .lib/, compiles the floor helper with
# R CMD SHLIB, and prints the table of bench/bench.R.
#
# The kernel's standing targets:
#   - within 3 % of the kept kernel at n = 1,000 and n = 100,000, for both
#     entry points: bench/compare-kernels.sh [REV] times the checkout
#     against the kernel at REV in one process;
#   - at n = 10, at most twice the floor (R allocating the result matrix and
#     a write to every cell), which bench/bench.R checks.
# The ratio to floor plus exponentials and the growth of the time per
# observation up to n = 10,000,000 are printed for reference, with no target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/install-build.sh .lib/release
. bench/install-bench.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp bench/floor.c "$work/"
(cd "$work" && R_MAKEVARS_USER=/dev/null R CMD SHLIB -o bench_floor.so floor.c > shlib.log 2>&1) ||
  { cat "$work/shlib.log"; exit 1; }
# Every call allocates a fresh result matrix. glibc would serve the larger
# ones sometimes from memory already mapped and sometimes from new pages, and
# the first touch of new pages would then decide the timings; pin both
# thresholds so that matrices up to 32 MiB come from reused heap memory, as
# they do once an optimiser has called a few times, and larger ones are
# always newly mapped, on transparent huge pages where the kernel allows,
# for the calls and the floor alike.
export GLIBC_TUNABLES="glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=4294967296:glibc.malloc.hugetlb=1"
Rscript bench/bench.R .lib/release .lib/bench "$work/bench_floor.so"
