#!/usr/bin/env bash
# R CMD build, then R CMD check --as-cran on the tarball. Fails on any ERROR
# or WARNING; NOTEs are listed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
. "$root/tools/lib.sh"
# R CMD check --as-cran looks for qpdf to check the size of PDF files;
# install it from Debian's packages where we may.
if ! command -v qpdf > /dev/null && [ "$(id -u)" = 0 ] &&
   command -v apt-get > /dev/null; then
  apt-get install -y -qq qpdf > /dev/null 2>&1 ||
    { apt-get update -qq > /dev/null 2>&1 &&
      apt-get install -y -qq qpdf > /dev/null 2>&1; } ||
    echo "check: could not install qpdf" >&2
fi
# The suggested packages: the vignette engine builds the vignette, and the
# check runs the examples and tests that use the others.
R_LIBS="$(bash "$root/tools/install-suggests.sh")${R_LIBS:+:$R_LIBS}"
export R_LIBS
empty="$work/Makevars.empty"; : > "$empty"
export R_MAKEVARS_USER="$empty"
# This machine has no network: do not ask CRAN about incoming packages.
export _R_CHECK_CRAN_INCOMING_REMOTE_=false
if ! R CMD build --no-manual "$root" > build.log 2>&1; then
  cat build.log; echo "check: R CMD build failed"; record 0 1; exit 1
fi
tarball=$(ls TrudavexT_*.tar.gz)
R CMD check --as-cran --no-manual "$tarball" > check.log 2>&1
grep -E '^\* checking .*(NOTE|WARNING|ERROR)$|^Status:' check.log
if grep -qE '(WARNING|ERROR)$|^Status: .*(ERROR|WARNING)' check.log; then
  sed -n '/\(WARNING\|ERROR\)$/,/^\* /p' check.log
  echo "check: R CMD check gave an ERROR or a WARNING"; record 0 1; exit 1
fi
sed -n '/NOTE$/,/^\* /p' check.log
echo "check: R CMD check --as-cran gave no ERROR and no WARNING"
record 1 0
