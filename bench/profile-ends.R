# Whether the printed ends of profiles hold: for every series of Theoph
# (zeros at time 0 blanked) and Indometh and every free constant, each
# finite end of the 95 % profile interval against the fit a user makes
# with that constant fixed at the end (trudavex_fit(fixed =), with its
# grid, corner and spread starts). An end is crossed when that fit costs
# less than 1.87 in log-likelihood (the cutoff, 1.92, less 0.05): the
# profile stopped at a false end. Counts the finite ends, the open ones,
# the crossed ones, the worst (lowest) cost of a finite end (one-sided
# ends at the model's limits are left out), and the median time of a
# series' profile.
#   Rscript bench/profile-ends.R PACKAGE_LIB [CORES]
# Run it on two libraries (before and after a change) to compare. Under
# a minute on 3 cores. When profiles took their ends from the walk alone,
# 9 of 155 finite ends were crossed (the worst at a cost of 1.00: Theoph
# 8's secondRate lower end), median 0.18 s a series; with each end
# confirmed by that fixed fit (and walked past where it is crossed),
# 0 of 154 (the worst 1.914), median 0.54 s.
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1]), .libPaths()))
suppressMessages(library(TrudavexT))
library(parallel)
cores <- if (length(args) >= 2) as.integer(args[2]) else 3L

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(),
                                                value = TRUE))),
                 "real-data-sets.R"))
everything <- c(series_of("Indometh"), series_of("Theoph"))
quiet <- function(expr) suppressWarnings(expr)

one <- function(p) {
  fit <- quiet(trudavex_fit(p$y, p$t))
  time <- system.time(prof <- quiet(profile(fit)))[["elapsed"]]
  ci <- quiet(confint(prof))
  rows <- lapply(rownames(ci), function(name) {
    do.call(rbind, lapply(1:2, function(k) {
      end <- ci[name, k]
      cost <- NA_real_
      # Ends at the model's limits (0, Inf, a fraction's 1) are one-sided.
      if (is.finite(end) && end > 0 && !(name == "defaultRetention" &&
                                         end >= 1)) {
        fixed <- quiet(trudavex_fit(p$y, p$t,
                                    fixed = stats::setNames(list(end), name)))
        cost <- fit$loglik - fixed$loglik
      }
      data.frame(set = p$set, series = p$series, constant = name,
                 side = c("lower", "upper")[k], end = end, cost = cost)
    }))
  })
  list(ends = do.call(rbind, rows), time = time)
}

results <- mclapply(everything, one, mc.cores = cores)
ends <- do.call(rbind, lapply(results, `[[`, "ends"))
times <- vapply(results, `[[`, 0, "time")
finite <- is.finite(ends$cost)
crossed <- finite & ends$cost < 1.92 - 0.05
cat(sprintf(paste0("series %d, ends %d: finite %d, NA %d, crossed %d, ",
                   "worst cost %.3f; profile time median %.3f s, ",
                   "total %.1f s\n"),
            length(everything), nrow(ends), sum(finite), sum(is.na(ends$end)),
            sum(crossed), min(ends$cost[finite]), stats::median(times),
            sum(times)))
if (any(crossed)) print(ends[crossed, ], row.names = FALSE)
