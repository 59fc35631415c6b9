# Runs the test suite against the package installed in a given library.
#   Rscript tools/run-tests.R LIBDIR LABEL [FILTER] [MARKER]
# Prints "LABEL: N passed, N failed, N skipped", appends "passed failed" to
# the file named by TRUDAVEX_COUNTS when that is set, writes "done" to
# MARKER once it has reported, and exits non-zero on any failed expectation
# or error.
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[1])
label <- args[2]
filter <- if (length(args) >= 3 && nzchar(args[3])) args[3] else NULL
# The suggested packages tools/install-suggests.sh installs, if it has.
suggests <- file.path(Sys.getenv("TRUDAVEX_ROOT", "."), ".lib", "suggests")
.libPaths(c(lib, if (dir.exists(suggests)) suggests, .libPaths()))
library(testthat)
library(TrudavexT, lib.loc = lib)
# Every test runs here, the long ones that skip under R CMD check too.
Sys.setenv(NOT_CRAN = "true")
tests <- file.path(Sys.getenv("TRUDAVEX_ROOT", "."), "tests", "testthat")
results <- as.data.frame(test_dir(tests, package = "TrudavexT",
                                  load_package = "installed", filter = filter,
                                  stop_on_failure = FALSE))
passed <- sum(results$passed)
failed <- sum(results$failed) + sum(results$error)
skipped <- sum(results$skipped)
cat(sprintf("%s: %d passed, %d failed, %d skipped\n", label, passed, failed,
            skipped))
counts <- Sys.getenv("TRUDAVEX_COUNTS")
if (nzchar(counts)) cat(passed, failed, "\n", file = counts, append = TRUE)
if (length(args) >= 4) writeLines("done", args[4])
quit(status = if (failed > 0) 1 else 0)
