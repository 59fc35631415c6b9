# One simulated series for the benchmarks of many fits: its own constants,
# spread around those of the example, and its own schedule of n
# observations over about `span` time units (times rounded to `digits`).
simulate_series <- function(id, n, span, digits) {
  constants <- attr(trudavex_example, "constants")
  spread <- exp(stats::rnorm(4, sd = 0.15))
  constants$firstRate <- constants$firstRate * spread[1]
  constants$secondRate <- constants$secondRate * spread[2]
  constants$productionScale <- constants$productionScale * spread[3]
  constants$timeOffset <- constants$timeOffset * spread[4]
  time <- round(cumsum(0.02 + stats::rexp(n, rate = n / span)), digits)
  multiplier <- factor(sample(c("standard", "boosted"), n, replace = TRUE),
                       levels = c("standard", "boosted"))
  retention <- factor(sample(c("default", "high"), n, replace = TRUE),
                      levels = c("default", "high"))
  model <- trudavex(do.call(trudavex_params, constants), time, multiplier,
                    retention)
  data.frame(series = id, time = time, multiplier = multiplier,
             retention = retention,
             observed = model[, "output"] +
               stats::rnorm(n, sd = sqrt(model[, "totalVariance"])))
}
