# Tidiers for the generics package (tidy, glance, augment), registered only
# when generics is loaded; they return base data frames with broom's column
# names.

tidy.trudavex_fit <- function(x, conf.int = FALSE, conf.level = 0.95,
                              scale = c("natural", "unbounded"), ...) {
  no_dots(...)
  check_flag(conf.int, "conf.int")
  conf.level <- level_arg(conf.level, "conf.level")
  p <- x$parameters
  tidy_rows("own", parameter_tidy(p[estimated_rows(p), , drop = FALSE],
                                  scale_arg(scale), conf.int, conf.level))
}

# The columns every kind of fit's tidy() has, after the grouping columns
# of a fit by series: effect ("own", a series' own constant; "shared", a
# constant the series share; in a population fit "fixed", a random
# constant's median, "ran_pars", an SD or correlation, and "ran_vals", a
# series' conditional mode), then term, estimate, std.error (and
# conf.low, conf.high with conf.int).
tidy_rows <- function(effect, rows)
  data.frame(effect = rep_len(effect, nrow(rows)), rows,
             stringsAsFactors = FALSE)

glance.trudavex_fit <- function(x, ...) {
  no_dots(...)
  glance_row(x$report$loglik, x$report$nobs, fit_df(x), x$verdicts)
}

# The one row of glance() that every kind of fit gives, with the same
# columns: the log-likelihood, AIC, BIC, observations, estimated
# parameters and the residual degrees of freedom; how many series and
# which constants they share and which are random (joined by ", ", ""
# for none); whether every part converged and has a positive definite
# Hessian (NA when not judged); the status of the fit (its worst part's,
# verdict_status()) and whether it is trusted.
glance_row <- function(loglik, nobs, df, verdicts, series = 1L,
                       shared = character(0), random = character(0)) {
  all_ok <- function(check) {
    ok <- verdicts$ok[verdicts$check == check]
    if (length(ok)) all(ok) else NA
  }
  status <- verdict_status(verdicts)
  worst <- c("not fitted", "cannot be trusted", "not bounded", "trusted")
  data.frame(logLik = loglik, AIC = -2 * loglik + 2 * df,
             BIC = -2 * loglik + log(nobs) * df, nobs = nobs, df = df,
             df.residual = nobs - df, series = as.integer(series),
             shared = paste(shared, collapse = ", "),
             random = paste(random, collapse = ", "),
             converged = all_ok("converged"),
             positiveDefinite = all_ok("positiveDefinite"),
             status = worst[min(match(status, worst))],
             trusted = all(status == "trusted"), stringsAsFactors = FALSE)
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
  variance <- rounded_variance(model[, result_column("totalVariance")])
  if (se_fit || interval != "none") {
    se <- output_se(part, series, paste0(
      quoted(c(if (se_fit) ".se.fit",
               if (interval != "none") c(".lower", ".upper"))),
      if (se_fit && interval == "none") " is" else " are"))
    if (se_fit) out$.se.fit <- se
    if (interval != "none") {
      spread <- if (interval == "confidence") se
                else model_sd(se * se + variance)
      z <- stats::qnorm((1 + conf.level) / 2)
      out$.lower <- out$.fitted - z * spread
      out$.upper <- out$.fitted + z * spread
    }
  }
  if (is.null(observed)) return(out)
  out$.resid <- observed - out$.fitted
  out$.std.resid <- out$.resid / model_sd(variance)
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
