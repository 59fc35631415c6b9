# Predictions, fitted values, residuals and simulations of a trudavex_fit,
# and of each series of a many or joint fit: all work on one series' part
# of a fit (fit_part(), R/fit-constructor.R).
#
# Every row of the model depends on the whole schedule before it, so a
# prediction is always for a whole schedule: newdata is read as one, in
# order, and evaluated by one call of the entry point. Without newdata the
# fit's own prepared series is evaluated, so predict(fit) reproduces the
# model at the fitted vector bit for bit.

# The inputs of a schedule, and the column names newdata may use for each
# when the fit's call did not name a column (augment() reads the observed
# values by the same rule).
schedule_inputs <- c("times", "multiplier", "retention")
default_columns <- list(observed = "observed", times = c("times", "time"),
                        multiplier = "multiplier", retention = "retention")

# The part of a single fit: the fit itself; of a series of a joint or
# population fit (x[["a series"]], series_view()), that series' part.
single_part <- function(object) {
  if (inherits(object, "trudavex_fit_series")) return(.subset2(object, "part"))
  p <- object$parameters
  report <- object$report
  fit_part(object$call, object$data, object$series, object$settings$rateTerm,
           stats::setNames(p$estimate, p$term), estimated_rows(p),
           report$vcov,
           sprintf("the fit has no covariance (%s)",
                   covariance_reason(object$verdicts,
                                     report$checks$hessianFinite)))
}

# An argument of the fit's call that names a column: a bare name or a
# single string; NULL for any other expression.
call_column <- function(object, name) {
  expr <- object$call[[name]]
  if (is.name(expr)) return(as.character(expr))
  if (is.character(expr) && length(expr) == 1L) return(expr)
  NULL
}

# The names newdata may give one input: the name the fit's call gave it,
# then the defaults.
schedule_candidates <- function(object, name)
  unique(c(call_column(object, name), default_columns[[name]]))

# The column of newdata that stands for one input: the first candidate
# name that newdata has, else NULL.
schedule_column <- function(object, newdata, name) {
  candidates <- schedule_candidates(object, name)
  found <- candidates[candidates %in% names(newdata)]
  if (length(found)) found[1] else NULL
}

# A category column of newdata coded as the fit coded its categories. A
# fit to a factor (or character) category takes a factor or character
# column whose values are the fit's levels; a fit to whole-number codes
# takes codes. The codes are those of the entry points, so series_inputs()
# checks them against the fit's table sizes.
category_for_fit <- function(value, fitted, name, column) {
  if (is.character(fitted) && !is.object(fitted)) fitted <- factor(fitted)
  if (!is.factor(fitted)) {
    if (is.factor(value) || is.character(value))
      fail(paste0("'newdata' column '%s' holds labels, but the fit's '%s' ",
                  "was whole-number codes: give codes"), column, name)
    return(value)
  }
  if (!is.factor(value) && !is.character(value))
    fail(paste0("'newdata' column '%s' must be a factor or character vector ",
                "with the fit's levels of '%s' (%s)"), column, name,
         quoted(levels(fitted)))
  labels <- as.character(value)
  unknown <- which(!is.na(labels) & !labels %in% levels(fitted))
  if (length(unknown))
    fail(paste0("'newdata' column '%s' has the level '%s' (row %d), which ",
                "the fit's '%s' does not have (its levels: %s)"), column,
         labels[unknown[1]], unknown[1], name, quoted(levels(fitted)))
  codes <- match(labels, levels(fitted))
  # Codes left NA fail in series_inputs(), which names the row.
  if (name == "retention") codes - 1L else codes
}

# The series of a schedule in newdata, checked by series_inputs() with the
# fit's table sizes. A category the fit took as one value for all its
# observations (the default, or a single code) is that value for the whole
# schedule: the fit says nothing about the others, so newdata's column, if
# it has one, is not read.
newdata_series <- function(object, newdata) {
  if (!is.data.frame(newdata)) fail("'newdata' must be a data frame")
  if (!nrow(newdata)) fail("'newdata' has no rows")
  inputs <- list()
  used <- character(0)
  for (name in schedule_inputs) {
    fitted <- object$data[[name]]
    if (name != "times" && length(fitted) == 1L) {
      inputs[[name]] <- fitted
      next
    }
    column <- schedule_column(object, newdata, name)
    if (is.null(column))
      fail("'newdata' has no column for '%s': it needs one named %s", name,
           paste0("'", schedule_candidates(object, name), "'",
                  collapse = " or "))
    used[name] <- column
    value <- newdata[[column]]
    inputs[[name]] <- if (name == "times") value
                      else category_for_fit(value, fitted, name, column)
  }
  tryCatch(
    series_inputs(inputs$times, inputs$multiplier, inputs$retention,
                  object$series$multiplierCount, object$series$retentionCount,
                  object$rateTerm, strict = FALSE),
    error = function(e)
      fail("in 'newdata' (%s): %s",
           paste(sprintf("%s from column '%s'", names(used), used),
                 collapse = ", "), conditionMessage(e)))
}

# The columns the model can add to a prediction.
model_columns <- function(object)
  result_dimnames[[if (object$rateTerm) 2L else 1L]][[2L]]

columns_arg <- function(columns, object) {
  if (is.null(columns)) return(character(0))
  if (!is.character(columns) || anyNA(columns))
    fail("'columns' must be NULL or names of the model's columns")
  known <- setdiff(model_columns(object), "output")
  unknown <- setdiff(columns, known)
  if (length(unknown))
    fail("'columns' names %s, %s (known: %s)", quoted(unknown[1]),
         if (unknown[1] == "rateVariance")
           "which only a fit with the rate term has"
         else "not a column of the model", quoted(known))
  unique(columns)
}

predict.trudavex_fit <- function(object, newdata = NULL,
                                 interval = c("none", "confidence",
                                              "prediction"),
                                 level = 0.95, columns = NULL, ...) {
  no_dots(...)
  predict_part(single_part(object), newdata, interval, level, columns)
}

# Predictions of one series' part at its own schedule or newdata's.
predict_part <- function(part, newdata, interval, level, columns) {
  interval <- one_of(interval, "interval",
                     c("none", "confidence", "prediction"))
  level <- level_arg(level)
  columns <- columns_arg(columns, part)
  series <- if (is.null(newdata)) part$series
            else newdata_series(part, newdata)
  out <- evaluate_series(series, part$x)
  colnames(out) <- model_columns(part)
  result <- data.frame(times = series$times, fit = out[, "output"])
  if (interval != "none") {
    se <- output_se(part, series)
    spread <- if (interval == "confidence") se
              else model_sd(se * se + rounded_variance(out[, "totalVariance"]))
    z <- stats::qnorm((1 + level) / 2)
    result$lwr <- result$fit - z * spread
    result$upr <- result$fit + z * spread
  }
  for (k in columns) result[[k]] <- out[, k]
  result
}

# Standard error of the output at each row by the delta method: the
# Jacobian of the output with respect to the estimated unbounded elements
# (by central differences) with the covariance on that scale. NA, with a
# warning saying why, when there is no covariance or the model is
# undefined next to the estimate.
output_se <- function(part, series, columns = "'lwr' and 'upr' are") {
  reason <- part$reason
  if (is.null(reason)) {
    jacobian <- output_jacobian(series, part$x, part$estimated)
    if (!all(is.finite(jacobian)))
      reason <- "the model is undefined next to the estimate"
  }
  if (!is.null(reason)) {
    warn("%s NA: %s", columns, reason)
    return(rep(NA_real_, series$n))
  }
  sqrt(rowSums((jacobian %*% part$vcov) * jacobian))
}

# Central differences with a step for each element scaled to it; the cube
# root of the machine epsilon balances truncation and rounding error.
output_jacobian <- function(series, x, free) {
  at <- which(free)
  jacobian <- matrix(NA_real_, series$n, length(at))
  output <- result_column("output")
  for (j in seq_along(at)) {
    k <- at[j]
    h <- .Machine$double.eps^(1 / 3) * max(1, abs(x[k]))
    up <- down <- x
    up[k] <- x[k] + h
    down[k] <- x[k] - h
    jacobian[, j] <- (evaluate_series(series, up)[, output] -
                        evaluate_series(series, down)[, output]) / (2 * h)
  }
  jacobian
}

# The model at a part's own schedule: output and total variance per row.
fitted_model <- function(part) {
  out <- evaluate_series(part$series, part$x)
  list(mean = out[, result_column("output")],
       variance = rounded_variance(out[, result_column("totalVariance")]))
}

# The model's variance is never negative, but computed as a sum of terms of
# both signs it can come out a rounding error below 0 where it is 0 (at
# the start of production, where an observation is usually NA): such a
# value is read as the 0 it is. A variance below 0 by more than rounding
# stays as it is, for the callers to refuse.
rounded_variance <- function(variance) {
  scale <- max(abs(variance[is.finite(variance)]), 0)
  rounding <- variance < 0 & variance >= -64 * .Machine$double.eps * scale
  variance[which(rounding)] <- 0
  variance
}

fitted.trudavex_fit <- function(object, ...) {
  no_dots(...)
  part_fitted(single_part(object))
}

# The fitted output at a part's observations: NA where the observation is
# NA (as na.exclude has it), so that it lines up with the residuals.
part_fitted <- function(part) {
  mean <- fitted_model(part)$mean
  mean[is.na(part$data$observed)] <- NA
  mean
}

residuals.trudavex_fit <- function(object, type = c("response", "pearson"),
                                   ...) {
  no_dots(...)
  type <- one_of(type, "type", c("response", "pearson"))
  part_residuals(single_part(object), type)
}

part_residuals <- function(part, type) {
  model <- fitted_model(part)
  residual <- part$data$observed - model$mean
  if (type == "pearson") residual / model_sd(model$variance) else residual
}

# Standard deviations from the model's variances, NaN (without a warning)
# where a variance is below 0.
model_sd <- function(variance) sqrt(ifelse(variance < 0, NaN, variance))

# Gaussian draws for every row of the fitted schedule (observed or not),
# with the seed handled as stats:::simulate.lm handles it: a given seed is
# used and the caller's random stream put back afterwards; the "seed"
# attribute lets the draws be made again.
simulate.trudavex_fit <- function(object, nsim = 1, seed = NULL, ...) {
  no_dots(...)
  nsim <- check_count(nsim, "nsim", 1L)
  part <- single_part(object)
  stream <- simulation_seed(seed)
  on.exit(stream$restore())
  draws <- part_draws(part, nsim)
  attr(draws, "seed") <- stream$state
  draws
}
