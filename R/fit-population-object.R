# The object of a population fit (described in R/fit-population.R), with
# its parameter table and verdict table in the shape every fit keeps
# (part, constant, term, estimate, role, std.error; part, check, ok,
# value, message).

population_object <- function(call, separate, layout, context, best,
                              final, covariance, blocks, limits, bounded,
                              upper, start, control, notes, timing,
                              starts) {
  names <- layout$names
  theta <- context$theta
  free <- context$free
  n <- length(names)
  q <- layout$q
  x <- stats::setNames(lapply(final, function(r) r$x), names)
  modes <- t(vapply(final, function(r) r$mode, numeric(q)))
  if (q == 1L) modes <- matrix(modes, ncol = 1L)
  dimnames(modes) <- list(names, layout$randomNames)
  conditional <- lapply(final, function(r) r$covariance)
  unconditional <- mode_uncertainty(final, layout, theta, free, covariance,
                                    blocks)
  names(conditional) <- names(unconditional) <- names
  ownError <- own_standard_errors(blocks, layout)
  if (!is.null(covariance))
    dimnames(covariance) <- list(layout$parameterNames[free],
                                 layout$parameterNames[free])
  atLimit <- limits$outer
  parameters <- population_parameters(layout, theta, free, covariance,
                                      atLimit, x, conditional, ownError,
                                      limits$own, separate)
  nobs <- stats::setNames(vapply(separate$fits, function(f)
    as.integer(f$nobs), 1L), names)
  verdicts <- population_verdicts(layout, theta, free, best, covariance,
                                  atLimit, bounded, final, limits$own, upper,
                                  control, starts, -best$objective)
  df <- sum(free) + sum(layout$roles == "sd" & !free) +
    sum(lengths(layout$own)) + sum(lengths(layout$held))
  out <- new_fit(
    "trudavex_fit_population", call = call, parameters = parameters,
    verdicts = verdicts, by = separate$by, series = separate$series,
    random = layout$randomNames, shared = layout$sharedNames,
    correlated = layout$correlated, coefficients = x,
    population = list(theta = theta, free = free,
                      names = layout$parameterNames, terms = layout$terms,
                      roles = layout$roles),
    vcov = covariance, hessian = best$hessian,
    modes = list(mode = modes, conditional = conditional,
                 unconditional = unconditional),
    loglik = -best$objective, df = df, nobs = nobs, upper = upper,
    zeroGain = stats::setNames(ifelse(theta == -Inf, 0, context$zeroGain),
                               layout$parameterNames)[layout$roles == "sd"],
    layout = layout,
    optimizer = list(convergence = best$convergence, message = best$message,
                     iterations = best$iterations, polish = best$polish,
                     rounds = context$rounds,
                     evaluations = context$evaluations,
                     innerGain = context$innerGain),
    separate = separate,
    start = list(theta = start$theta, from = start$from, own = start$own,
                 usable = start$usable),
    timing = timing, control = control, engine = separate$engine,
    notes = notes)
  line <- verdict_line(out$verdicts)
  if (!is.null(line)) warn("%s", line)
  out
}

# Each series' covariance of its conditional modes with the population
# parameters' uncertainty added: H^-1 + J V J', J the modes' derivatives in
# the estimated population parameters (and in the series' own constants,
# with their covariance from the arrow-shaped blocks). NULL where there is
# no covariance.
mode_uncertainty <- function(final, layout, theta, free, covariance,
                             blocks) {
  population <- population_values(theta, layout)
  dL <- population$factor$dL
  inverse <- blocks$solved$inverse
  lapply(seq_along(final), function(i) {
    r <- final[[i]]
    if (is.null(covariance) || is.null(r$modeJacobian)) return(NULL)
    jx <- r$modeJacobian$x
    jf <- r$modeJacobian$factor
    byFactor <- vapply(dL, function(d) {
      out <- numeric(dim(jf)[1])
      for (a in seq_len(nrow(d))) for (b in seq_len(a))
        if (d[a, b] != 0) out <- out + jf[, a, b] * d[a, b]
      out
    }, numeric(dim(jf)[1]))
    byFactor <- matrix(byFactor, nrow = dim(jf)[1])
    J <- cbind(jx[, layout$sh[[i]], drop = FALSE], r$modeJacobian$mean,
               byFactor)[, free, drop = FALSE]
    own <- layout$own[[i]]
    if (length(own)) {
      if (is.null(inverse)) return(NULL)
      # The pieces of the inverse over the bounded parameters; those at a
      # limit have none (the covariance is conditional on them).
      bounded <- blocks$bounded
      w <- inverse$weights[[i]]
      S <- inverse$shared
      V <- rbind(cbind(inverse$own[[i]] + w %*% S %*% t(w), -w %*% S),
                 cbind(-S %*% t(w), S))
      J <- cbind(jx[, own, drop = FALSE], J[, bounded, drop = FALSE])
    } else V <- covariance
    out <- r$covariance + J %*% V %*% t(J)
    (out + t(out)) / 2
  })
}

# Standard errors of each series' own constants (unbounded scale), from
# the arrow-shaped blocks; NULL without own constants.
own_standard_errors <- function(blocks, layout) {
  if (is.null(blocks)) return(NULL)
  inverse <- blocks$solved$inverse
  lapply(seq_along(layout$own), function(i) {
    m <- length(layout$own[[i]])
    if (!m) return(numeric(0))
    if (is.null(inverse)) return(rep(NA_real_, m))
    w <- inverse$weights[[i]]
    sqrt(diag(inverse$own[[i]]) + rowSums((w %*% inverse$shared) * w))
  })
}

# The parameter table: the population parameters first (part
# "population"), then each series' conditional modes, own and fixed
# constants.
population_parameters <- function(layout, theta, free, covariance,
                                  atLimit, x, conditional, ownError,
                                  ownLimits, separate) {
  se <- rep(NA_real_, length(theta))
  if (!is.null(covariance)) se[free] <- sqrt(diag(covariance))
  role <- layout$roles
  role[!free] <- "limit"
  # The correlations of a constant whose SD is 0 are held at 0: they mean
  # nothing there.
  role[layout$roles == "cor" & !free & theta == 0] <- "fixed"
  role[atLimit] <- "limit"
  se[atLimit] <- NA_real_
  rows <- list(list(part = rep("population", length(theta)),
                    constant = layout$parameterNames, term = layout$terms,
                    estimate = unname(theta), role = role,
                    std.error = se))
  for (i in seq_along(layout$names)) {
    natural <- layout$natural[[i]]
    fit <- separate$fits[[i]]
    v <- x[[i]]
    roles <- ifelse(fit$free, "free", "fixed")
    roles[layout$held[[i]]] <- "limit"
    roles[layout$random[[i]]] <- "random"
    errors <- rep(NA_real_, length(v))
    if (!is.null(conditional[[i]]))
      errors[layout$random[[i]]] <- sqrt(diag(conditional[[i]]))
    own <- layout$own[[i]]
    if (length(own)) {
      if (!is.null(ownError)) errors[own] <- ownError[[i]]
      if (!is.null(ownLimits)) {
        limited <- ownLimits[[i]][, 1] | ownLimits[[i]][, 2]
        roles[own[limited]] <- "limit"
        errors[own[limited]] <- NA_real_
      }
    }
    keep <- setdiff(seq_along(v), layout$sh[[i]])
    rows[[i + 1L]] <- list(part = rep(layout$names[i], length(keep)),
                           constant = natural[keep],
                           term = unbounded_names(natural[keep]),
                           estimate = unname(v[keep]), role = roles[keep],
                           std.error = errors[keep])
  }
  # One data frame from the columns (one per part would cost more than
  # the fit's last round).
  column <- function(name) unlist(lapply(rows, function(r) r[[name]]))
  data.frame(part = column("part"), constant = column("constant"),
             term = column("term"), estimate = column("estimate"),
             role = column("role"), std.error = column("std.error"))
}

# The verdict table, through the row builders of every fit's checks
# (check_rows()): the population parameters' (part "population": the
# outer problem's optimiser, Hessian and limits, and whether an SD is at
# 0), then each series' (its conditional mode and own constants).
population_verdicts <- function(layout, theta, free, best, covariance,
                                atLimit, bounded, final, ownLimits, upper,
                                control, starts, loglik) {
  thresholds <- control[c("decrement", "condition", "limit")]
  decrement <- best$polish$decrement
  # Over the parameters the data bound: the others are held at their
  # limit, and the covariance is conditional on them.
  h <- if (is.null(best$hessian)) matrix(NA_real_, 0L, 0L)
       else best$hessian[bounded, bounded, drop = FALSE]
  positive <- !is.null(covariance)
  labels <- layout$parameterNames[free][bounded]
  spectrum <- hessian_spectrum(h, labels, positive)
  gradient <- best$gradient[bounded]
  limited <- atLimit | (layout$roles == "cor" & !is.finite(theta))
  outer <- list(
    converged = best$convergence == 0L ||
      isTRUE(decrement <= control$decrement),
    convergence = best$convergence, message = best$message,
    newton = best$polish, positiveDefinite = positive,
    hessianFinite = !is.null(best$hessian) && spectrum$finite,
    eigenvalues = spectrum$eigenvalues, decrement = decrement,
    maxGradient = if (length(gradient)) max(abs(gradient)) else 0,
    condition = spectrum$condition,
    weakestDirection = spectrum$weakestDirection,
    atLimit = layout$parameterNames[limited],
    limits = population_limit_table(layout, theta, limited),
    thresholds = thresholds)
  zero <- layout$parameterNames[layout$roles == "sd" & theta == -Inf]
  rows <- list(check_rows(outer, "population"), verdict_rows(
    "population", "sdPositive", !length(zero), length(zero),
    if (!length(zero)) "every SD is away from 0"
    else paste(vapply(zero, function(name) {
      constant <- sub("^sd\\((.*)\\)$", "\\1", name)
      end <- upper[[name]]
      if (is.na(end))
        sprintf(paste("the data show no variation of %s between series:",
                      "its SD is at 0 (the upper end of its interval was",
                      "not computed)"), constant)
      else sprintf(paste("the data show no variation of %s between series:",
                         "its SD is at 0, with the interval [0, %s]%s"),
                   constant, format(end, digits = 3),
                   if (is.finite(end)) "" else " (the profile does not reach its cutoff)")
    }, ""), collapse = "; ")),
    population_starts_row(starts$loglik, starts$from),
    nested_row(loglik, starts$nested, layout$randomNames))
  for (i in seq_along(layout$names)) {
    r <- final[[i]]
    natural <- layout$natural[[i]]
    own <- layout$own[[i]]
    sides <- NULL
    if (!is.null(ownLimits) && length(own)) {
      sides <- ownLimits[[i]]
      dimnames(sides) <- list(unbounded_names(natural[own]), c("down", "up"))
    }
    reached <- if (!is.null(sides)) natural[own][sides[, 1] | sides[, 2]]
    fine <- isTRUE(r$converged) && isTRUE(r$ownConverged)
    rows[[i + 4L]] <- check_rows(list(
      converged = fine, convergence = max(r$decrement, r$ownDecrement),
      optimiser = "the Newton steps to the conditional mode",
      message = if (fine) "converged"
                else if (!isTRUE(r$converged))
                  "they did not reach the conditional mode of the random constants"
                else "they did not reach the maximum over the own constants",
      steps = r$steps,
      positiveDefinite = !is.null(r$curvature) && all(r$curvature > 0),
      hessianFinite = !is.null(r$curvature) && all(is.finite(r$curvature)),
      eigenvalues = r$curvature,
      atLimit = c(natural[layout$held[[i]]], reached),
      limits = limit_table(sides), thresholds = thresholds),
      layout$names[i])
  }
  verdict_bind(rows)
}

# The population parameters at a limit of the model (limited), with
# where each went and what that means: a shared constant or a mean as a
# constant of a single fit, towards the end its value points to; a
# correlation at -1 or 1.
population_limit_table <- function(layout, theta, limited) {
  at <- which(limited)
  if (!length(at)) return(limit_table(NULL))
  name <- layout$parameterNames[at]
  side <- natural_side(name, ifelse(theta[at] > 0, "up", "down"))
  data.frame(parameter = name, side = side,
             meaning = limit_meaning(name, side))
}

# startsAgree of the outer problem, as every fit's: whether a run from a
# start other than the first (loglik, the log-likelihood each reached, NA
# where the model was undefined at it; from, where each started) reached
# a higher maximum than the first's, by more than start_agree.
population_starts_row <- function(loglik, from) {
  row <- function(ok, value, message)
    verdict_rows("population", "startsAgree", ok, value, message)
  ran <- which(!is.na(loglik))
  if (length(ran) < 2L)
    return(row(TRUE, NA, sprintf("one start (%s)", from[ran[1]])))
  top <- ran[which.max(loglik[ran])]
  gain <- loglik[[top]] - loglik[[1]]
  if (gain <= start_agree)
    return(row(TRUE, gain, sprintf(
      "no other start (%s) reached a higher maximum than the one from %s",
      paste(from[setdiff(ran, 1L)], collapse = "; "), from[1])))
  row(FALSE, gain, sprintf(paste(
    "the starts reached different maxima: the one from %s is %s in",
    "log-likelihood above the one from %s, and is the fit"), from[top],
    format(gain, digits = 3), from[1]))
}

# A population fit holds the joint fit with its random constants shared
# (the same model with the SDs at 0): its log-likelihood is at least that
# one's (nested), within nested_tolerance.
nested_tolerance <- 1e-6

nested_row <- function(loglik, nested, random) {
  row <- function(ok, value, message)
    verdict_rows("population", "aboveNested", ok, value, message)
  what <- sprintf("the joint fit with %s shared (the same model with the SDs at 0)",
                  paste(random, collapse = ", "))
  if (is.na(nested))
    return(row(NA, NA, sprintf("not judged: %s could not be fitted", what)))
  gap <- loglik - nested
  if (gap >= -nested_tolerance)
    return(row(TRUE, gap, sprintf("the log-likelihood is %s above that of %s",
                                  format(max(gap, 0), digits = 3), what)))
  row(FALSE, gap, sprintf(paste(
    "the log-likelihood is %s below that of %s, which this model",
    "contains: the fit did not reach its maximum"),
    format(-gap, digits = 3), what))
}
