# What says whether a fit can be trusted, worked out once at the optimum.
# Every check is stated in log-likelihood units or on the unbounded scale,
# where the units of the data do not enter: the same series with observed
# values in other units gets the same verdicts.
#
#   converged         nlminb converged, or the Newton steps after it
#                     reached the maximum
#   positiveDefinite  the Hessian of the negative log-likelihood over the
#                     bounded constants is positive definite
#   smallGradient     the Newton decrement g' H^-1 g / 2 (what one more
#                     Newton step would gain in log-likelihood) is
#                     negligible; unlike the size of the gradient it means
#                     the same whatever the curvature of the likelihood
#   wellConditioned   the ratio of the extreme eigenvalues of that Hessian
#                     is below control$condition
#   bounded           no constant is at a limit of the model: moving it all
#                     the way to the limit (the far point of a profile,
#                     with the others held) costs less than control$limit
#                     in log-likelihood
#
# A constant at a limit is held there for the other checks: its curvature
# is nil, and its decrement never vanishes as it runs towards the limit.
# The standard errors of the other constants are conditional on it.

# Which side of each free element of x reaches a limit of the model within
# tolerance of the log-likelihood: a logical matrix, one row per free
# element, columns "down" and "up" on the unbounded scale. value is the
# negative log-likelihood at x.
limit_sides <- function(series, x, free, value, tolerance) {
  at <- which(free)
  sides <- matrix(FALSE, length(at), 2L,
                  dimnames = list(names(x)[at], c("down", "up")))
  for (k in seq_along(at)) for (s in 1:2) {
    direction <- c(-1, 1)[s]
    y <- x
    y[at[k]] <- direction * max(profile_limit, direction * x[[at[k]]] + 1)
    far <- series_loglik(series, y, -Inf)
    sides[k, s] <- is.finite(far) && -far <= value + tolerance
  }
  sides
}

# The function minimise() calls to hold the constants at a limit.
limit_hold <- function(series, x, free, tolerance) {
  function(theta, value) {
    x[free] <- theta
    sides <- limit_sides(series, x, free, value, tolerance)
    sides[, 1] | sides[, 2]
  }
}

# The checks from the minimiser's result best (with the Hessian over the
# free elements), on the full unbounded vector x.
fit_checks <- function(series, x, free, best, control) {
  theta <- best$par
  names_free <- names(x)[free]
  hessian <- best$hessian
  if (is.null(hessian))
    hessian <- matrix(NaN, length(theta), length(theta))
  dimnames(hessian) <- list(names_free, names_free)
  held <- best$held
  bounded <- !held
  h <- hessian[bounded, bounded, drop = FALSE]
  finite <- all(is.finite(h))
  values <- if (finite && length(h)) eigen(h, symmetric = TRUE) else NULL
  positive <- finite && (!length(h) || all(values$values > 0))
  condition <- if (positive && length(h))
    max(values$values) / min(values$values) else if (positive) 1 else Inf
  weakest <- if (finite && length(h)) {
    v <- values$vectors[, ncol(h)]
    stats::setNames(v / v[which.max(abs(v))], names_free[bounded])
  } else NULL
  vcov <- NULL
  if (positive) {
    inverse <- tryCatch(solve(h), error = function(e) NULL)
    if (!is.null(inverse)) {
      # Constants at a limit have no variance: the others' covariance is
      # conditional on them.
      vcov <- matrix(0, length(theta), length(theta),
                     dimnames = list(names_free, names_free))
      vcov[bounded, bounded] <- (inverse + t(inverse)) / 2
    }
  }
  sides <- NULL
  if (any(held)) {
    value <- best$objective
    sides <- limit_sides(series, replace(x, free, theta), free, value,
                         control$limit)
  }
  gradient <- stats::setNames(best$gradient, names_free)
  decrement <- best$polish$decrement
  report <- list(
    converged = best$convergence == 0L ||
      isTRUE(decrement <= control$decrement),
    convergence = best$convergence, message = best$message,
    evaluations = best$evaluations, iterations = best$iterations,
    newton = best$polish, decrement = decrement,
    maxGradient = if (any(bounded)) max(abs(gradient[bounded])) else 0,
    gradient = gradient,
    hessianFinite = finite, positiveDefinite = positive && !is.null(vcov),
    eigenvalues = if (!is.null(values)) values$values else NULL,
    condition = condition, weakestDirection = weakest,
    atLimit = names_free[held],
    limits = limit_table(sides),
    thresholds = control[c("decrement", "condition", "limit")])
  list(hessian = hessian, vcov = vcov, report = report)
}

# The constants at a limit, with the side and what the limit means, from
# the matrix of limit_sides().
limit_table <- function(sides) {
  empty <- data.frame(parameter = character(0), side = character(0),
                      meaning = character(0))
  if (is.null(sides)) return(empty)
  rows <- which(sides, arr.ind = TRUE)
  if (!nrow(rows)) return(empty)
  rows <- rows[order(rows[, 1], rows[, 2]), , drop = FALSE]
  name <- natural_names_of(rownames(sides))[rows[, 1]]
  side <- natural_side(name, c("down", "up")[rows[, 2]])
  data.frame(parameter = name, side = side,
             meaning = limit_meaning(name, side))
}

# The natural side of a direction on the unbounded scale: a fraction
# f = exp(-exp(x)) decreases in x.
natural_side <- function(name, direction) {
  up <- direction == "up"
  ifelse(is_fraction_name(name), ifelse(up, "lower", "upper"),
         ifelse(up, "upper", "lower"))
}

# "firstRate -> Inf: the first compartment passes its content on at once".
limit_meaning <- function(name, side) {
  lower <- side == "lower"
  table_entry <- sub("^(retentionTable|multiplierTable)", "", name)
  meaning <- vapply(seq_along(name), function(i) {
    n <- name[i]
    low <- lower[i]
    if (startsWith(n, "retentionTable"))
      return(if (low) sprintf("the reservoir keeps nothing at retention category %s", table_entry[i])
             else sprintf("the reservoir keeps everything at retention category %s", table_entry[i]))
    if (startsWith(n, "multiplierTable"))
      return(if (low) sprintf("multiplier category %s produces nothing", table_entry[i])
             else sprintf("multiplier category %s produces without bound", table_entry[i]))
    switch(n,
           timeOffset = if (low) "no delay before the first compartment starts"
                        else "the series starts long after the first compartment",
           firstRate = if (low) "the first compartment holds its content over the series"
                       else "the first compartment passes its content on at once",
           secondRate = if (low) "the second compartment holds its content over the series"
                        else "the second compartment passes its content on at once",
           defaultRetention = if (low) "the reservoir keeps nothing by default"
                              else "the reservoir keeps everything by default",
           productionScale = if (low) "nothing is produced"
                             else "production without bound",
           dispersion = if (low) "production varies no more than its proportional part"
                        else "production varies without bound")
  }, "")
  limit <- ifelse(lower, "0", ifelse(is_fraction_name(name), "1", "Inf"))
  sprintf("%s -> %s: %s", name, limit, meaning)
}

# Whether the fit passes each check; trusted when it passes them all.
flag_names <- c("converged", "positiveDefinite", "smallGradient",
                "wellConditioned", "bounded", "trusted")

check_flags <- function(checks) {
  flags <- c(converged = isTRUE(checks$converged),
             positiveDefinite = isTRUE(checks$positiveDefinite),
             smallGradient = isTRUE(checks$decrement <=
                                      checks$thresholds$decrement),
             wellConditioned = isTRUE(checks$positiveDefinite) &&
               checks$condition <= checks$thresholds$condition,
             bounded = !length(checks$atLimit))
  c(flags, trusted = all(flags))
}

# The statement of each check: what a failed check means, in plain words,
# or what a passed one found. Named by the check.
check_messages <- function(checks) {
  flags <- check_flags(checks)
  held <- length(checks$atLimit) > 0L
  among <- if (held) " of the other constants" else ""
  c(converged = if (flags[["converged"]])
      sprintf("nlminb: %s; then %d Newton step%s", checks$message,
              checks$newton$steps, if (checks$newton$steps == 1L) "" else "s")
    else sprintf(paste("the optimiser did not converge (code %d: %s), and",
                       "Newton steps did not reach the maximum"),
                 checks$convergence, checks$message),
    positiveDefinite = if (flags[["positiveDefinite"]])
      sprintf("the Hessian%s is positive definite", among)
    else if (!checks$hessianFinite)
      paste("the Hessian is not finite: the model is undefined next to",
            "the optimum; no standard errors")
    else paste0("the Hessian", among, " is not positive definite: this is ",
                "not a proper maximum, or some constants are not ",
                "identified; no standard errors"),
    smallGradient = if (is.na(checks$decrement))
      "the gradient could not be evaluated at the optimum"
    else if (flags[["smallGradient"]])
      sprintf(paste("at the maximum: a Newton step would gain %.2g in",
                    "log-likelihood"), checks$decrement)
    else sprintf(paste("the fit is not at the maximum: a Newton step would",
                       "still gain %.3g in log-likelihood (largest gradient",
                       "component %.3g)"),
                 checks$decrement, checks$maxGradient),
    wellConditioned = if (flags[["wellConditioned"]])
      sprintf("ratio of the Hessian's extreme eigenvalues %.3g",
              checks$condition)
    else if (!flags[["positiveDefinite"]])
      "the condition of the Hessian is not defined"
    else sprintf(paste("the Hessian is nearly singular (ratio of its",
                       "extreme eigenvalues %.3g): the data hardly tell",
                       "apart the direction %s"),
                 checks$condition, weakest_text(checks$weakestDirection)),
    bounded = if (flags[["bounded"]]) "every constant is bounded by the data"
    else bounded_text(checks))
}

# "the data do not bound firstRate (firstRate -> Inf: ...); the other
# constants are estimated with it at that limit".
bounded_text <- function(checks) {
  limits <- checks$limits
  names <- unique(natural_names_of(checks$atLimit))
  paste0("the data do not bound ", paste(names, collapse = ", "), " (",
         paste(limits$meaning, collapse = "; "), "): the likelihood is as ",
         "high at that limit, and the other constants are estimated with ",
         if (length(names) > 1) "them" else "it", " there")
}

# Plain-language warnings for every check that failed; character(0) when
# the fit passes them all.
check_warnings <- function(checks) {
  flags <- check_flags(checks)
  failed <- names(flags)[!flags & names(flags) != "trusted"]
  messages <- check_messages(checks)
  # A Hessian that is not positive definite says all of the condition.
  if (!flags[["positiveDefinite"]])
    failed <- setdiff(failed, "wellConditioned")
  unname(messages[failed])
}

# The one line trudavex_fit() warns with when a check fails.
check_line <- function(checks) {
  flags <- check_flags(checks)
  if (flags[["trusted"]]) return(NULL)
  failed <- names(flags)[!flags & names(flags) != "trusted"]
  labels <- ifelse(failed == "bounded",
                   sprintf("bounded (%s at a limit)",
                           paste(unique(natural_names_of(checks$atLimit)),
                                 collapse = ", ")), failed)
  sprintf("the fit fails the check%s %s: see summary() or trudavex_checks()",
          if (length(failed) > 1) "s" else "", paste(labels, collapse = ", "))
}

weakest_text <- function(direction) {
  big <- direction[abs(direction) >= 0.1]
  big <- big[order(-abs(big))]
  paste(sprintf("%+.2f %s", big, names(big)), collapse = " ")
}

# The checks of a fit as a data frame, one row per check.
trudavex_checks <- function(object, ...) UseMethod("trudavex_checks")

trudavex_checks.trudavex_fit <- function(object, ...) {
  no_dots(...)
  checks <- object$checks
  flags <- check_flags(checks)
  names <- setdiff(flag_names, "trusted")
  values <- c(converged = checks$convergence,
              positiveDefinite = if (length(checks$eigenvalues))
                min(checks$eigenvalues) else NA_real_,
              smallGradient = checks$decrement,
              wellConditioned = checks$condition,
              bounded = length(unique(checks$atLimit)))
  data.frame(check = names, ok = unname(flags[names]),
             value = unname(as.double(values[names])),
             message = unname(check_messages(checks)[names]))
}
