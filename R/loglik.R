# Gaussian log-likelihood of observed values: the model's output is the mean
# and its total variance the variance; see ?trudavex_loglik.
trudavex_loglik <- function(params, observed, times, multiplier = 1L,
                            retention = 0L, multiplierCount = NULL,
                            retentionCount = NULL, rateTerm = FALSE,
                            invalid = -Inf, gradient = FALSE) {
  if (!is.numeric(invalid) || length(invalid) != 1L || is.na(invalid) ||
      invalid == Inf)
    fail("'invalid' must be a single number below +Inf")
  # The common case with primitives only; check_flag() words the error.
  if (!is.logical(gradient) || length(gradient) != 1L || is.na(gradient))
    check_flag(gradient, "gradient")
  if (!is.numeric(params) || is.object(params))
    fail("'params' must be a numeric vector")
  prepared <- remembered(
    likelihood_cache,
    list(names(params), length(params), observed, times, multiplier,
         retention, multiplierCount, retentionCount, rateTerm),
    prepare_likelihood(params, observed, times, multiplier, retention,
                       multiplierCount, retentionCount, rateTerm))
  x <- ordered_parameters(params, prepared$order)
  if (!gradient) return(series_loglik(prepared$series, x, invalid))
  value <- series_loglik_gradient(prepared$series, x)
  # Back in the caller's order and named like params; an unnamed params is
  # in the entry points' order, so its elements get their names.
  slope <- attr(value, "gradient")
  if (!is.null(prepared$order)) slope[prepared$order] <- slope
  names(slope) <- if (is.null(names(params))) prepared$names
                  else names(params)
  if (value == -Inf) value <- invalid
  attr(value, "gradient") <- slope
  value
}

# What trudavex_loglik() works out once for the same names and data (see
# remembered()).
likelihood_cache <- new.env(parent = emptyenv())

prepare_likelihood <- function(params, observed, times, multiplier,
                               retention, multiplierCount, retentionCount,
                               rateTerm) {
  x <- parameter_vector(params, multiplierCount, retentionCount)
  list(order = attr(x, "order"),
       names = parameter_names(attr(x, "multiplierCount"),
                               attr(x, "retentionCount")),
       series = likelihood_series(observed, times, multiplier, retention,
                                  attr(x, "multiplierCount"),
                                  attr(x, "retentionCount"), rateTerm))
}

# The series with its observed values, checked once: what a fit keeps.
likelihood_series <- function(observed, times, multiplier, retention,
                              multiplierCount, retentionCount, rateTerm) {
  check_numeric_data(observed, "observed")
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
  series$outputAt <- seen + (result_column("output") - 1L) * series$n
  series$varianceAt <- seen + (result_column("totalVariance") - 1L) * series$n
  series$observed <- as.double(observed[seen])
  series$constant <- -0.5 * length(seen) * log(2 * pi)
  series$native <- native_series(series, as.double(observed))
  series
}

# What the library TrudavexTfit reads of a series, in its order and with
# exactly its types (src/fit/likelihood.h); observed holds every row, NA or
# NaN where missing.
native_series <- function(series, observed) {
  list(series$times, series$multiplier, series$retention,
       c(as.integer(series$multiplierCount), as.integer(series$retentionCount),
         as.integer(series$rateTerm)),
       observed, as.double(series$constant))
}

# The log-likelihood at x (a double vector in the entry points' order);
# invalid where the model is undefined or a variance is not positive.
#
# The routines of TrudavexTfit are called through a local binding of their
# registered symbols: R CMD check takes the first library of a namespace
# (TrudavexT) for the package's own and would report a call that names a
# symbol of the second as a call into another package.
series_loglik <- function(series, x, invalid) {
  routine <- C_seriesLoglik
  value <- .Call(routine, series$native, x)
  if (value == -Inf) invalid else value
}

# The log-likelihood at each column of the matrix xs (-Inf where the model
# is undefined), in one call.
series_loglik_columns <- function(series, xs) {
  routine <- C_seriesLoglikColumns  # see series_loglik()
  .Call(routine, series$native, xs)
}

# The log-likelihood at x with the attribute "gradient": its derivatives
# with respect to x, unnamed, in the entry points' order. Where the model
# is undefined the value is -Inf and the gradient NA throughout.
series_loglik_gradient <- function(series, x) {
  routine <- C_seriesLoglikGradient  # see series_loglik()
  .Call(routine, series$native, x)
}

# The log-likelihood at x with the attributes "gradient" (as
# series_loglik_gradient() gives it, the same bits) and "hessian", its
# exact second derivatives: the p x p matrix (symmetric), or only its
# columns columns (whole numbers from 1 to p), a p x length(columns)
# matrix. Where the model is undefined the value is -Inf and every
# derivative NA.
series_loglik_hessian <- function(series, x, columns = NULL) {
  routine <- C_seriesLoglikHessian  # see series_loglik()
  .Call(routine, series$native, x,
        if (is.null(columns)) NULL else as.integer(columns))
}

# The exact Hessian of the negative log-likelihood over the elements free
# (logical, over x) of the unbounded vector x, the others held: the one
# Hessian of a series' likelihood that single fits, their Newton polish,
# the joint fits' blocks and users of trudavex_objective()$he take. Only
# the free columns are asked for (their cost is one sweep per column);
# the symmetric part of their free rows. NA throughout where the model is
# undefined at x.
series_hessian <- function(series, x, free) {
  at <- which(free)
  if (!length(at)) return(matrix(0, 0L, 0L))
  h <- attr(series_loglik_hessian(series, x, at), "hessian")[at, ,
                                                             drop = FALSE]
  -(h + t(h)) / 2
}

# For each column v of the matrix directions (p rows; a vector is one
# direction), the gradient in x of d^2/de^2 loglik(x + e v) at e = 0, i.e.
# of v' H(x) v: a p x ncol matrix, exact (third derivatives contracted
# twice with v). NA throughout where the model is undefined.
series_loglik_third <- function(series, x, directions) {
  routine <- C_seriesLoglikThird  # see series_loglik()
  if (is.null(dim(directions))) directions <- matrix(directions)
  storage.mode(directions) <- "double"
  .Call(routine, series$native, x, directions)
}
