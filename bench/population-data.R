# Populations for the benchmarks of population fits: series of n
# observations (the example's times, n of its 400 evenly spaced, no
# tables) sharing timeOffset, firstRate, defaultRetention and dispersion
# at the example's values, with productionScale and secondRate log-normal
# across series around them (SDs sd on the log scale, correlation cor).
# Returns the data and each series' true constants.
population_constants <- attr(trudavex_example, "constants")
population_shared <- c("timeOffset", "firstRate", "defaultRetention",
                       "dispersion")
population_random <- c("productionScale", "secondRate")

simulate_population <- function(series, n = 200L, sd = c(0.2, 0.15),
                                 cor = 0) {
  k <- population_constants
  times <- trudavex_example$time[round(seq(1, 400, length.out = n))]
  L <- t(chol(matrix(c(sd[1]^2, cor * sd[1] * sd[2], cor * sd[1] * sd[2],
                       sd[2]^2), 2L) + diag(1e-300, 2L)))
  effects <- t(L %*% matrix(stats::rnorm(2L * series), 2L))
  truth <- data.frame(unit = sprintf("s%04d", seq_len(series)),
                      productionScale = k$productionScale * exp(effects[, 1]),
                      secondRate = k$secondRate * exp(effects[, 2]))
  data <- do.call(rbind, lapply(seq_len(series), function(i) {
    p <- trudavex_params(timeOffset = k$timeOffset, firstRate = k$firstRate,
                         secondRate = truth$secondRate[i],
                         defaultRetention = k$defaultRetention,
                         productionScale = truth$productionScale[i],
                         dispersion = k$dispersion)
    m <- trudavex(p, times)
    data.frame(unit = truth$unit[i], time = times,
               observed = m[, "output"] +
                 stats::rnorm(n, sd = sqrt(m[, "totalVariance"])))
  }))
  list(data = data, truth = truth)
}

# The population parameters simulated from, on the unbounded scale, named
# as a population fit names them.
population_truth <- function(sd = c(0.2, 0.15), cor = NULL) {
  k <- population_constants
  out <- c(timeOffset = log(k$timeOffset), firstRate = log(k$firstRate),
           defaultRetention = log(-log(k$defaultRetention)),
           dispersion = log(k$dispersion),
           productionScale = log(k$productionScale),
           secondRate = log(k$secondRate),
           "sd(productionScale)" = log(sd[1]), "sd(secondRate)" = log(sd[2]))
  if (!is.null(cor)) out[["cor(productionScale,secondRate)"]] <- atanh(cor)
  out
}
