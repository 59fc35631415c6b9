# Fits of 64 simulated series in turn, by 4 forked workers and on a
# 4-worker PSOCK cluster: the times, the speed-ups over fitting in turn,
# and whether every engine gave the very same fits.
#   Rscript bench/many.R PACKAGE_LIB [ROUNDS]
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[1])
rounds <- if (length(args) >= 2) as.integer(args[2]) else 3L
.libPaths(c(lib, .libPaths()))
library(TrudavexT)

# Separate series, each with its own constants and schedule.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                 "simulated-series.R"))
set.seed(20261218)
d <- do.call(rbind, lapply(1:64, function(id) {
  one <- simulate_series(id, 300, 114, 2)
  names(one)[1] <- "animal"
  one
}))

# Two starts per series, so that the jittered start (and its random
# stream) is part of what must come out the same.
fit_all <- function(cl) {
  set.seed(1)
  suppressWarnings(trudavex_fit_many(d, "animal", observed, time, multiplier,
                                     retention, starts = 2, cl = cl))
}
fitted_part <- function(m) {
  m$fits <- lapply(m$fits, function(fit) {
    fit$call <- NULL
    fit
  })
  m[c("fits", "errors", "warnings", "seeds")]
}

# Other work on the machine takes cores from the workers: say how much
# there was.
load <- if (file.exists("/proc/loadavg"))
  strsplit(readLines("/proc/loadavg"), " ")[[1]][1] else NA
started <- proc.time()[["elapsed"]]
old <- Sys.getenv("R_LIBS")
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
cl <- parallel::makeCluster(4)
Sys.setenv(R_LIBS = old)
startup <- proc.time()[["elapsed"]] - started
# Load the package on the workers once, outside the timed rounds.
invisible(parallel::clusterCall(cl, requireNamespace, "TrudavexT"))

engines <- list("in turn" = NULL, "cl = 4 (forked)" = 4,
                "4-worker PSOCK cluster" = cl)
# One round untimed: a fresh worker's first fits are slower (lazy loading,
# first allocations), and a cluster is made to be used many times.
for (k in seq_along(engines)) invisible(fit_all(engines[[k]]))
times <- matrix(NA_real_, rounds, length(engines),
                dimnames = list(NULL, names(engines)))
results <- list()
# Engines in a new random order each round, so that a drift of the
# machine's speed does not fall on one of them.
for (r in seq_len(rounds)) for (k in sample(length(engines))) {
  started <- proc.time()[["elapsed"]]
  results[[k]] <- fit_all(engines[[k]])
  times[r, k] <- proc.time()[["elapsed"]] - started
}
parallel::stopCluster(cl)

# The machine's own ceiling: the same 16 series fitted by one process
# alone, then by 4 forked processes at once, each doing all 16. With cores
# to spare and nothing shared, the two times are equal; where they are
# not, no way of spreading the series can reach 4x.
share <- split(d, d$animal)[1:16]
fit_share <- function(i) {
  set.seed(i)
  started <- proc.time()[["elapsed"]]
  for (rows in share)
    trudavex_fit(observed, time, multiplier, retention, data = rows,
                 starts = 2)
  proc.time()[["elapsed"]] - started
}
ceiling_rounds <- vapply(seq_len(rounds), function(r) {
  alone <- fit_share(1)
  together <- unlist(parallel::mclapply(1:4, fit_share, mc.cores = 4))
  4 * alone / max(together)
}, 1)

median_time <- apply(times, 2, stats::median)
same <- vapply(results, function(m)
  identical(fitted_part(m), fitted_part(results[[1]])), TRUE)
status <- table(factor(vapply(results[[1]]$fits, is.null, TRUE),
                       levels = c(FALSE, TRUE), labels = c("fitted", "failed")))
cat(sprintf("64 series of 300 observations, 2 starts each; %d cores (parallel::detectCores()); median of %d rounds\n",
            parallel::detectCores(), rounds))
if (!is.na(load))
  cat(sprintf("load average over the minute before the rounds: %s\n", load))
cat(sprintf("fitted %d, failed %d; starting the PSOCK cluster took %.2f s (not in the times)\n\n",
            status[["fitted"]], status[["failed"]], startup))
table <- data.frame(engine = names(engines),
                    seconds = sprintf("%.2f", median_time),
                    speedup = sprintf("%.2fx", median_time[1] / median_time),
                    identical = ifelse(same, "yes", "NO"))
print(table, row.names = FALSE, right = FALSE)
cat(sprintf(paste0("\nthe machine's ceiling for 4 workers (4 processes ",
                   "doing the same work at once): %.2fx\n"),
            stats::median(ceiling_rounds)))
target <- median_time[1] / median_time[-1] >= 3
if (parallel::detectCores() >= 4)
  cat(sprintf("3x on 4 workers: %s\n",
              if (all(target)) "met" else "NOT met"))
if (!all(same)) quit(status = 1)
