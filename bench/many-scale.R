# 1,000 series of 400 observations with standard errors: the whole
# trudavex_fit_many() in turn (and so the time per fit), by forked
# workers and on a PSOCK cluster, with whether the engines agree.
#   Rscript bench/many-scale.R PACKAGE_LIB [SERIES] [WORKERS]
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[1])
count <- if (length(args) >= 2) as.integer(args[2]) else 1000L
workers <- if (length(args) >= 3) as.integer(args[3]) else
  parallel::detectCores()
.libPaths(c(lib, .libPaths()))
library(TrudavexT)

# Separate series, each with its own constants around the example's and
# its own schedule of 400 observations.
simulate_series <- function(id) {
  constants <- attr(trudavex_example, "constants")
  spread <- exp(stats::rnorm(4, sd = 0.15))
  constants$firstRate <- constants$firstRate * spread[1]
  constants$secondRate <- constants$secondRate * spread[2]
  constants$productionScale <- constants$productionScale * spread[3]
  constants$timeOffset <- constants$timeOffset * spread[4]
  n <- 400
  time <- round(cumsum(0.02 + stats::rexp(n, rate = n / 150)), 3)
  multiplier <- factor(sample(c("standard", "boosted"), n, replace = TRUE),
                       levels = c("standard", "boosted"))
  retention <- factor(sample(c("default", "high"), n, replace = TRUE),
                      levels = c("default", "high"))
  model <- trudavex(do.call(trudavex_params, constants), time, multiplier,
                    retention)
  data.frame(series = sprintf("s%04d", id), time = time,
             multiplier = multiplier, retention = retention,
             observed = model[, "output"] +
               stats::rnorm(n, sd = sqrt(model[, "totalVariance"])))
}
set.seed(20261218)
d <- do.call(rbind, lapply(seq_len(count), simulate_series))

run <- function(cl) {
  set.seed(1)
  time <- system.time(m <- suppressWarnings(
    trudavex_fit_many(d, series, observed, time, multiplier, retention,
                      cl = cl)))[["elapsed"]]
  list(time = time, fit = m)
}
turn <- run(NULL)
forked <- run(workers)
# The workers find the package through R_LIBS, which they inherit.
Sys.setenv(R_LIBS = paste(c(lib, .libPaths()), collapse = .Platform$path.sep))
cluster <- parallel::makePSOCKcluster(workers)
psock <- run(cluster)
parallel::stopCluster(cluster)

same <- function(a, b) identical(coef(a$fit), coef(b$fit)) &&
  identical(lapply(a$fit$fits, `[[`, "vcov"), lapply(b$fit$fits, `[[`, "vcov"))
status <- table(TrudavexT:::series_status(turn$fit))
cat(sprintf("%d series of 400 observations, %d workers\n", count, workers))
print(data.frame(
  engine = c("in turn", sprintf("%d forked", workers),
             sprintf("%d-worker PSOCK", workers)),
  seconds = c(turn$time, forked$time, psock$time),
  per_fit_ms = 1000 * c(turn$time, forked$time, psock$time) / count,
  identical_to_turn = c(NA, same(turn, forked), same(turn, psock))),
  row.names = FALSE)
cat("status of the fits:", paste(names(status), status, sep = " ", collapse = ", "), "\n")
