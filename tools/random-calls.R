# A long randomised run of calls, valid and broken.
#   Rscript tools/random-calls.R LIBDIR CALLS SEED [ROUTINES]
# ROUTINES "entry" (the default): calls through both entry points; each
# must give a matrix of the right shape exactly when the calling contract
# holds, and otherwise an R error that names a broken argument.
# ROUTINES "fit": calls of the fit library's registered routines
# (tests/testthat/helper-fit-calls.R); each must return, or give an R
# error that names an argument (and must where one is broken for sure).
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1]), .libPaths()))
calls <- as.integer(args[2])
seed <- as.integer(args[3])
routines <- if (length(args) >= 4) args[4] else "entry"
library(TrudavexT)
helpers <- file.path(Sys.getenv("TRUDAVEX_ROOT", "."), "tests", "testthat")
sources <- if (routines == "fit") {
  c("helper-derivatives.R", "helper-fit-calls.R")
} else {
  c("helper-reference.R", "helper-contract.R")
}
for (f in sources)
  sys.source(file.path(helpers, f), envir = globalenv())

started <- proc.time()[["elapsed"]]
if (routines == "fit") {
  run <- run_fit_calls(calls, seed, native_cases)
  cat(sprintf("fit calls: %d calls, %d returned, %d errors, %d wrong (%.0f s)\n",
              calls, run$tally[["returned"]], run$tally[["errors"]],
              run$tally[["wrong"]], proc.time()[["elapsed"]] - started))
} else {
  run <- run_random_calls(calls, seed, max_n = 40, max_table = 20)
  cat(sprintf("random calls: %d calls, %d matrices, %d errors, %d wrong (%.0f s)\n",
              calls, run$tally[["matrices"]], run$tally[["errors"]],
              run$tally[["wrong"]], proc.time()[["elapsed"]] - started))
}
if (run$tally[["wrong"]] > 0) {
  str(run$wrong, max.level = 3)
  quit(status = 1)
}
