# Gaussian log-likelihood of observed values: the model's output is the mean
# and its total variance the variance.
trudavex_loglik <- function(params, observed, times, multiplier = 1L,
                            retention = 0L, multiplierCount = NULL,
                            retentionCount = NULL, rateTerm = FALSE,
                            invalid = -1e100) {
  if (!is.numeric(observed) || length(observed) != length(times))
    stop("'observed' must be a numeric vector as long as 'times'",
         call. = FALSE)
  if (!is.numeric(invalid) || length(invalid) != 1L || is.na(invalid))
    stop("'invalid' must be a single number", call. = FALSE)
  fit <- trudavex(params, times, multiplier, retention, multiplierCount,
                  retentionCount, rateTerm)
  seen <- !is.na(observed)
  mean <- fit[seen, "output"]
  variance <- fit[seen, "totalVariance"]
  if (!all(is.finite(mean)) || !all(is.finite(variance) & variance > 0))
    return(invalid)
  value <- sum(stats::dnorm(observed[seen], mean, sqrt(variance), log = TRUE))
  if (is.finite(value)) value else invalid
}
