# What a whole fit costs against the bare entry point: a fit with its
# standard errors and checks, its default start, one log-likelihood with
# its gradient, all as ratios to one .Call on the same data, timed in turn
# in one process (interleaved.R). Then one fit of 1,000,000 observations:
# the example's constants on its schedule made denser (the same time course
# with 2,500 times the observations).
#   Rscript bench/fit.R PACKAGE_LIB BENCH_LIB [ROUNDS]
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1]), normalizePath(args[2]), .libPaths()))
rounds <- if (length(args) >= 3) as.integer(args[3]) else 40L
library(TrudavexT)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(),
                                                  value = TRUE))),
                 "interleaved.R"))

truth <- do.call(trudavex_params, attr(trudavex_example, "constants"))

# The example's schedule with n observations: the first 15 % over the first
# 6 time units, the rest over the next 114, as the example spreads them.
schedule <- function(n, seed) {
  set.seed(seed)
  early <- round(0.15 * n)
  gaps <- c(rexp(early, rate = early / 6), rexp(n - early, rate = (n - early) / 114))
  time <- cumsum(1e-6 + gaps)
  multiplier <- factor(sample(c("standard", "boosted"), n, TRUE, c(0.6, 0.4)),
                       levels = c("standard", "boosted"))
  retention <- factor(sample(c("default", "high"), n, TRUE),
                      levels = c("default", "high"))
  model <- trudavex(truth, time, multiplier, retention)
  data.frame(time, multiplier, retention,
             observed = model[, "output"] +
               rnorm(n, sd = sqrt(model[, "totalVariance"])))
}

d <- trudavex_example
series <- TrudavexT:::likelihood_series(d$observed, d$time, d$multiplier,
                                        d$retention, 1L, 1L, FALSE)
x <- unname(truth)
layout <- list(multiplierCount = 1L, retentionCount = 1L)
calls <- list(
  .Call = function() TrudavexT:::evaluate_series(series, x),
  loglik = function() TrudavexT:::series_loglik(series, x, -Inf),
  gradient = function() TrudavexT:::series_loglik_gradient(series, x),
  `default start` = function() TrudavexT:::default_start(series, layout),
  fit = function() trudavex_fit(observed, time, multiplier, retention,
                                data = d))
# A fit is far longer than the 2 ms batches of the others: it is timed
# once per round, the others in batches.
one <- calls["fit"]
t <- time_interleaved(calls[names(calls) != "fit"], nrow(d), rounds)
fitTimes <- vapply(seq_len(rounds), function(i) {
  start <- bench::hires_time()
  calls$fit()
  bench::hires_time() - start
}, numeric(1))
t[["fit"]] <- median(fitTimes)
bare <- t[[".Call"]]
fit <- calls$fit()
table <- data.frame(
  what = names(t), `us` = round(t * 1e6, 1), `bare calls` = round(t / bare, 1),
  check.names = FALSE)
print(table, row.names = FALSE)
cat(sprintf(paste0("\nn = 400: a fit in %.1f ms = %.0f bare calls (target at ",
                   "most 450 and 25 ms: %s); the default start %.1f %% of it ",
                   "(target at most 10 %%: %s)\n"),
            t[["fit"]] * 1e3, t[["fit"]] / bare,
            if (t[["fit"]] / bare <= 450 && t[["fit"]] <= 0.025) "met"
            else "NOT met",
            100 * t[["default start"]] / t[["fit"]],
            if (t[["default start"]] <= 0.1 * t[["fit"]]) "met" else "NOT met"))
ev <- fit$optimizer$evaluations
cat(sprintf(paste0("evaluations: %d in the default start, %d with the ",
                   "gradient (%d for nlminb's values, %d for its ",
                   "gradients), %d Newton steps\n"),
            30L, ev[["function"]], ev[["nlminb"]], ev[["gradient"]],
            fit$optimizer$polish$steps))

big <- schedule(1e6, 1)
gc()
seconds <- system.time(
  large <- trudavex_fit(observed, time, multiplier, retention, data = big))[[3]]
cat(sprintf("\nn = 1,000,000: a fit in %.1f s (target at most 60 s: %s)\n",
            seconds, if (seconds <= 60) "met" else "NOT met"))
print(trudavex_checks(large)[c("check", "ok", "value")], row.names = FALSE)
