# How honest a population fit's estimates and intervals are: POPULATIONS
# populations of SERIES series x 200 observations (4 shared constants,
# productionScale and secondRate log-normal with SDs 0.2 and 0.15), each
# fitted as a population, beside the joint fit of the shared constants
# (random constants per series) and the separate fits. Per population
# parameter: the bias on the unbounded scale and the coverage of 95 % Wald
# intervals; the SDs as the spread of the separate and the joint fits'
# per-series estimates would give them; the likelihood-ratio test against
# the joint fit sharing every constant. Then BOUNDARY populations with
# secondRate's SD 0: how often the fit puts it at 0, and how often its
# interval covers 0.
#   Rscript bench/population-study.R LIB [POPULATIONS] [CORES] [SERIES] [BOUNDARY]
# Defaults: 200 populations of 50 series, 5 cores, 50 boundary
# populations. Not part of the tests.
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1]), .libPaths()))
library(TrudavexT)
library(parallel)
populations <- if (length(args) >= 2) as.integer(args[2]) else 200L
cores <- if (length(args) >= 3) as.integer(args[3]) else 5L
series <- if (length(args) >= 4) as.integer(args[4]) else 50L
boundary <- if (length(args) >= 5) as.integer(args[5]) else 50L
root <- Sys.getenv("TRUDAVEX_ROOT", ".")
source(file.path(root, "bench", "population-data.R"))

one <- function(seed, sd) {
  assign(".Random.seed", seed, envir = globalenv())
  p <- simulate_population(series, sd = sd)
  truth <- population_truth(sd)
  out <- list(error = NA_character_)
  started <- proc.time()[["elapsed"]]
  fit <- tryCatch(suppressWarnings(trudavex_fit_many(
    p$data, unit, observed, time, shared = population_shared,
    random = population_random)), error = function(e) conditionMessage(e))
  if (is.character(fit)) return(list(error = fit))
  out$seconds <- proc.time()[["elapsed"]] - started
  rows <- fit$parameters[fit$parameters$part == "population", ]
  out$estimate <- stats::setNames(rows$estimate, rows$constant)
  out$se <- stats::setNames(rows$std.error, rows$constant)
  ci <- confint(fit)
  natural <- c(exp(truth[1:2]), exp(-exp(truth[3])), exp(truth[4:6]),
               exp(truth[7:8]))
  natural[names(truth)[7:8]] <- sd
  out$covered <- ci[, 1] <= natural & natural <= ci[, 2]
  out$trusted <- all(fit$verdicts$ok[fit$verdicts$check != "sdPositive"])
  out$zero <- rows$estimate[7:8] == -Inf
  # The joint fit the population fit started from (shared constants, the
  # random ones per series) and the separate fits: the mean and spread of
  # their per-series values of the random constants.
  joint <- suppressWarnings(trudavex_fit_many(
    p$data, unit, observed, time, shared = population_shared))
  perSeries <- function(values) c(mean = colMeans(values),
                                  sd = apply(values, 2L, stats::sd))
  js <- t(vapply(joint$coefficients, function(x) x[c(5L, 3L)], numeric(2)))
  ss <- t(vapply(joint$separate$fits, function(f) f$coefficients[c(5L, 3L)],
                 numeric(2)))
  out$joint <- perSeries(js)
  out$separate <- perSeries(ss[apply(abs(ss) < 19, 1L, all), , drop = FALSE])
  jse <- sqrt(diag(joint$inverse$shared))
  out$jointShared <- abs(joint$coefficients[[1]][c(1, 2, 4, 6)] -
                           truth[1:4]) <= stats::qnorm(0.975) * jse
  # The random constants against the joint fit sharing every constant.
  every <- suppressWarnings(trudavex_fit_many(
    p$data, unit, observed, time,
    shared = c(population_shared, population_random)))
  out$p <- suppressWarnings(anova(fit, every))[["Pr(>Chisq)"]][2]
  if (sd[2] == 0) out$upper <- ci["sd(secondRate)", 2]
  out
}

run <- function(count, sd, label) {
  RNGkind("L'Ecuyer-CMRG")
  set.seed(if (sd[2] == 0) 77 else 7)
  seeds <- vector("list", count)
  s <- .Random.seed
  for (k in seq_len(count)) {
    seeds[[k]] <- s
    s <- nextRNGStream(s)
  }
  started <- proc.time()[["elapsed"]]
  results <- mclapply(seeds, one, sd = sd, mc.cores = cores,
                      mc.preschedule = FALSE)
  elapsed <- proc.time()[["elapsed"]] - started
  ok <- vapply(results, function(r) is.list(r) && is.na(r$error), TRUE)
  results <- results[ok]
  cat(sprintf("\n%s: %d populations of %d series x 200, %d fitted (%.0f s on %d cores, median %.1f s a fit)\n",
              label, count, series, length(results), elapsed, cores,
              stats::median(vapply(results, function(r) r$seconds, 1))))
  cat(sprintf("all checks but SDs at 0 passed in %d; an SD at 0: productionScale %d, secondRate %d\n",
              sum(vapply(results, function(r) r$trusted, TRUE)),
              sum(vapply(results, function(r) r$zero[1], TRUE)),
              sum(vapply(results, function(r) r$zero[2], TRUE))))
  truth <- population_truth(sd)
  estimate <- t(vapply(results, function(r) r$estimate, numeric(8)))
  covered <- t(vapply(results, function(r) r$covered, logical(8)))
  se <- t(vapply(results, function(r) r$se, numeric(8)))
  finite <- is.finite(estimate)
  table <- data.frame(
    parameter = names(truth),
    bias = vapply(1:8, function(j) if (!is.finite(truth[[j]])) NA_real_
                  else mean(estimate[finite[, j], j]) - truth[[j]], 1),
    spread = vapply(1:8, function(j) stats::sd(estimate[finite[, j], j]), 1),
    meanSE = colMeans(se, na.rm = TRUE),
    coverage = colMeans(covered), row.names = NULL)
  cat("Population fit, unbounded scale (an SD on its log; bias and spread over the fits with the SD above 0):\n")
  print(table, digits = 3, row.names = FALSE)
  if (sd[2] > 0) {
    js <- t(vapply(results, function(r) r$joint, numeric(4)))
    ss <- t(vapply(results, function(r) r$separate, numeric(4)))
    comparison <- data.frame(
      parameter = names(truth)[5:8],
      truth = c(truth[5:6], sd),
      population = c(colMeans(estimate[, 5:6]),
                     colMeans(exp(estimate[, 7:8]))),
      joint = colMeans(js), separate = colMeans(ss), row.names = NULL)
    cat("Mean estimates: population fit; mean and SD of the per-series values of the joint fit (shared constants) and of the separate fits:\n")
    print(comparison, digits = 3, row.names = FALSE)
    jc <- colMeans(t(vapply(results, function(r) r$jointShared, logical(4))))
    cat(sprintf("Coverage of the joint fit's 95%% Wald intervals of the shared constants: %s\n",
                paste(sprintf("%s %.3f", population_shared, jc), collapse = ", ")))
  } else {
    upper <- vapply(results, function(r) r$upper, 1)
    cat(sprintf("sd(secondRate): at 0 in %d of %d fits; the interval covers 0 in %.3f; median upper end %.3f\n",
                sum(vapply(results, function(r) r$zero[2], TRUE)),
                length(results), mean(covered[, 8]), stats::median(upper)))
  }
  p <- vapply(results, function(r) r$p, 1)
  cat(sprintf("LR test of the random constants against the joint fit sharing every constant: rejects at 5%% in %.3f\n",
              mean(p < 0.05, na.rm = TRUE)))
}

if (populations > 0L) run(populations, c(0.2, 0.15), "SDs 0.2 and 0.15")
if (boundary > 0L) run(boundary, c(0.2, 0), "secondRate's SD 0")
