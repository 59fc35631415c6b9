# What the R layer costs on top of the bare entry point it wraps: trudavex()
# with factor categories, trudavex_loglik(), and the objective of a fit,
# each against .Call with the same data already converted.
#   Rscript bench/r-layer.R PACKAGE_LIB BENCH_LIB
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1]), normalizePath(args[2]), .libPaths()))
library(TrudavexT)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))), "interleaved.R"))

params <- do.call(trudavex_params, attr(trudavex_example, "constants"))
bare <- unname(params)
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
  codes_m <- as.integer(multiplier)
  codes_r <- as.integer(retention) - 1L
  calls <- list(
    .Call = function() .Call("C_Trudavex", bare, times, codes_m, 1L, codes_r,
                             1L, n, PACKAGE = "TrudavexT"),
    trudavex = function() trudavex(params, times, multiplier, retention),
    trudavex_loglik = function()
      trudavex_loglik(params, observed, times, multiplier, retention))
  # A fit's objective: the series prepared once, then one .Call of the
  # native log-likelihood (TrudavexTfit) per evaluation.
  series <- TrudavexT:::likelihood_series(observed, times, multiplier,
                                          retention, 1L, 1L, FALSE)
  calls$`fit objective` <- function()
    -TrudavexT:::series_loglik(series, bare, -Inf)
  calls
}

targets <- list(trudavex = c(`400` = 1.5, `1e+05` = 1.10),
                trudavex_loglik = c(`400` = 2, `1e+05` = 1.3),
                `fit objective` = c(`400` = 1.5, `1e+05` = 1.3))
rows <- list()
for (n in c(400L, 100000L)) {
  calls <- calls_for(n)
  gc()
  t <- time_interleaved(calls, n, if (n > 1000) 60L else 200L)
  for (what in setdiff(names(calls), ".Call"))
    rows[[length(rows) + 1L]] <- data.frame(
      n = format(n, big.mark = ","), call = what,
      `.Call (us)` = round(t[[".Call"]] * 1e6, 2),
      `call (us)` = round(t[[what]] * 1e6, 2),
      ratio = round(t[[what]] / t[[".Call"]], 3),
      target = targets[[what]][[if (n > 1000) 2L else 1L]], check.names = FALSE)
}
res <- do.call(rbind, rows)
res$verdict <- ifelse(res$ratio <= res$target, "met", "NOT met")
print(res, row.names = FALSE, right = TRUE)
