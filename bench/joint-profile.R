# The cost of a profile of a shared constant against the joint fit: for
# a joint fit of many series of 400 observations (timeOffset and firstRate
# shared), the time of the fit and of profile() of each shared constant
# (the walker of every fit, each point the joint fit refitted with the
# constant held, its start extrapolated along the path of the optimum:
# joint_profile_refit()), with the points it evaluated, the Newton steps
# they took, and the 95% interval confint() reads off it.
#   Rscript bench/joint-profile.R PACKAGE_LIB [SERIES] [CORES]
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1]), .libPaths()))
library(TrudavexT)
series <- if (length(args) >= 2) as.integer(args[2]) else 1000L
cores <- if (length(args) >= 3) as.integer(args[3]) else 6L
ns <- asNamespace("TrudavexT")
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(),
                                                  value = TRUE))),
                 "joint-data.R"))
schedule <- joint_schedule
d <- joint_series(series)
fit <- seconds(suppressWarnings(trudavex_fit_many(
  d, "unit", observed, time, multiplier, retention,
  shared = c("timeOffset", "firstRate"), cl = cores)))
joint <- fit$value
# Newton steps of the refits, counted by wrapping joint_newton().
steps <- 0L
newton <- ns$joint_newton
counting <- function(...) {
  out <- newton(...)
  steps <<- steps + out$steps
  out
}
assignInNamespace("joint_newton", counting, ns)
rows <- NULL
for (name in joint$shared) {
  steps <- 0L
  walk <- seconds(suppressWarnings(profile(joint, name, cl = cores)))
  p <- walk$value
  ends <- suppressWarnings(confint(p))
  rows <- rbind(rows, data.frame(
    constant = name, joint = fit$seconds, profile = walk$seconds,
    ratio = walk$seconds / fit$seconds, points = nrow(p[[1]]) - 1L,
    steps = steps, lower = ends[1, 1], upper = ends[1, 2]))
}
assignInNamespace("joint_newton", newton, ns)
cat(sprintf("%d series x %d observations, %d forked workers (seconds)\n\n",
            series, nrow(schedule), cores))
print(rows, digits = 3, row.names = FALSE)
