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

# Separate series, each with its own constants and schedule.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                 "simulated-series.R"))
set.seed(20261218)
d <- do.call(rbind, lapply(seq_len(count), function(id)
  simulate_series(sprintf("s%04d", id), 400, 150, 3)))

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
