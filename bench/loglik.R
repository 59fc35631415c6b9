# The log-likelihood and its gradient against the bare entry point they
# replace: trudavex_loglik(), the native value series_loglik() that a fit's
# objective calls, and the value with its gradient
# (series_loglik_gradient()), each as a ratio to .Call(C_Trudavex) with the
# same data already converted, interleaved in one process (interleaved.R).
# The R formula the value used to be computed with (the .Call and the
# Gaussian arithmetic in R) is timed as well, for reference.
#   Rscript bench/loglik.R PACKAGE_LIB BENCH_LIB
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1]), normalizePath(args[2]), .libPaths()))
library(TrudavexT)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))), "interleaved.R"))

# 8 parameters: one retention and one multiplier entry.
params <- do.call(trudavex_params, attr(trudavex_example, "constants"))
bare <- unname(params)
entry_point <- TrudavexT:::C_Trudavex
calls_for <- function(n) {
  set.seed(n)
  times <- cumsum(rexp(n))
  times <- times * (200 / times[n])
  multiplier <- factor(sample(c("standard", "boosted"), n, replace = TRUE),
                       levels = c("standard", "boosted"))
  retention <- factor(sample(c("default", "high"), n, replace = TRUE),
                      levels = c("default", "high"))
  observed <- trudavex(params, times, multiplier, retention)[, "output"] +
    rnorm(n)
  observed[seq(7, n, by = 50)] <- NA
  codes_m <- as.integer(multiplier)
  codes_r <- as.integer(retention) - 1L
  series <- TrudavexT:::likelihood_series(observed, times, multiplier,
                                          retention, 1L, 1L, FALSE)
  seen <- which(!is.na(observed))
  y <- observed[seen]
  constant <- series$constant
  list(
    .Call = function() .Call(entry_point, bare, times, codes_m, 1L, codes_r,
                             1L, n),
    `R formula (before)` = function() {
      out <- .Call(entry_point, bare, times, codes_m, 1L, codes_r, 1L, n)
      variance <- out[seen + 8L * n]
      residual <- y - out[seen]
      constant - 0.5 * sum(residual * residual / variance + log(variance))
    },
    trudavex_loglik = function()
      trudavex_loglik(params, observed, times, multiplier, retention),
    `native value` = function()
      TrudavexT:::series_loglik(series, bare, -Inf),
    `value + gradient` = function()
      TrudavexT:::series_loglik_gradient(series, bare),
    `trudavex_loglik(gradient = TRUE)` = function()
      trudavex_loglik(params, observed, times, multiplier, retention,
                      gradient = TRUE))
}

targets <- list(trudavex_loglik = c(`400` = 1.25, `1e+05` = 1.10),
                `native value` = c(`400` = 1.25, `1e+05` = 1.10),
                `value + gradient` = c(`400` = 4, `1e+05` = NA))
rows <- list()
for (n in c(400L, 100000L)) {
  calls <- calls_for(n)
  gc()
  t <- time_interleaved(calls, n, if (n > 1000) 200L else 500L)
  for (what in setdiff(names(calls), ".Call")) {
    target <- targets[[what]]
    target <- if (is.null(target)) NA else target[[if (n > 1000) 2L else 1L]]
    rows[[length(rows) + 1L]] <- data.frame(
      n = format(n, big.mark = ","), call = what,
      `.Call (us)` = round(t[[".Call"]] * 1e6, 2),
      `call (us)` = round(t[[what]] * 1e6, 2),
      ratio = round(t[[what]] / t[[".Call"]], 3),
      target = target, check.names = FALSE)
  }
}
res <- do.call(rbind, rows)
res$verdict <- ifelse(is.na(res$target), "",
                      ifelse(res$ratio <= res$target, "met", "NOT met"))
print(res, row.names = FALSE, right = TRUE)
