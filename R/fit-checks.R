# What says whether a fit can be trusted, worked out once at the optimum:
# the optimiser's verdict, the largest gradient component, the Hessian of
# the negative log-likelihood on the unbounded scale and its eigenvalues,
# and the free parameters that ran off towards a boundary of the natural
# scale (a rate to 0 or infinity, a fraction to 0 or 1).
#
# The Hessian is taken by central differences of a central-difference
# gradient (stats::optimHess). A stencil point where the model is
# undefined gives an infinite objective and so a Hessian that is not
# finite; that is reported, never inverted.
fit_checks <- function(nll, best, control) {
  theta <- best$par
  names(theta) <- names(best$par)
  step <- 1e-4
  hessian <- tryCatch(
    stats::optimHess(theta, nll, control = list(ndeps = rep(step,
                                                            length(theta)))),
    error = function(e) matrix(NaN, length(theta), length(theta)))
  dimnames(hessian) <- list(names(theta), names(theta))
  gradient <- central_gradient(nll, theta, step)

  finite <- all(is.finite(hessian))
  values <- if (finite) eigen(hessian, symmetric = TRUE) else NULL
  positive <- finite && all(values$values > 0)
  condition <- if (positive) max(values$values) / min(values$values) else Inf
  weakest <- if (finite) {
    v <- values$vectors[, length(theta)]
    stats::setNames(v / v[which.max(abs(v))], names(theta))
  } else NULL
  vcov <- if (positive) {
    inverse <- tryCatch(solve(hessian), error = function(e) NULL)
    if (!is.null(inverse)) {
      inverse <- (inverse + t(inverse)) / 2
      dimnames(inverse) <- dimnames(hessian)
    }
    inverse
  } else NULL
  ranOff <- names(theta)[abs(theta) > control$runOff]

  report <- list(
    converged = best$convergence == 0L,
    convergence = best$convergence, message = best$message,
    evaluations = best$evaluations, iterations = best$iterations,
    maxGradient = max(abs(gradient)), gradient = gradient,
    hessianFinite = finite,
    positiveDefinite = positive && !is.null(vcov),
    eigenvalues = if (finite) values$values else NULL,
    condition = condition, weakestDirection = weakest, ranOff = ranOff,
    thresholds = control[c("gradient", "condition", "runOff")])
  list(hessian = hessian, vcov = vcov, report = report)
}

central_gradient <- function(f, theta, step) {
  vapply(seq_along(theta), function(i) {
    up <- down <- theta
    up[i] <- up[i] + step
    down[i] <- down[i] - step
    (f(up) - f(down)) / (2 * step)
  }, numeric(1))
}

# Whether the fit passes each check; trusted when it passes them all.
flag_names <- c("converged", "positiveDefinite", "smallGradient",
                "wellConditioned", "bounded", "trusted")

check_flags <- function(checks) {
  flags <- c(converged = checks$converged,
             positiveDefinite = checks$positiveDefinite,
             smallGradient = is.finite(checks$maxGradient) &&
               checks$maxGradient <= checks$thresholds$gradient,
             wellConditioned = checks$positiveDefinite &&
               checks$condition <= checks$thresholds$condition,
             bounded = !length(checks$ranOff))
  c(flags, trusted = all(flags))
}

# Plain-language warnings for every check that failed; character(0) when
# the fit passes them all.
check_warnings <- function(checks) {
  flags <- check_flags(checks)
  c(if (!flags[["converged"]])
      sprintf("the optimiser did not converge (code %d: %s)",
              checks$convergence, checks$message),
    if (!checks$hessianFinite)
      paste("the Hessian is not finite: the model is undefined next to",
            "the optimum; no standard errors"),
    if (checks$hessianFinite && !checks$positiveDefinite)
      paste("the Hessian is not positive definite: this is not a proper",
            "maximum, or some constants are not identified; no standard",
            "errors"),
    if (checks$positiveDefinite && !flags[["wellConditioned"]])
      sprintf(paste("the Hessian is nearly singular (ratio of its extreme",
                    "eigenvalues %.3g): the data hardly tell apart the",
                    "direction %s"),
              checks$condition, weakest_text(checks$weakestDirection)),
    if (is.finite(checks$maxGradient) && !flags[["smallGradient"]])
      sprintf("the gradient is not 0 at the optimum (largest component %.3g)",
              checks$maxGradient),
    if (!is.finite(checks$maxGradient))
      "the gradient could not be evaluated at the optimum",
    if (!flags[["bounded"]])
      sprintf(paste("%s ran off to a very large magnitude on the unbounded",
                    "scale (beyond %g): the data do not bound %s"),
              paste(checks$ranOff, collapse = ", "), checks$thresholds$runOff,
              if (length(checks$ranOff) > 1) "them" else "it"))
}

weakest_text <- function(direction) {
  big <- direction[abs(direction) >= 0.1]
  big <- big[order(-abs(big))]
  paste(sprintf("%+.2f %s", big, names(big)), collapse = " ")
}
