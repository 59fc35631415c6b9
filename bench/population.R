# Time and memory of one population fit: SERIES series x N observations,
# 4 shared and 2 random constants, with standard errors, in turn (CORES
# 1) or on CORES forked workers; beside it the separate fits of the same
# series (what the population fit starts from, included in its time).
# Prints one line of results, the phases' seconds and, with PROFILE = 1,
# where the time of a fit in turn goes (R's sampling profiler); with
# TABLE, appends the row of bench/population.sh's table to that file.
#   Rscript bench/population.R LIB SERIES CORES [N] [PROFILE] [TABLE]
# Run one size per process, so that the peak memory is that fit's.
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1]), .libPaths()))
library(TrudavexT)
series <- as.integer(args[2])
cores <- as.integer(args[3])
n <- if (length(args) >= 4) as.integer(args[4]) else 200L
profiled <- length(args) >= 5 && args[5] == "1"
table <- if (length(args) >= 6) args[6] else ""
root <- Sys.getenv("TRUDAVEX_ROOT", ".")
source(file.path(root, "bench", "population-data.R"))

set.seed(20240)
p <- simulate_population(series, n)
cl <- if (cores > 1L) cores else NULL
peak <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1",
                 status[startsWith(status, "VmHWM")])) / 1024
}
separate <- system.time(suppressWarnings(
  trudavex_fit_many(p$data, unit, observed, time, cl = cl)))[["elapsed"]]
if (profiled) Rprof(tf <- tempfile(), interval = 0.01)
elapsed <- system.time(fit <- suppressWarnings(trudavex_fit_many(
  p$data, unit, observed, time, shared = population_shared,
  random = population_random, cl = cl)))[["elapsed"]]
if (profiled) Rprof(NULL)
estimates <- fit$parameters[fit$parameters$part == "population", ]
truth <- population_truth()
passes <- fit$optimizer$evaluations / series
cat(sprintf(paste0("series %d x %d, %s: population fit %.1f s, separate ",
                   "fits %.1f s (ratio %.1f); %d rounds over the series, ",
                   "%.0f passes over each (values and sweeps of ",
                   "derivatives); peak memory of this process %.0f MB, ",
                   "the fit object %.1f MB; all checks passed: %s\n"),
            series, n, fit$engine, elapsed, separate, elapsed / separate,
            fit$optimizer$rounds, passes, peak(),
            as.numeric(utils::object.size(fit)) / 2^20,
            all(fit$verdicts$ok)))
# What the population fit did before its own phases: the separate fits
# and the object's tables.
phases <- c("separate fits and the object" = elapsed - sum(fit$timing),
            fit$timing)
cat("phases (s): ", paste(sprintf("%s %.1f", names(phases), phases),
                          collapse = "; "), "\n")
if (nzchar(table))
  cat(sprintf("| %s | %s | %.1f s | %.1f s | %.1f | %.0f MB | %s |\n",
              format(series, big.mark = ","),
              if (cores > 1L) sprintf("%d forked workers", cores)
              else "in turn", elapsed, separate, elapsed / separate, peak(),
              paste(sprintf("%s %.0f %%", names(phases),
                            100 * phases / elapsed), collapse = ", ")),
      file = table, append = TRUE)
cat("estimates - truth (unbounded): ",
    paste(sprintf("%s %+.3f (se %.3f)", estimates$constant,
                  estimates$estimate - truth[estimates$constant],
                  estimates$std.error), collapse = "; "), "\n")
if (profiled) {
  s <- summaryRprof(tf)$by.self
  # Rprof gives the time of a .Call to the R function that makes it.
  calls <- c("\"laplace_series\"", "\"series_loglik_gradient\"",
             "\"series_loglik\"", "\"series_loglik_columns\"")
  compiled <- sum(s[rownames(s) %in% calls, "self.time"])
  cat(sprintf("profile: %.0f%% of the time in compiled code (%s), %.0f%% in R\n",
              100 * compiled / sum(s$self.time),
              paste(gsub("\"", "", calls), collapse = ", "),
              100 * (1 - compiled / sum(s$self.time))))
  print(utils::head(s, 15L))
  t <- summaryRprof(tf)$by.total
  print(t[intersect(c("\"laplace_series\"", "\"population_series\"",
                      "\"minimise\"", "\"population_probes\"",
                      "\"population_slopes\"", "\"population_round\"",
                      "\"population_object\"", "\"fit_joint\"",
                      "\"fit_series\""),
                    rownames(t)), ])
}
