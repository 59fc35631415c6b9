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
             df.residual = stats::df.residual(x), converged = checks$converged,
             positiveDefinite = checks$positiveDefinite,
             maxGradient = checks$maxGradient,
             trusted = check_flags(checks)[["trusted"]])
}

# The fit's observations, or a new schedule, with the fitted output and
# (where there are observed values) the residuals; with se_fit the
# standard error of the fitted output (the delta method, as predict()
# takes it), with an interval its bounds. broom's names: .fitted, .se.fit,
# .lower, .upper, .resid, .std.resid.
augment.trudavex_fit <- function(x, data = NULL, newdata = NULL,
                                 se_fit = FALSE,
                                 interval = c("none", "confidence",
                                              "prediction"),
                                 conf.level = 0.95, ...) {
  no_dots(...)
  check_flag(se_fit, "se_fit")
  interval <- one_of(interval, "interval",
                     c("none", "confidence", "prediction"))
  conf.level <- level_arg(conf.level, "conf.level")
  if (!is.null(newdata)) {
    out <- newdata_frame(newdata)
    series <- newdata_series(x, newdata)
    column <- schedule_column(x, newdata, "observed")
    observed <- if (is.null(column)) NULL else newdata[[column]]
    if (!is.null(column) && !is.numeric(observed))
      fail("'newdata' column '%s' (the observed values) must be numeric",
           column)
  } else {
    n <- x$series$n
    out <- if (is.null(data)) fitted_data(x) else newdata_frame(data, "data")
    if (nrow(out) != n)
      fail("'data' has %d rows, but the fit has %d observations", nrow(out),
           n)
    series <- x$series
    observed <- x$data$observed
  }
  model <- evaluate_series(series, x$coefficients)
  out$.fitted <- model[, 1L]
  variance <- model[, 9L]
  if (se_fit || interval != "none") {
    se <- output_se(x, series, paste0(
      quoted(c(if (se_fit) ".se.fit",
               if (interval != "none") c(".lower", ".upper"))),
      if (se_fit && interval == "none") " is" else " are"))
    if (se_fit) out$.se.fit <- se
    if (interval != "none") {
      spread <- if (interval == "confidence") se
                else sqrt(se * se + variance)
      z <- stats::qnorm((1 + conf.level) / 2)
      out$.lower <- out$.fitted - z * spread
      out$.upper <- out$.fitted + z * spread
    }
  }
  if (is.null(observed)) return(out)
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
