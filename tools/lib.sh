# Shared by the tools/ scripts; sourced, not run.

# record PASSED FAILED: adds a tally to the file named by TRUDAVEX_COUNTS.
record() {
  if [ -n "${TRUDAVEX_COUNTS:-}" ]; then echo "$1 $2" >> "$TRUDAVEX_COUNTS"; fi
  return 0
}

# run_suite LIBDIR LABEL FILTER [COMMAND...]: runs the test suite (or the
# files FILTER matches) against the package in LIBDIR; COMMAND, if given,
# wraps R (for example a sanitizer preload). A run that dies before it
# reports counts as one failure.
run_suite() {
  local lib=$1 label=$2 filter=$3
  shift 3
  local marker
  marker=$(mktemp)
  "$@" Rscript "$TRUDAVEX_ROOT/tools/run-tests.R" "$lib" "$label" "$filter" \
    "$marker"
  local rc=$?
  if [ ! -s "$marker" ]; then
    echo "$label: the test run ended before it reported (status $rc)" >&2
    record 0 1
    rc=1
  fi
  rm -f "$marker"
  return $rc
}
