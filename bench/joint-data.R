# The series of the benchmarks of joint fits (bench/joint.R,
# bench/joint-profile.R): each on the example's schedule (400
# observations), with the example's timeOffset and firstRate and its own
# secondRate, productionScale and defaultRetention; the first n of one
# draw from a fixed seed.
joint_schedule <- trudavex_example[c("time", "multiplier", "retention")]
joint_series <- function(n) {
  set.seed(20261219)
  do.call(rbind, lapply(seq_len(n), function(id) {
    k <- attr(trudavex_example, "constants")
    k$secondRate <- k$secondRate * exp(stats::rnorm(1, sd = 0.2))
    k$productionScale <- k$productionScale * exp(stats::rnorm(1, sd = 0.2))
    k$defaultRetention <- stats::plogis(stats::qlogis(k$defaultRetention) +
                                          stats::rnorm(1, sd = 0.3))
    m <- trudavex(do.call(trudavex_params, k), joint_schedule$time,
                  joint_schedule$multiplier, joint_schedule$retention)
    data.frame(unit = sprintf("u%04d", id), joint_schedule,
               observed = m[, "output"] +
                 stats::rnorm(nrow(joint_schedule),
                              sd = sqrt(m[, "totalVariance"])))
  }))
}

seconds <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(seconds = proc.time()[["elapsed"]] - t0, value = value)
}
