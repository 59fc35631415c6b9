# Stand-in until the library's own gradient is merged: the gradient of the
# log-likelihood of a prepared series at the full unbounded vector x, by
# Richardson-extrapolated central differences of series_loglik(). Same
# contract as the native one: -Inf where undefined, with an all-NA
# "gradient" attribute there.
series_loglik_gradient <- function(series, x) {
  value <- series_loglik(series, x, -Inf)
  gradient <- rep(NA_real_, length(x))
  if (is.finite(value)) {
    h <- 1e-3
    for (k in seq_along(x)) {
      d <- function(step) {
        up <- down <- x
        up[k] <- x[k] + step
        down[k] <- x[k] - step
        (series_loglik(series, up, NaN) - series_loglik(series, down, NaN)) /
          (2 * step)
      }
      gradient[k] <- (4 * d(h / 2) - d(h)) / 3
    }
    if (anyNA(gradient)) gradient[] <- NA_real_
  }
  attr(value, "gradient") <- gradient
  value
}
