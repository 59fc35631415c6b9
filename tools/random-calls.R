# A long randomised run of calls, valid and broken, through both entry points.
#   Rscript tools/random-calls.R LIBDIR CALLS SEED
# Each call must give a matrix of the right shape exactly when the calling
# contract holds, and otherwise an R error that names a broken argument.
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1]), .libPaths()))
calls <- as.integer(args[2])
seed <- as.integer(args[3])
library(TrudavexT)
helpers <- file.path(Sys.getenv("TRUDAVEX_ROOT", "."), "tests", "testthat")
for (f in c("helper-reference.R", "helper-contract.R"))
  sys.source(file.path(helpers, f), envir = globalenv())

started <- proc.time()[["elapsed"]]
run <- run_random_calls(calls, seed, max_n = 40, max_table = 20)
cat(sprintf("random calls: %d calls, %d matrices, %d errors, %d wrong (%.0f s)\n",
            calls, run$tally[["matrices"]], run$tally[["errors"]],
            run$tally[["wrong"]], proc.time()[["elapsed"]] - started))
if (run$tally[["wrong"]] > 0) {
  str(run$wrong)
  quit(status = 1)
}
