# Tidiers for the generics package (tidy, glance, augment), registered only
# when generics is loaded; they return base data frames with broom's column
# names.

tidy.trudavex_fit <- function(x, conf.int = FALSE, conf.level = 0.95,
                              scale = c("natural", "unbounded"), ...) {
  no_dots(...)
  check_flag(conf.int, "conf.int")
  conf.level <- level_arg(conf.level, "conf.level")
  tidy_rows(coef_table(x, scale_arg(scale), conf.level), conf.int)
}

# broom's columns from a coefficient table (coef_table()).
tidy_rows <- function(table, conf.int) {
  out <- data.frame(term = as.character(rownames(table)),
                    estimate = table[, 1], std.error = table[, 2],
                    row.names = NULL)
  if (conf.int) {
    out$conf.low <- table[, 3]
    out$conf.high <- table[, 4]
  }
  out
}

glance.trudavex_fit <- function(x, ...) {
  no_dots(...)
  df <- sum(x$free)
  checks <- x$checks
  data.frame(logLik = x$loglik, AIC = stats::AIC(x), BIC = stats::BIC(x),
             nobs = x$nobs, df = df,
             df.residual = x$nobs - df, converged = checks$converged,
             positiveDefinite = checks$positiveDefinite,
             maxGradient = checks$maxGradient,
             trusted = check_flags(checks)[["trusted"]])
}

# The fit's observations, or a new schedule, with the fitted output and
# (where there are observed values) the residuals.
augment.trudavex_fit <- function(x, data = NULL, newdata = NULL, ...) {
  no_dots(...)
  if (!is.null(newdata)) {
    out <- newdata_frame(newdata)
    prediction <- predict(x, newdata = newdata, columns = "totalVariance")
    out$.fitted <- prediction$fit
    column <- schedule_column(x, newdata, "observed")
    if (is.null(column)) return(out)
    observed <- newdata[[column]]
    if (!is.numeric(observed))
      fail("'newdata' column '%s' (the observed values) must be numeric",
           column)
    variance <- prediction$totalVariance
  } else {
    n <- x$series$n
    out <- if (is.null(data)) fitted_data(x) else newdata_frame(data, "data")
    if (nrow(out) != n)
      fail("'data' has %d rows, but the fit has %d observations", nrow(out),
           n)
    model <- fitted_model(x)
    out$.fitted <- model$mean
    observed <- x$data$observed
    variance <- model$variance
  }
  out$.resid <- observed - out$.fitted
  out$.std.resid <- out$.resid / sqrt(variance)
  out
}

newdata_frame <- function(value, name = "newdata") {
  if (!is.data.frame(value)) fail("'%s' must be a data frame", name)
  as.data.frame(value)
}

# The data as the fit took them, one row per observation.
fitted_data <- function(x) {
  n <- x$series$n
  columns <- lapply(x$data, function(v) if (length(v) == 1L) rep(v, n) else v)
  as.data.frame(columns, stringsAsFactors = FALSE)
}
