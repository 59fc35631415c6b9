# Likelihood-ratio tests between nested fits to the same series.

anova.trudavex_fit <- function(object, ...) {
  fits <- c(list(object), list(...))
  labels <- vapply(as.list(substitute(list(object, ...)))[-1L],
                   function(e) paste(deparse(e, width.cutoff = 500L),
                                     collapse = " "), "")
  if (length(fits) < 2L)
    fail("anova() needs two or more nested fits (one was given)")
  for (k in seq_along(fits)) if (!inherits(fits[[k]], "trudavex_fit"))
    fail("'%s' is not a trudavex_fit", labels[k])
  for (k in seq_along(fits)[-1L]) same_fitted_data(fits[[1L]], fits[[k]],
                                            labels[c(1L, k)])
  df <- vapply(fits, fit_df, integer(1))
  for (k in seq_along(fits)[-1L]) {
    if (df[k] <= df[k - 1L])
      fail(paste0("the fits must be given from fewest to most estimated ",
                  "constants, each nested in the next: '%s' has %d and '%s' ",
                  "%d"), labels[k - 1L], df[k - 1L], labels[k], df[k])
    check_nested(fits[[k - 1L]], fits[[k]], labels[c(k - 1L, k)])
  }
  for (k in seq_along(fits)) warn_standing(fits[[k]]$verdicts, "",
                                           fits[[k]]$parameters, labels[k])

  loglik <- vapply(fits, function(f) f$report$loglik, numeric(1))
  chisq <- c(NA, 2 * diff(loglik))
  ddf <- c(NA, diff(df))
  lower <- which(chisq < 0)
  if (length(lower))
    warn(paste0("'%s' has a lower log-likelihood than '%s', which it ",
                "contains: it did not reach its maximum; no p-value"),
         labels[lower[1]], labels[lower[1] - 1L])
  p <- ifelse(chisq < 0, NA_real_,
              stats::pchisq(chisq, ddf, lower.tail = FALSE))
  calls <- vapply(fits, function(f) paste(deparse(f$call, width.cutoff = 500L),
                                          collapse = " "), "")
  lr_table(loglik, df, nobs = vapply(fits, stats::nobs, numeric(1)), chisq,
           ddf, p, labels,
           c("Likelihood-ratio tests\n",
             paste0(labels, ": ", calls, collapse = "\n")))
}

# The table of a likelihood-ratio test of nested fits, one row per fit
# (labels), as stats' anova tables have it; chisq, ddf and p are NA in
# the first row. Every kind of fit's anova() makes its table here.
lr_table <- function(loglik, df, nobs, chisq, ddf, p, labels, heading) {
  table <- data.frame(npar = df, AIC = -2 * loglik + 2 * df,
                      BIC = -2 * loglik + log(nobs) * df, logLik = loglik,
                      deviance = -2 * loglik, Chisq = chisq, Df = ddf,
                      "Pr(>Chisq)" = p, check.names = FALSE,
                      row.names = labels)
  structure(table, class = c("anova", "data.frame"), heading = heading)
}

# Two fits compare only if they were fitted to the same data: the same
# observed values, times and categories, and the same rateTerm (a fit
# with another multiplier column, or with the rate term, is another
# model, not a larger one). series names the series in the message.
same_fitted_data <- function(a, b, labels, series = NULL) {
  where <- if (is.null(series)) "" else sprintf(" in series '%s'", series)
  for (column in c("observed", "times", "multiplier", "retention"))
    if (!identical(a$data[[column]], b$data[[column]]))
      fail("'%s' and '%s' were not fitted to the same data: '%s' differs%s",
           labels[1], labels[2], column, where)
  if (!identical(a$settings$rateTerm, b$settings$rateTerm))
    fail("'%s' and '%s' are not nested: 'rateTerm' differs%s", labels[1],
         labels[2], where)
}

# small is nested in big when every constant it estimates big estimates
# too, and every constant big fixes it fixes at the same value (both fits
# of the same data, same_fitted_data()). series names the series in the
# message.
check_nested <- function(small, big, labels, series = NULL) {
  a <- small$parameters
  b <- big$parameters
  where <- if (is.null(series)) "" else sprintf(" in series '%s'", series)
  smallFree <- a$role != "fixed"
  bigFree <- b$role != "fixed"
  wrong <- which(!bigFree & (smallFree | abs(a$estimate - b$estimate) >
                               1e-12 * pmax(1, abs(b$estimate))))
  if (length(wrong))
    fail(paste0("'%s' is not nested in '%s': '%s' fixes '%s'%s, which '%s' ",
                "%s; it must estimate a subset of the constants '%s' ",
                "estimates, and fix the others at the same values"),
         labels[1], labels[2], labels[2], a$constant[wrong[1]], where,
         labels[1], if (smallFree[wrong[1]]) "estimates"
                    else "fixes at another value", labels[2])
}

# The same for fits of many series, by their separate fits (lists by
# series, which hold each series' data and what 'fixed' held): the same
# series, each of the same data, and small's nested in big's.
check_nested_series <- function(small, big, labels) {
  names <- names(small)
  if (!identical(names(big), names)) {
    odd <- c(setdiff(names, names(big)), setdiff(names(big), names))
    fail(paste0("'%s' and '%s' are not fits of the same series: %s"),
         labels[1], labels[2],
         if (length(odd)) sprintf("series '%s' is in one only", odd[1])
         else "their series are in another order")
  }
  for (i in seq_along(names)) {
    for (k in 2:1) if (is.null(list(small, big)[[k]][[i]]))
      fail("series '%s' has no fit in '%s'", names[i], labels[k])
    same_fitted_data(small[[i]], big[[i]], labels, names[i])
    check_nested(small[[i]], big[[i]], labels, names[i])
  }
}

# The warnings a likelihood-ratio test gives for a fit in it: one when a
# part of it cannot be trusted, another when constants are at a limit of
# the model, where the chi-square reference of the statistic may not hold.
warn_standing <- function(verdicts, part, p, label) {
  problems <- verdict_failed(verdicts[verdicts$part == part, , drop = FALSE],
                             "check")$message
  if (length(problems))
    warn("'%s' cannot be trusted: %s", label, paste(problems, collapse = "; "))
  held <- p$constant[p$part == part & p$role == "limit"]
  if (length(held))
    warn(paste0("'%s' leaves %s at a limit of the model, where the ",
                "chi-square reference of the test may not hold"), label,
         paste(unique(held), collapse = ", "))
}
