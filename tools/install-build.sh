#!/usr/bin/env bash
# Installs the package from this checkout into a private library.
#   tools/install-build.sh LIBDIR [MAKEVARS]
# MAKEVARS is a user Makevars file; without one the package is built with
# R's own flags (-O2), whatever ~/.R/Makevars says.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
lib=$1
makevars=${2:-}
mkdir -p "$lib"
lib=$(cd "$lib" && pwd)
if [ -z "$makevars" ]; then
  makevars="$lib/Makevars.empty"
  : > "$makevars"
fi
makevars=$(cd "$(dirname "$makevars")" && pwd)/$(basename "$makevars")
log="$lib/install.log"
# Build from a copy so that object files never land in the checkout.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -C "$root" --exclude=.git --exclude=.lib --exclude='*.Rcheck' -cf - . |
  tar -C "$work" -xf -
rm -f "$work"/src/*.o "$work"/src/*.so
if ! R_MAKEVARS_USER="$makevars" R CMD INSTALL --preclean --no-docs \
     --library="$lib" "$work" > "$log" 2>&1; then
  cat "$log" >&2
  echo "installing into $lib failed" >&2
  exit 1
fi
