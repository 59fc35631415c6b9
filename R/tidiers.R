# Tidiers for the generics package (tidy, glance, augment), registered only
# when generics is loaded; they return base data frames with broom's column
# names.

tidy.trudavex_fit <- function(x, conf.int = FALSE, conf.level = 0.95,
                              scale = c("natural", "unbounded"), ...) {
  no_dots(...)
  check_flag(conf.int, "conf.int")
  conf.level <- level_arg(conf.level, "conf.level")
  p <- x$parameters
  parameter_tidy(p[estimated_rows(p), , drop = FALSE], scale_arg(scale),
                 conf.int, conf.level)
}

glance.trudavex_fit <- function(x, ...) {
  no_dots(...)
  checks <- x$report$checks
  data.frame(logLik = x$report$loglik, AIC = stats::AIC(x),
             BIC = stats::BIC(x), nobs = x$report$nobs, df = fit_df(x),
             df.residual = stats::df.residual(x), converged = checks$converged,
             positiveDefinite = checks$positiveDefinite,
             maxGradient = checks$maxGradient,
             trusted = verdict_status(x$verdicts)[[1]] == "trusted")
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
  augment_part(single_part(x), data, newdata, se_fit, interval, conf.level)
}

# augment() of one series' part.
augment_part <- function(part, data, newdata, se_fit, interval, conf.level) {
  check_flag(se_fit, "se_fit")
  interval <- one_of(interval, "interval",
                     c("none", "confidence", "prediction"))
  conf.level <- level_arg(conf.level, "conf.level")
  if (!is.null(newdata)) {
    out <- newdata_frame(newdata)
    series <- newdata_series(part, newdata)
    column <- schedule_column(part, newdata, "observed")
    observed <- if (is.null(column)) NULL else newdata[[column]]
    if (!is.null(column) && !is.numeric(observed))
      fail("'newdata' column '%s' (the observed values) must be numeric",
           column)
  } else {
    n <- part$series$n
    out <- if (is.null(data)) fitted_data(part)
           else newdata_frame(data, "data")
    if (nrow(out) != n)
      fail("'data' has %d rows, but the fit has %d observations", nrow(out),
           n)
    series <- part$series
    observed <- part$data$observed
  }
  model <- evaluate_series(series, part$x)
  out$.fitted <- model[, result_column("output")]
  variance <- model[, result_column("totalVariance")]
  if (se_fit || interval != "none") {
    se <- output_se(part, series, paste0(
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
