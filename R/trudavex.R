# Evaluates the model at a series of observations; see ?trudavex.

# Names of the result columns, in the order the entry points write them;
# C_Trudavex writes the first 15, C_TrudavexWOt all 16.
result_columns <- c("output", "fractionFirst", "fractionSecond",
                    "fractionThird", "produced", "retained",
                    "proportionalVariance", "propagatedVariance",
                    "totalVariance", "partitionVariance", "multiplier",
                    "meanSecondFraction", "multiplierVariance",
                    "productionVariance", "carriedVariance", "rateVariance")

# A column of the entry points' result, found by its name.
result_column <- function(name) match(name, result_columns)

result_dimnames <- list(list(NULL, result_columns[1:15]),
                        list(NULL, result_columns))

trudavex <- function(params, times, multiplier = 1L, retention = 0L,
                     multiplierCount = NULL, retentionCount = NULL,
                     rateTerm = FALSE) {
  if (!is.numeric(params) || is.object(params))
    fail("'params' must be a numeric vector")
  prepared <- remembered(
    evaluation_cache,
    list(names(params), length(params), times, multiplier, retention,
         multiplierCount, retentionCount, rateTerm),
    prepare_evaluation(params, times, multiplier, retention, multiplierCount,
                       retentionCount, rateTerm))
  out <- evaluate_series(prepared$series,
                         ordered_parameters(params, prepared$order))
  dimnames(out) <- prepared$dimnames
  out
}

# What trudavex() works out once for the same names and data: the order of
# the parameter vector and the series; an optimiser's repeated calls reuse
# it (see remembered()).
evaluation_cache <- new.env(parent = emptyenv())

prepare_evaluation <- function(params, times, multiplier, retention,
                               multiplierCount, retentionCount, rateTerm) {
  x <- parameter_vector(params, multiplierCount, retentionCount)
  series <- series_inputs(times, multiplier, retention,
                          attr(x, "multiplierCount"),
                          attr(x, "retentionCount"), rateTerm, strict = FALSE)
  list(order = attr(x, "order"), series = series,
       dimnames = result_dimnames[[if (series$rateTerm) 2L else 1L]])
}

# One call of the entry point a series asks for; x is the unbounded vector
# in the entry points' order.
evaluate_series <- function(series, x) {
  if (series$rateTerm)
    .Call(C_TrudavexWOt, x, series$times, series$multiplier,
          series$multiplierCount, series$retention, series$retentionCount,
          series$n)
  else
    .Call(C_Trudavex, x, series$times, series$multiplier,
          series$multiplierCount, series$retention, series$retentionCount,
          series$n)
}
