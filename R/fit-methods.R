# The standard methods of a trudavex_fit: coefficients, covariance,
# likelihood, Wald intervals and the printed summary. Natural scale by
# default; "unbounded" is the scale the fit works on.

scale_arg <- function(scale) one_of(scale, "scale", c("natural", "unbounded"))

coef.trudavex_fit <- function(object, scale = c("natural", "unbounded"),
                              ...) {
  if (scale_arg(scale) == "unbounded") return(object$coefficients)
  x <- object$coefficients
  to_natural(unname(x), natural_names_of(names(x)))
}

vcov.trudavex_fit <- function(object, scale = c("natural", "unbounded"),
                              ...) {
  scale <- scale_arg(scale)
  free <- free_coefficients(object)
  natural <- free$natural
  free <- free$unbounded
  v <- object$vcov
  if (is.null(v)) {
    warn("no covariance: %s", "the Hessian is not positive definite")
    v <- matrix(NA_real_, length(free), length(free))
  }
  if (scale == "unbounded") {
    dimnames(v) <- list(names(free), names(free))
    return(v)
  }
  slope <- natural_slope(unname(free), natural)
  v <- v * outer(slope, slope)
  dimnames(v) <- list(natural, natural)
  v
}

logLik.trudavex_fit <- function(object, ...) {
  structure(object$loglik, df = sum(object$free), nobs = object$nobs,
            class = "logLik")
}

nobs.trudavex_fit <- function(object, ...) object$nobs

# Observed values less estimated constants, as glance() counts them.
df.residual.trudavex_fit <- function(object, ...) {
  no_dots(...)
  object$nobs - sum(object$free)
}

# -2 log-likelihood: the variance of every observation is part of the
# model, so there is no residual sum of squares to report instead.
deviance.trudavex_fit <- function(object, ...) {
  no_dots(...)
  -2 * object$loglik
}

# The data as the fit took them, one row per observation (a category given
# as one value is repeated); columns observed, times, multiplier,
# retention.
model.frame.trudavex_fit <- function(formula, ...) {
  no_dots(...)
  fitted_data(formula)
}

# The free constants a parm argument names: natural names, or positions
# among the free constants. name is the argument's name in the messages.
free_parm <- function(object, parm, name = "parm") {
  natural <- free_coefficients(object)$natural
  if (missing(parm) || is.null(parm)) return(natural)
  if (is.numeric(parm))
    return(natural[check_positions(parm, name, length(natural),
                                   "the free constants")])
  if (!is.character(parm)) fail("'%s' must name constants of the fit", name)
  all_natural <- natural_names_of(names(object$coefficients))
  unknown <- setdiff(parm, natural)
  if (length(unknown)) {
    fixed <- intersect(unknown, all_natural)
    fail("'%s' names %s: %s", name, if (length(fixed)) "fixed constants"
         else "no constant of the fit", quoted(unknown))
  }
  parm
}

level_arg <- function(level, name = "level") {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) ||
      level <= 0 || level >= 1)
    fail("'%s' must be a single number strictly between 0 and 1", name)
  level
}

confint.trudavex_fit <- function(object, parm, level = 0.95,
                                 method = c("wald", "profile"),
                                 scale = c("natural", "unbounded"), ...) {
  method <- one_of(method, "method", c("wald", "profile"))
  scale <- scale_arg(scale)
  level <- level_arg(level)
  parm <- free_parm(object, parm)
  bounds <- if (method == "wald") wald_bounds(object, parm, level)
            else profile_bounds(object, parm, level)
  if (scale == "natural") bounds <- natural_bounds(bounds, parm)
  percent <- paste(format(100 * c(1 - level, 1 + level) / 2, trim = TRUE,
                          scientific = FALSE, digits = 3), "%")
  dimnames(bounds) <- list(parm, percent)
  bounds
}

# Wald intervals on the unbounded scale, one row per parm.
wald_bounds <- function(object, parm, level) {
  free <- free_coefficients(object)
  k <- match(parm, free$natural)
  free <- free$unbounded
  se <- if (is.null(object$vcov)) rep(NA_real_, length(k))
        else sqrt(diag(object$vcov))[k]
  z <- stats::qnorm((1 + level) / 2)
  cbind(free[k] - z * se, free[k] + z * se)
}

# Unbounded endpoints to natural ones: each constant is a monotone function
# of its unbounded value, decreasing for fractions, so the endpoints are
# transformed and put back in order.
natural_bounds <- function(bounds, parm) {
  out <- cbind(to_natural(bounds[, 1], parm), to_natural(bounds[, 2], parm))
  swap <- is_fraction_name(parm)
  out[swap, ] <- out[swap, 2:1]
  out
}

# The coefficient table: estimate, standard error and Wald interval for
# every free constant.
coef_table <- function(object, scale, level = 0.95) {
  free <- free_coefficients(object)
  natural <- free$natural
  free <- free$unbounded
  v <- if (is.null(object$vcov)) NULL else vcov(object, scale = scale)
  se <- if (is.null(v)) rep(NA_real_, length(free)) else sqrt(diag(v))
  bounds <- wald_bounds(object, natural, level)
  if (scale == "natural") {
    estimate <- to_natural(unname(free), natural)
    bounds <- natural_bounds(bounds, natural)
    rows <- natural
  } else {
    estimate <- unname(free)
    rows <- names(free)
  }
  percent <- format(100 * level, trim = TRUE, digits = 3)
  table <- cbind(estimate, se, bounds[, 1], bounds[, 2])
  dimnames(table) <- list(rows, c("Estimate", "Std. Error",
                                  paste0("lower ", percent, "%"),
                                  paste0("upper ", percent, "%")))
  table
}

summary.trudavex_fit <- function(object, scale = c("natural", "unbounded"),
                                 level = 0.95, ...) {
  scale <- scale_arg(scale)
  level <- level_arg(level)
  fixed <- coef(object)[!object$free]
  structure(list(call = object$call, coefficients = coef_table(object, scale,
                                                               level),
                 fixed = fixed, scale = scale, loglik = object$loglik,
                 df = sum(object$free), nobs = object$nobs,
                 rateTerm = object$rateTerm, checks = object$checks,
                 warnings = check_warnings(object$checks),
                 starts = nrow(object$starts)),
            class = "summary.trudavex_fit")
}

print.summary.trudavex_fit <- function(x, digits = max(3L, getOption("digits") - 3L),
                                       ...) {
  cat("Call:\n")
  print(x$call)
  cat(sprintf("\n%d observed values, %d estimated constants%s; %s scale\n\n",
              x$nobs, x$df,
              if (x$rateTerm) ", with the rate term" else "", x$scale))
  stats::printCoefmat(x$coefficients, digits = digits, has.Pvalue = FALSE,
                      P.values = FALSE, na.print = "NA", cs.ind = 1:2,
                      tst.ind = integer(0))
  if (length(x$fixed)) {
    cat("\nFixed: ")
    cat(paste(names(x$fixed), "=",
              vapply(x$fixed, format, "", digits = digits)), sep = ", ")
    cat("\n")
  }
  ch <- x$checks
  cat(sprintf(paste0("\nLog-likelihood %s (df = %d), AIC %s\n",
                     "nlminb: %s after %d iterations and %d evaluations",
                     "%s\n"),
              format(x$loglik, digits = digits + 3), x$df,
              format(-2 * x$loglik + 2 * x$df, digits = digits + 3),
              ch$message, as.integer(ch$iterations),
              as.integer(ch$evaluations[[1]]),
              if (x$starts > 1) sprintf(" (best of %d starts)", x$starts)
              else ""))
  cat(sprintf("Largest gradient component %.2g; Hessian %s%s\n",
              ch$maxGradient,
              if (ch$positiveDefinite) "positive definite" else
                if (ch$hessianFinite) "NOT positive definite" else "not finite",
              if (ch$positiveDefinite)
                sprintf(", eigenvalue ratio %.3g", ch$condition) else ""))
  if (length(x$warnings)) {
    cat("\nWarning: this fit cannot be trusted as it stands:\n")
    cat(paste0("  * ", x$warnings, "\n"), sep = "")
  }
  invisible(x)
}

print.trudavex_fit <- function(x, ...) {
  print(summary(x, ...))
  invisible(x)
}
