# Populations of series that share timeOffset and firstRate (those of the
# example) unless 'varying' names a constant that varies between series
# (sd 'spread' on its log scale), each series with its own secondRate,
# productionScale and defaultRetention, on its own random part of the
# example's schedule: 'sizes', the numbers of observations a series draws
# from. A data frame with unit, time, multiplier, retention, observed.
# The tests of joint fits and the studies of sharing (bench/sharing-*.R)
# draw their populations here.
sharing_population <- function(series, sizes, varying = NULL, spread = 0.3) {
  base <- attr(trudavex_example, "constants")
  schedule <- trudavex_example[c("time", "multiplier", "retention")]
  do.call(rbind, lapply(seq_len(series), function(i) {
    k <- base
    k$secondRate <- base$secondRate * exp(stats::rnorm(1, sd = 0.2))
    k$productionScale <- base$productionScale * exp(stats::rnorm(1, sd = 0.2))
    k$defaultRetention <- stats::plogis(stats::qlogis(base$defaultRetention) +
                                          stats::rnorm(1, sd = 0.3))
    for (v in varying) k[[v]] <- k[[v]] * exp(stats::rnorm(1, sd = spread))
    n <- if (length(sizes) == 1L) sizes else sample(sizes, 1L)
    rows <- schedule[sort(sample(nrow(schedule), n)), ]
    m <- trudavex(do.call(trudavex_params, k), rows$time, rows$multiplier,
                  rows$retention)
    data.frame(unit = sprintf("s%02d", i), rows,
               observed = m[, "output"] +
                 stats::rnorm(n, sd = sqrt(m[, "totalVariance"])),
               row.names = NULL)
  }))
}
