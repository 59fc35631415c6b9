# Shared by the tools/ scripts; sourced, not run.

# record PASSED FAILED: adds a tally to the file named by TRUDAVEX_COUNTS.
record() {
  if [ -n "${TRUDAVEX_COUNTS:-}" ]; then echo "$1 $2" >> "$TRUDAVEX_COUNTS"; fi
  return 0
}

# The test files the memory checks run are those that carry the line
#   # memory-check: compiled paths
# (the files of every path through the compiled code of both libraries,
# and the demo's one fit in test-interface.R): a new test file of compiled
# paths is checked by ASan and valgrind once it carries the line. The
# statistical tests of the fits call the same paths thousands of times and
# are left to the release build. memory_check_tests prints the filter
# run-tests.R takes (a regular expression on the files' names without
# "test-" and ".R"), and fails if no file carries the line.
memory_check_mark="# memory-check: compiled paths"
memory_check_tests() {
  local names
  names=$(grep -l -x -F -- "$memory_check_mark" \
            "$TRUDAVEX_ROOT"/tests/testthat/test-*.R |
          sed 's|.*/test-||; s|\.R$||' | paste -s -d '|' -)
  if [ -z "$names" ]; then
    echo "no test file carries the line '$memory_check_mark'" >&2
    return 1
  fi
  echo "^($names)\$"
}

# The sources whose compile lines build_package checks, and that must stop
# a -ffast-math build: the model's recursion in each of the two libraries
# (both on kernel.h) and the fit library's derivatives.
checked_sources="recursion.cpp fit/likelihood.cpp fit/derivatives.cpp"

# start_tally: a new, empty tally in the file named by TRUDAVEX_COUNTS.
start_tally() {
  TRUDAVEX_COUNTS=$(mktemp)
  export TRUDAVEX_COUNTS
}

# report_tally: prints "N passed, N failed" over the tally and removes it.
# Fails if anything failed or nothing was counted.
report_tally() {
  awk '{p += $1; f += $2} END {printf "%d passed, %d failed\n", p, f}' \
    "$TRUDAVEX_COUNTS"
  local rc=0
  if [ ! -s "$TRUDAVEX_COUNTS" ] ||
     awk '{f += $2} END {exit !(f > 0)}' "$TRUDAVEX_COUNTS"; then
    rc=1
  fi
  rm -f "$TRUDAVEX_COUNTS"
  return $rc
}

# cxx_compilers: g++, then clang++ where one is installed, a line each.
cxx_compilers() {
  echo g++
  command -v clang++-14 || command -v clang++ || true
}

# write_makevars FILE FLAGS [COMPILER [LDFLAGS]]: a user Makevars that
# compiles C++ of every standard with FLAGS, with COMPILER (which then links
# as well) instead of R's compiler, and links with LDFLAGS.
write_makevars() {
  local file=$1 flags=$2 compiler=${3:-} ldflags=${4:-} std
  {
    for std in "" 11 14 17; do
      if [ -n "$compiler" ]; then echo "CXX$std = $compiler"; fi
      echo "CXX${std}FLAGS = $flags"
    done
    if [ -n "$compiler" ]; then echo "SHLIB_CXXLD = $compiler"; fi
    if [ -n "$ldflags" ]; then echo "LDFLAGS = $ldflags"; fi
  } > "$file"
}

# build_package LABEL LIBDIR PATTERN [COMMAND...]: installs the package into
# LIBDIR with the user Makevars LIBDIR/Makevars (COMMAND, if given, wraps the
# installation), then checks that the line that compiled recursion.cpp
# matches PATTERN (grep), and so does the line that compiled each other file
# of checked_sources with its name in place of recursion.cpp, so that the
# build of both libraries is what it claims to be. Either failure counts as
# one and returns 1.
build_package() {
  local label=$1 lib=$2 pattern=$3
  shift 3
  if ! "$@" bash "$TRUDAVEX_ROOT/tools/install-build.sh" "$lib" \
       "$lib/Makevars"; then
    record 0 1
    return 1
  fi
  local source
  for source in $checked_sources; do
    if ! grep -q -- "${pattern//recursion.cpp/$source}" "$lib/install.log"; then
      echo "$label: $source was not compiled as '${pattern//recursion.cpp/$source}' says" >&2
      record 0 1
      return 1
    fi
  done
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
