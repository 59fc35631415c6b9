#!/usr/bin/env bash
# Times the recursion of this checkout against the one at a git revision
# (by default HEAD, the kept kernel), both built with R's own flags and
# loaded side by side into one R process. The target: within 3 % of the
# kept kernel at n = 1,000 and n = 100,000, for both entry points. The fit
# library's value and gradient (the same formulas) are timed the same way.
#   bench/compare-kernels.sh [REV] [ROUNDS]
# Not part of the tests or of CI: timings need a quiet machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
rev=${1:-HEAD}
rounds=${2:-300}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/kept"
git archive "$rev" | tar -C "$work/kept" -xf -
bash "$work/kept/tools/install-build.sh" "$work/lib-kept"
bash tools/install-build.sh "$work/lib-new"
# Under names of their own, so that R keeps both loaded; the fit
# libraries, which must keep their name for their registration, in
# directories of their own.
cp "$work/lib-kept/TrudavexT/libs/TrudavexT.so" "$work/kept.so"
cp "$work/lib-new/TrudavexT/libs/TrudavexT.so" "$work/new.so"
mkdir "$work/kept-fit" "$work/new-fit"
cp "$work/lib-kept/TrudavexT/libs/TrudavexTfit.so" "$work/kept-fit/"
cp "$work/lib-new/TrudavexT/libs/TrudavexTfit.so" "$work/new-fit/"
# The same malloc settings as bench/run.sh: result matrices come from reused
# heap memory, so that page faults do not decide the timings.
export GLIBC_TUNABLES="glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=4294967296:glibc.malloc.hugetlb=1"
echo "kept: $(git rev-parse --short "$rev"); new: the working tree of $(git rev-parse --short HEAD)"
Rscript bench/compare-kernels.R "$work/kept.so" "$work/new.so" "$rounds" \
  "$work/kept-fit/TrudavexTfit.so" "$work/new-fit/TrudavexTfit.so"
