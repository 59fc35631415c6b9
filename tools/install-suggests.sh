#!/usr/bin/env bash
# Installs the suggested packages that the tests, the vignette, the
# package check and tools/check-hosts.sh use (generics, future,
# litedown, mirai, parallelly, progressr, tibble) from CRAN into
# .lib/suggests, when they are missing there or in R's own libraries.
# Prints the library's path. Without network the missing ones stay missing
# and the tests that need them are skipped.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
lib="$root/.lib/suggests"
mkdir -p "$lib"
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript -e '
  wanted <- c("generics", "future", "litedown", "mirai", "parallelly",
              "progressr", "tibble")
  missing <- wanted[!vapply(wanted, requireNamespace, logical(1),
                            quietly = TRUE)]
  if (length(missing)) {
    if (identical(unname(getOption("repos")["CRAN"]), "@CRAN@"))
      stop("set a CRAN mirror in options(repos) to install ",
           paste(missing, collapse = ", "))
    message("installing from CRAN into .lib/suggests: ",
            paste(missing, collapse = ", "))
    try(utils::install.packages(missing, lib = commandArgs(TRUE)[1],
                                quiet = TRUE))
  }' "$lib" >&2
echo "$lib"
