# Joint fits with two shared constants (timeOffset, firstRate) against the
# separate fits of the same series, on forked workers: the time of each,
# interleaved round by round in one process, their ratio, what the joint
# fit spends on its own beyond the separate fits it starts from, and the
# size of the joint fit object as the number of series grows.
#   Rscript bench/joint.R PACKAGE_LIB [SERIES] [CORES] [ROUNDS]
# Defaults: 1000 series of 400 observations, 16 workers, 2 rounds.
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[1])
series <- if (length(args) >= 2) as.integer(args[2]) else 1000L
cores <- if (length(args) >= 3) as.integer(args[3]) else 16L
rounds <- if (length(args) >= 4) as.integer(args[4]) else 2L
.libPaths(c(lib, .libPaths()))
library(TrudavexT)

# Every series on the example's schedule (400 observations), with the
# example's timeOffset and firstRate and its own other constants.
schedule <- trudavex_example[c("time", "multiplier", "retention")]
simulate_series <- function(id) {
  k <- attr(trudavex_example, "constants")
  k$secondRate <- k$secondRate * exp(stats::rnorm(1, sd = 0.2))
  k$productionScale <- k$productionScale * exp(stats::rnorm(1, sd = 0.2))
  k$defaultRetention <- stats::plogis(stats::qlogis(k$defaultRetention) +
                                        stats::rnorm(1, sd = 0.3))
  m <- trudavex(do.call(trudavex_params, k), schedule$time,
                schedule$multiplier, schedule$retention)
  data.frame(unit = sprintf("u%04d", id), schedule,
             observed = m[, "output"] +
               stats::rnorm(nrow(schedule), sd = sqrt(m[, "totalVariance"])))
}
set.seed(20261219)
d <- do.call(rbind, lapply(seq_len(series), simulate_series))
shared <- c("timeOffset", "firstRate")

separate_fit <- function(data) suppressWarnings(
  trudavex_fit_many(data, "unit", observed, time, multiplier, retention,
                    cl = cores))
joint_fit <- function(data) suppressWarnings(
  trudavex_fit_many(data, "unit", observed, time, multiplier, retention,
                    shared = shared, cl = cores))
seconds <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(seconds = proc.time()[["elapsed"]] - t0, value = value)
}

invisible(joint_fit(d[d$unit %in% unique(d$unit)[1:32], ]))  # untimed
times <- NULL
for (r in seq_len(rounds)) {
  s <- seconds(separate_fit(d))
  j <- seconds(joint_fit(d))
  times <- rbind(times, data.frame(round = r, separate = s$seconds,
                                   joint = j$seconds,
                                   ratio = j$seconds / s$seconds))
}
fit <- j$value
cat(sprintf("%d series x %d observations, shared %s, %d forked workers\n\n",
            series, nrow(schedule), paste(shared, collapse = " and "),
            cores))
print(times, digits = 3, row.names = FALSE)
cat(sprintf("\nNewton steps %d (%s); joint log-likelihood %.3f\n",
            fit$optimizer$steps, fit$optimizer$ending, fit$loglik))
flags <- summary(fit)$flags
cat(sprintf("shared block trusted: %s; series trusted: %d of %d\n",
            flags["shared", "trusted"], sum(flags$trusted[-nrow(flags)]),
            nrow(flags) - 1L))
cat(sprintf("separate fits that leave timeOffset or firstRate at a limit: %d of %d\n",
            sum(vapply(fit$separate$fits, function(f)
              any(c("timeOffset", "firstRate") %in% sub("^log\\((-log\\()?([^()]*)\\)?\\)$", "\\2", f$checks$atLimit)), TRUE)),
            series))
est <- coef(fit)[1, shared]
cat(sprintf("estimates: timeOffset %.4g (true 2), firstRate %.4g (true 0.4)\n",
            est[[1]], est[[2]]))

# The joint object's size, without the separate fits it keeps (whose size
# is that of trudavex_fit_many()), for growing numbers of series.
cat("\nsize of the joint fit without its separate fits:\n")
sizes <- NULL
for (n in c(series / 4, series / 2, series)) {
  part <- d[d$unit %in% unique(d$unit)[seq_len(n)], ]
  f <- joint_fit(part)
  f$separate <- NULL
  sizes <- rbind(sizes, data.frame(series = n,
                                   MB = as.numeric(utils::object.size(f)) / 1e6))
}
sizes$MBperSeries <- sizes$MB / sizes$series
print(sizes, digits = 3, row.names = FALSE)
