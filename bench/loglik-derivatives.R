# What the log-likelihood's derivatives cost: the value, the value with its
# gradient, the Hessian (with value and gradient) and the third-derivative
# contractions along two directions, at n = 200 and 400 with p = 6 (no
# tables) and p = 8 (one retention and one multiplier entry), each as a
# ratio to the gradient, interleaved in one process (interleaved.R). The
# last column is what a population fit asks of each series in an outer
# step: one Hessian and the contractions along two directions, against the
# 0.4 ms it may take.
#   Rscript bench/loglik-derivatives.R PACKAGE_LIB BENCH_LIB
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1]), normalizePath(args[2]), .libPaths()))
library(TrudavexT)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(),
                                         value = TRUE)))
source(file.path(here, "interleaved.R"))

# As time_interleaved(), with a batch size of each call's own.
time_interleaved_batches <- function(calls, batches, rounds) {
  per_call <- matrix(NA_real_, rounds + 1L, length(calls),
                     dimnames = list(NULL, names(calls)))
  for (round in seq_len(rounds + 1L)) for (what in sample(names(calls))) {
    f <- calls[[what]]
    start <- bench::hires_time()
    for (k in seq_len(batches[[what]])) f()
    per_call[round, what] <- (bench::hires_time() - start) / batches[[what]]
  }
  apply(per_call[-1L, , drop = FALSE], 2, median)
}
options(width = 250)

constants <- attr(trudavex_example, "constants")
rows <- list()
for (p in c(6L, 8L)) for (n in c(200L, 400L)) {
  k <- constants
  if (p == 6L) k$retentionTable <- k$multiplierTable <- numeric(0)
  x <- do.call(trudavex_params, k)
  nR <- length(k$retentionTable); nM <- length(k$multiplierTable)
  set.seed(n + p)
  times <- cumsum(rexp(n)) * (200 / n)
  multiplier <- sample(seq_len(nM + 1L), n, replace = TRUE)
  retention <- sample(0:nR, n, replace = TRUE)
  out <- trudavex(x, times, multiplier, retention, nM, nR)
  observed <- out[, "output"] + sqrt(out[, "totalVariance"]) * rnorm(n)
  series <- TrudavexT:::likelihood_series(observed, times, multiplier,
                                          retention, nM, nR, FALSE)
  x <- unname(x)
  directions <- matrix(rnorm(2 * p), p)
  calls <- list(
    value = function() TrudavexT:::series_loglik(series, x, -Inf),
    gradient = function() TrudavexT:::series_loglik_gradient(series, x),
    Hessian = function() TrudavexT:::series_loglik_hessian(series, x),
    `Hessian, 2 columns` = function()
      TrudavexT:::series_loglik_hessian(series, x, 4:5),
    `third, 2 directions` = function()
      TrudavexT:::series_loglik_third(series, x, directions))
  # Batches of about 2 ms of the gradient's 25 ns a row, as interleaved.R
  # times them, would be seconds of Hessians: batches of about 2 ms each.
  per_call <- sapply(calls, function(f) {
    start <- bench::hires_time(); f(); bench::hires_time() - start })
  t <- time_interleaved_batches(calls, setNames(pmax(1L, as.integer(2e-3 / per_call)), names(calls)),
                                60L)
  rows[[length(rows) + 1L]] <- data.frame(
    n = n, p = p,
    `value (us)` = round(t[["value"]] * 1e6, 1),
    `gradient (us)` = round(t[["gradient"]] * 1e6, 1),
    `Hessian (us)` = round(t[["Hessian"]] * 1e6, 1),
    `2 columns (us)` = round(t[["Hessian, 2 columns"]] * 1e6, 1),
    `third x2 (us)` = round(t[["third, 2 directions"]] * 1e6, 1),
    `value / gradient` = round(t[["value"]] / t[["gradient"]], 2),
    `Hessian / gradient` = round(t[["Hessian"]] / t[["gradient"]], 2),
    `third x2 / gradient` = round(t[["third, 2 directions"]] /
                                    t[["gradient"]], 2),
    `Hessian + third x2 (ms)` =
      round((t[["Hessian"]] + t[["third, 2 directions"]]) * 1e3, 3),
    `2 columns + third x2 (ms)` =
      round((t[["Hessian, 2 columns"]] + t[["third, 2 directions"]]) * 1e3,
            3),
    check.names = FALSE)
}
print(do.call(rbind, rows), row.names = FALSE, right = TRUE)
