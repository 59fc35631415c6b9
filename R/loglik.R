# Gaussian log-likelihood of observed values: the model's output is the mean
# and its total variance the variance; see ?trudavex_loglik.
trudavex_loglik <- function(params, observed, times, multiplier = 1L,
                            retention = 0L, multiplierCount = NULL,
                            retentionCount = NULL, rateTerm = FALSE,
                            invalid = -Inf) {
  if (!is.numeric(invalid) || length(invalid) != 1L || is.na(invalid) ||
      invalid == Inf)
    fail("'invalid' must be a single number below +Inf")
  if (!is.numeric(params) || is.object(params))
    fail("'params' must be a numeric vector")
  prepared <- remembered(
    likelihood_cache,
    list(names(params), length(params), observed, times, multiplier,
         retention, multiplierCount, retentionCount, rateTerm),
    prepare_likelihood(params, observed, times, multiplier, retention,
                       multiplierCount, retentionCount, rateTerm))
  series_loglik(prepared$series, ordered_parameters(params, prepared$order),
                invalid)
}

# What trudavex_loglik() works out once for the same names and data (see
# remembered()).
likelihood_cache <- new.env(parent = emptyenv())

prepare_likelihood <- function(params, observed, times, multiplier,
                               retention, multiplierCount, retentionCount,
                               rateTerm) {
  x <- parameter_vector(params, multiplierCount, retentionCount)
  list(order = attr(x, "order"),
       series = likelihood_series(observed, times, multiplier, retention,
                                  attr(x, "multiplierCount"),
                                  attr(x, "retentionCount"), rateTerm))
}

# The series with its observed values, checked once: what a fit keeps.
likelihood_series <- function(observed, times, multiplier, retention,
                              multiplierCount, retentionCount, rateTerm) {
  if (!is.numeric(observed) || is.object(observed))
    fail("'observed' must be a numeric vector")
  if (length(observed) != length(times))
    fail("'observed' has %d values, but 'times' has %d", length(observed),
         length(times))
  if (is.numeric(times) && !is.object(times) && is.unsorted(times) &&
      !is.unsorted(observed, na.rm = TRUE))
    fail(paste0("'times' is not in order but 'observed' is: ",
                "trudavex_loglik() takes 'observed' before 'times'"))
  series <- series_inputs(times, multiplier, retention, multiplierCount,
                          retentionCount, rateTerm, strict = TRUE)
  seen <- which(!is.na(observed))
  if (!length(seen)) fail("'observed' has no value that is not missing")
  infinite <- seen[is.infinite(observed[seen])]
  if (length(infinite))
    fail("%s: observed values must be finite or missing (NA)",
         element("observed", infinite[1], observed[infinite[1]]))
  # Positions of output and totalVariance of the observed rows in the
  # column-major result (n is small enough for integer positions; an
  # integer index is the quickest way R takes part of a matrix).
  series$outputAt <- seen
  series$varianceAt <- seen + 8L * series$n
  series$observed <- as.double(observed[seen])
  series$constant <- -0.5 * length(seen) * log(2 * pi)
  series
}

# The log-likelihood at x; invalid where the model is undefined or a
# variance is not positive.
series_loglik <- function(series, x, invalid) {
  out <- evaluate_series(series, x)
  variance <- out[series$varianceAt]
  mean <- out[series$outputAt]
  smallest <- min(variance)
  if (is.na(smallest) || smallest <= 0) return(invalid)
  residual <- series$observed - mean
  value <- series$constant -
    0.5 * sum(residual * residual / variance + log(variance))
  if (is.finite(value)) value else invalid
}
