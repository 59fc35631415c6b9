# The standard methods of a trudavex_fit: coefficients, covariance,
# likelihood, Wald intervals and the printed summary. Natural scale by
# default; "unbounded" is the scale the fit works on.

scale_arg <- function(scale) one_of(scale, "scale", c("natural", "unbounded"))

coef.trudavex_fit <- function(object, scale = c("natural", "unbounded"),
                              ...) {
  p <- object$parameters
  if (scale_arg(scale) == "unbounded") return(stats::setNames(p$estimate,
                                                               p$term))
  to_natural(p$estimate, p$constant)
}

vcov.trudavex_fit <- function(object, scale = c("natural", "unbounded"),
                              ...) {
  scale <- scale_arg(scale)
  p <- object$parameters
  v <- object$report$vcov
  if (is.null(v))
    warn("no covariance: %s", covariance_reason(
      object$verdicts, object$report$checks$hessianFinite))
  covariance_matrix(p[estimated_rows(p), , drop = FALSE], v, scale)
}

logLik.trudavex_fit <- function(object, ...) {
  structure(object$report$loglik, df = fit_df(object),
            nobs = object$report$nobs, class = "logLik")
}

# The estimated constants, those at a limit included.
fit_df <- function(object) sum(estimated_rows(object$parameters))

nobs.trudavex_fit <- function(object, ...) object$report$nobs

# Observed values less estimated constants, as glance() counts them.
df.residual.trudavex_fit <- function(object, ...) {
  no_dots(...)
  object$report$nobs - fit_df(object)
}

# -2 log-likelihood: the variance of every observation is part of the
# model, so there is no residual sum of squares to report instead.
deviance.trudavex_fit <- function(object, ...) {
  no_dots(...)
  -2 * object$report$loglik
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
  p <- object$parameters
  natural <- p$constant[estimated_rows(p)]
  if (missing(parm) || is.null(parm)) return(natural)
  if (is.numeric(parm))
    return(natural[check_positions(parm, name, length(natural),
                                   "the free constants")])
  if (!is.character(parm)) fail("'%s' must name constants of the fit", name)
  unknown <- setdiff(parm, natural)
  if (length(unknown)) {
    fixed <- intersect(unknown, p$constant)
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
                                 scale = c("natural", "unbounded"),
                                 cl = NULL, ...) {
  no_dots(...)
  method <- one_of(method, "method", c("wald", "profile"))
  scale <- scale_arg(scale)
  level <- level_arg(level)
  parm <- free_parm(object, parm)
  engine <- object_engine(object, cl)
  bounds <- if (method == "wald") wald_bounds(object, parm, level)
            else profile_bounds(object, parm, level, engine)
  interval_matrix(bounds, parm, level, scale)
}

# Wald intervals on the unbounded scale, one row per parm.
wald_bounds <- function(object, parm, level) {
  p <- object$parameters[match(parm, object$parameters$constant), ,
                         drop = FALSE]
  warn_uninformed(p)
  unname(parameter_matrix(p, "unbounded", level)[, 3:4, drop = FALSE])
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
# every estimated constant.
coef_table <- function(object, scale, level = 0.95) {
  p <- object$parameters
  parameter_matrix(p[estimated_rows(p), , drop = FALSE], scale, level)
}

summary.trudavex_fit <- function(object, scale = c("natural", "unbounded"),
                                 level = 0.95, ...) {
  no_dots(...)
  scale <- scale_arg(scale)
  level <- level_arg(level)
  p <- object$parameters
  fixed <- coef(object)[p$role == "fixed"]
  report <- object$report
  table <- trudavex_checks(object)
  structure(list(call = object$call, coefficients = coef_table(object, scale,
                                                               level),
                 fixed = fixed, scale = scale, loglik = report$loglik,
                 df = fit_df(object), nobs = report$nobs,
                 rateTerm = object$settings$rateTerm, checks = report$checks,
                 table = table,
                 warnings = verdict_failed(table)$message,
                 limits = report$checks$limits,
                 starts = nrow(object$optimizer$starts)),
            class = "summary.trudavex_fit")
}

print.summary.trudavex_fit <- function(x, digits = max(3L, getOption("digits") - 3L),
                                       ...) {
  cat("Call:\n")
  print(x$call)
  cat(sprintf("\n%d observed values, %d estimated constants%s; %s scale\n\n",
              x$nobs, x$df,
              if (x$rateTerm) ", with the rate term" else "", x$scale))
  # A constant at a limit of the model shows where it went, not the point
  # the optimiser stopped at on its way there.
  at <- limit_labels(x$limits)
  if (length(at) && x$scale == "unbounded")
    names(at) <- unbounded_names(names(at))
  if (!length(at))
    stats::printCoefmat(x$coefficients, digits = digits, has.Pvalue = FALSE,
                        P.values = FALSE, na.print = "NA", cs.ind = 1:2,
                        tst.ind = integer(0))
  else {
    shown <- apply(x$coefficients, 2L, function(column)
      ifelse(is.na(column), "NA", format(column, digits = digits)))
    shown <- matrix(shown, nrow(x$coefficients),
                    dimnames = dimnames(x$coefficients))
    shown[names(at), 1L] <- at
    print(noquote(shown), right = TRUE)
  }
  if (length(x$fixed)) {
    cat("\nFixed: ")
    cat(paste(names(x$fixed), "=",
              vapply(x$fixed, format, "", digits = digits)), sep = ", ")
    cat("\n")
  }
  ch <- x$checks
  cat(sprintf(paste0("\nLog-likelihood %s (df = %d), AIC %s\n",
                     "nlminb: %s after %d iterations%s; %d Newton step%s; ",
                     "%d evaluations in all\n"),
              loglik_text(x$loglik, x$table, digits), x$df,
              format(-2 * x$loglik + 2 * x$df, digits = digits + 3),
              ch$message, as.integer(ch$iterations),
              if (x$starts > 1) sprintf(" (best of %d starts)", x$starts)
              else "", ch$newton$steps,
              if (ch$newton$steps == 1L) "" else "s",
              as.integer(ch$evaluations[[1]])))
  cat(sprintf(paste0("Newton decrement %.2g (expected gain of the ",
                     "log-likelihood), largest gradient component %.2g;\n",
                     "Hessian %s%s\n"),
              ch$decrement, ch$maxGradient,
              if (ch$positiveDefinite) "positive definite" else
                if (ch$hessianFinite) "NOT positive definite" else "not finite",
              if (ch$positiveDefinite)
                sprintf(", eigenvalue ratio %.3g", ch$condition) else ""))
  lines <- verdict_summary_lines(x$table)
  if (length(lines)) cat(paste0(lines, "\n"), sep = "")
  invisible(x)
}

# Where each constant at a limit of the model went, by its natural name:
# "-> 0", "-> 1" (a fraction) or "-> Inf"; both, as "-> 0 or Inf", for a
# constant whose likelihood is as high at either limit. limits has the
# columns parameter and side (natural: "lower" or "upper").
limit_labels <- function(limits) {
  if (is.null(limits) || !nrow(limits)) return(character(0))
  label <- ifelse(limits$side == "lower", "0",
                  ifelse(is_fraction_name(limits$parameter), "1", "Inf"))
  label <- tapply(label, factor(limits$parameter, unique(limits$parameter)),
                  function(l) paste("->", paste(sort(unique(l)),
                                                collapse = " or ")))
  stats::setNames(as.vector(label), names(label))
}

# The short print: estimates, likelihood, which checks failed, and apart
# from them the constants the data do not bound.
print.trudavex_fit <- function(x, digits = max(3L, getOption("digits") - 3L),
                               ...) {
  no_dots(...)
  cat("Call:\n")
  print(x$call)
  p <- x$parameters
  estimated <- estimated_rows(p)
  cat(sprintf("\n%d observed values, %d estimated constants%s\n",
              x$report$nobs, sum(estimated),
              if (x$settings$rateTerm) ", with the rate term" else ""))
  estimates <- coef(x)
  cat("\nEstimates:\n")
  shown <- format(estimates[estimated], digits = digits)
  at <- limit_labels(x$report$checks$limits)
  shown[names(at)] <- at
  print(noquote(shown))
  if (any(!estimated)) {
    cat("Fixed: ")
    cat(paste(names(estimates)[!estimated], "=",
              vapply(estimates[!estimated], format, "", digits = digits)),
        sep = ", ")
    cat("\n")
  }
  verdicts <- trudavex_checks(x)
  cat(sprintf("\nLog-likelihood %s (df = %d)\n",
              loglik_text(x$report$loglik, verdicts, digits),
              sum(estimated)))
  cat(paste0(verdict_print_lines(verdicts), "\n"), sep = "")
  invisible(x)
}
