# Time and memory of one population fit: SERIES series x N observations,
# 4 shared and 2 random constants, with standard errors, in turn (CORES
# 1) or on CORES forked workers; beside it the separate fits of the same
# series (what the population fit starts from, included in its time).
# Prints one line of results, the phases' seconds and, with PROFILE = 1,
# where the time of a fit in turn goes (R's sampling profiler).
#   Rscript bench/population.R LIB SERIES CORES [N] [PROFILE]
# Run one size per process, so that the peak memory is that fit's.
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1]), .libPaths()))
library(TrudavexT)
series <- as.integer(args[2])
cores <- as.integer(args[3])
n <- if (length(args) >= 4) as.integer(args[4]) else 200L
profiled <- length(args) >= 5 && args[5] == "1"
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
cat(sprintf(paste0("series %d x %d, %s: population fit %.1f s, separate ",
                   "fits %.1f s (ratio %.1f); %d outer rounds, %.0f ",
                   "gradient calls (%.0f per series and round); peak ",
                   "memory of this process %.0f MB, the fit object %.1f MB; ",
                   "all checks passed: %s\n"),
            series, n, fit$engine, elapsed, separate, elapsed / separate,
            fit$optimizer$rounds, fit$optimizer$evaluations,
            fit$optimizer$evaluations / fit$optimizer$rounds / series,
            peak(), as.numeric(utils::object.size(fit)) / 2^20,
            all(fit$verdicts$ok)))
cat("phases (s): ", paste(sprintf("%s %.1f", names(fit$timing), fit$timing),
                          collapse = "; "), "\n")
cat("estimates - truth (unbounded): ",
    paste(sprintf("%s %+.3f (se %.3f)", estimates$constant,
                  estimates$estimate - truth[estimates$constant],
                  estimates$std.error), collapse = "; "), "\n")
if (profiled) {
  s <- summaryRprof(tf)$by.self
  compiled <- sum(s[rownames(s) %in% c("\"series_loglik_gradient\"",
                                       "\"series_loglik\""), "self.time"])
  cat(sprintf("profile: %.0f%% of the time in the compiled likelihood and gradient, %.0f%% in R\n",
              100 * compiled / sum(s$self.time),
              100 * (1 - compiled / sum(s$self.time))))
  print(utils::head(s, 15L))
  t <- summaryRprof(tf)$by.total
  print(t[intersect(c("\"laplace_series\"", "\"loglik_hessian_columns\"",
                      "\"loglik_third\"", "\"state_at\"", "\"eigen\"",
                      "\"minimise\"", "\"boundary_hold\"",
                      "\"population_limits\"", "\"fit_joint\""),
                    rownames(t)), ])
}
