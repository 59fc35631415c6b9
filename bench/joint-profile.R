# The cost of a profile of a shared constant against the joint fit: for
# a joint fit of many series of 400 observations (timeOffset and firstRate
# shared), the time of the fit, of confint(method = "profile") of each
# shared constant (the profile code of joint fits), and of a walk of the
# same profile by the refit the profile walker takes for shared constants
# (joint_shared_refit(): each point the joint fit with the constant held,
# warm-started from the point before), stepping by half a standard error
# each side until the signed root reaches 1.96.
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
rows <- NULL
for (j in seq_along(joint$shared)) {
  name <- joint$shared[j]
  profile <- seconds(suppressWarnings(confint(joint, name,
                                              method = "profile",
                                              cl = cores)))
  # The walk by the refit of the profile walker.
  walk <- seconds({
    handle <- ns$joint_rounds(ns$fit_engine(cores), ns$joint_prepared(joint))
    refit <- ns$joint_shared_refit(joint, j, handle)
    se <- sqrt(diag(vcov(joint, series = 1L, scale = "unbounded")))[[j]]
    estimate <- joint$coefficients[[1]][[joint$sharedAt[[1]][j]]]
    points <- 0L
    ends <- numeric(2)
    for (side in c(-1, 1)) {
      state <- NULL
      z <- 0
      value <- estimate
      while (z < 1.96 && points < 60L) {
        value <- value + side * 0.5 * se
        point <- refit(value, state)
        state <- point$state
        points <- points + 1L
        z <- sqrt(max(0, 2 * (point$nll + joint$loglik)))
      }
      ends[(side + 3) / 2] <- value
    }
    ns$joint_close(handle)
    list(points = points, ends = ends)
  })
  rows <- rbind(rows, data.frame(
    constant = name, joint = fit$seconds, profile = profile$seconds,
    profileRatio = profile$seconds / fit$seconds,
    walk = walk$seconds, walkPoints = walk$value$points,
    walkRatio = walk$seconds / fit$seconds,
    lower = profile$value[1, 1], upper = profile$value[1, 2]))
}
cat(sprintf("%d series x %d observations, %d forked workers (seconds)\n\n",
            series, nrow(schedule), cores))
print(rows, digits = 3, row.names = FALSE)
