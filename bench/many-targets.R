# The speed targets of many fits, on one machine, for the package installed
# in PACKAGE_LIB (run it with two libraries to compare two versions):
#   - 1,000 series of 400 observations with standard errors, in turn and
#     by WORKERS forked workers: the speed-up, and the calling process's
#     own CPU time (user + system, its children's not counted) in the
#     forked run;
#   - 8 series of 150,000 observations on a 4-worker PSOCK cluster:
#     trudavex_fit_many() against parLapply() of the same fits (each sent
#     back without its data, as trudavex_fit_many()'s workers send them),
#     in turn in random order over ROUNDS rounds.
#   Rscript bench/many-targets.R PACKAGE_LIB [WORKERS] [ROUNDS]
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[1])
workers <- if (length(args) >= 2) as.integer(args[2]) else
  parallel::detectCores()
rounds <- if (length(args) >= 3) as.integer(args[3]) else 3L
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(),
                                           value = TRUE)))
source(file.path(here, "many-setup.R"))

set.seed(20261218)
d <- do.call(rbind, lapply(seq_len(1000), function(id)
  simulate_series(sprintf("s%04d", id), 400, 150, 3)))
self_cpu <- function() sum(proc.time()[1:2])
many <- function(cl) {
  set.seed(1)
  cpu <- self_cpu()
  time <- system.time(m <- suppressWarnings(
    trudavex_fit_many(d, series, observed, time, multiplier, retention,
                      cl = cl)))[["elapsed"]]
  list(time = time, cpu = self_cpu() - cpu, fit = m)
}
turn <- many(NULL)
forked <- lapply(seq_len(rounds), function(r) many(workers))
cat(sprintf("1,000 series x 400, %d forked workers (%d cores)\n", workers,
            parallel::detectCores()))
print(data.frame(
  round = seq_len(rounds),
  in_turn_s = turn$time,
  forked_s = vapply(forked, `[[`, 1, "time"),
  speedup = turn$time / vapply(forked, `[[`, 1, "time"),
  parent_cpu_s = vapply(forked, `[[`, 1, "cpu"),
  identical = vapply(forked, function(f)
    identical(coef(f$fit), coef(turn$fit)), TRUE)), row.names = FALSE)

set.seed(7)
large <- do.call(rbind, lapply(1:8, function(id)
  simulate_series(sprintf("L%d", id), 150000, 150 * 375, 3)))
parts <- split(large, large$series)
cl <- parallel::makePSOCKcluster(4)
invisible(parallel::clusterCall(cl, requireNamespace, "TrudavexT"))
slim_fit <- function(s) {
  fit <- TrudavexT::trudavex_fit(s$observed, s$time, s$multiplier,
                                 s$retention)
  fit$data <- NULL
  fit$series <- NULL
  fit
}
methods <- list(
  fit_many = function() suppressWarnings(
    trudavex_fit_many(large, series, observed, time, multiplier, retention,
                      cl = cl)),
  parLapply = function() parallel::parLapply(cl, parts, slim_fit))
times <- matrix(NA_real_, rounds, 2, dimnames = list(NULL, names(methods)))
for (r in seq_len(rounds)) for (m in sample(names(methods)))
  times[r, m] <- system.time(methods[[m]]())[["elapsed"]]
parallel::stopCluster(cl)
cat("8 series x 150,000 on a 4-worker PSOCK cluster, seconds\n")
print(data.frame(round = seq_len(rounds), times,
                 ratio = times[, 1] / times[, 2]), row.names = FALSE)
