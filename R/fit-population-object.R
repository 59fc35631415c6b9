# The object of a population fit (described in R/fit-population.R), with
# its parameter table and verdict table in the shape every fit keeps
# (part, constant, term, estimate, role, std.error; part, check, ok,
# value, message).

population_object <- function(separate, layout, context, best, final,
                              covariance, blocks, limits, bounded, upper,
                              start, control, notes, timing) {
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
                                  control)
  df <- sum(free) + sum(layout$roles == "sd" & !free) +
    sum(lengths(layout$own)) + sum(lengths(layout$held))
  out <- structure(list(
    call = separate$call, by = separate$by, series = separate$series,
    random = layout$randomNames, shared = layout$sharedNames,
    correlated = layout$correlated, parameters = parameters,
    verdicts = verdicts, coefficients = x,
    population = list(theta = theta, free = free,
                      names = layout$parameterNames, terms = layout$terms,
                      roles = layout$roles),
    vcov = covariance, hessian = best$hessian,
    modes = list(mode = modes, conditional = conditional,
                 unconditional = unconditional),
    loglik = -best$objective, df = df, nobs = nobs, upper = upper,
    zeroGain = stats::setNames(ifelse(theta == -Inf, 0, context$zeroGain),
                               layout$parameterNames)[layout$roles == "sd"],
    layout = layout[c("sh", "random", "own", "held", "natural")],
    optimizer = list(convergence = best$convergence, message = best$message,
                     iterations = best$iterations, polish = best$polish,
                     rounds = context$rounds,
                     evaluations = context$evaluations),
    separate = separate,
    start = list(theta = start$theta, from = start$from, own = start$own,
                 usable = start$usable),
    timing = timing, control = control, engine = separate$engine,
    notes = notes), class = "trudavex_fit_population")
  line <- population_warning(verdicts)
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

# The verdict table: the population parameters' checks (part
# "population"), then each series' (its conditional mode, its own
# constants).
population_verdicts <- function(layout, theta, free, best, covariance,
                                atLimit, bounded, final, ownLimits, upper,
                                control) {
  # The rows, gathered column by column and made one data frame at the
  # end (a data frame per row would cost more than the fit's last round).
  rows <- list(part = list(), check = list(), ok = list(), value = list(),
               message = list())
  add <- function(part, check, ok, value, message) {
    k <- length(rows$part) + 1L
    rows$part[[k]] <<- part
    rows$check[[k]] <<- check
    rows$ok[[k]] <<- ok
    rows$value[[k]] <<- as.double(value)
    rows$message[[k]] <<- message
  }
  decrement <- best$polish$decrement
  converged <- best$convergence == 0L ||
    isTRUE(decrement <= control$decrement)
  add("population", "converged", converged, best$convergence,
      if (converged) sprintf("nlminb: %s; then %d Newton step%s",
                             best$message, best$polish$steps,
                             if (best$polish$steps == 1L) "" else "s")
      else sprintf(paste("the optimiser did not converge (code %d: %s),",
                         "and Newton steps did not reach the maximum"),
                   best$convergence, best$message))
  small <- isTRUE(decrement <= control$decrement)
  add("population", "smallGradient", small, decrement,
      if (is.na(decrement)) "the gradient could not be evaluated at the optimum"
      else if (small) sprintf(paste("at the maximum: a Newton step would",
                                    "gain %.2g in log-likelihood"), decrement)
      else sprintf(paste("the fit is not at the maximum: a Newton step",
                         "would still gain %.3g in log-likelihood"),
                   decrement))
  # Over the parameters the data bound: the others are held at their
  # limit, and the covariance is conditional on them.
  h <- best$hessian[bounded, bounded, drop = FALSE]
  values <- if (!is.null(best$hessian) && all(is.finite(h)))
    eigen(h, symmetric = TRUE, only.values = TRUE)$values
  positive <- !is.null(covariance)
  add("population", "positiveDefinite", positive,
      if (length(values)) min(values) else NA_real_,
      if (positive) "the Hessian of the Laplace objective is positive definite"
      else if (is.null(values)) paste("the Hessian is not finite: the model",
                                      "is undefined next to the optimum;",
                                      "no standard errors")
      else paste("the Hessian is not positive definite: not a proper",
                 "maximum, or some population parameters are not",
                 "identified; no standard errors"))
  condition <- if (positive) max(values) / min(values) else Inf
  well <- positive && condition <= control$condition
  add("population", "wellConditioned", well, condition,
      if (!positive) "the condition of the Hessian is not defined"
      else if (well) sprintf("ratio of the Hessian's extreme eigenvalues %.3g",
                             condition)
      else sprintf(paste("the Hessian is nearly singular (ratio of its",
                         "extreme eigenvalues %.3g): the data hardly tell",
                         "some population parameters apart"), condition))
  limited <- layout$parameterNames[atLimit |
                                     (layout$roles == "cor" & !is.finite(theta))]
  add("population", "bounded", !length(limited), length(limited),
      if (!length(limited)) "every shared constant, mean and correlation is bounded by the data"
      else sprintf(paste("the data do not bound %s: moving %s to a limit",
                         "of the model costs less than %g in",
                         "log-likelihood"), paste(limited, collapse = ", "),
                   if (length(limited) > 1L) "each" else "it",
                   control$limit))
  zero <- layout$parameterNames[layout$roles == "sd" & theta == -Inf]
  add("population", "sdPositive", !length(zero), length(zero),
      if (!length(zero)) "every SD is away from 0"
      else paste(vapply(zero, function(name) {
        constant <- sub("^sd\\((.*)\\)$", "\\1", name)
        end <- upper[[name]]
        sprintf(paste("the data show no variation of %s between series:",
                      "its SD is at 0, with the interval [0, %s]%s"),
                constant, format(end, digits = 3),
                if (is.finite(end)) "" else " (the profile does not reach its cutoff)")
      }, ""), collapse = "; "))
  for (i in seq_along(layout$names)) {
    r <- final[[i]]
    part <- layout$names[i]
    fine <- isTRUE(r$converged) && isTRUE(r$ownConverged)
    add(part, "converged", fine, max(r$decrement, r$ownDecrement),
        if (fine) "the conditional mode and own constants were found"
        else if (!isTRUE(r$converged))
          "the Newton steps did not reach the conditional mode of the random constants"
        else "the Newton steps did not reach the maximum over the own constants")
    positive <- !is.null(r$curvature) && all(r$curvature > 0)
    add(part, "positiveDefinite", positive,
        if (is.null(r$curvature)) NA_real_ else min(r$curvature),
        if (positive) "the curvature at the conditional mode is positive definite"
        else "the curvature at the conditional mode is not positive definite")
    limited <- if (!is.null(ownLimits))
      layout$natural[[i]][layout$own[[i]]][ownLimits[[i]][, 1] |
                                             ownLimits[[i]][, 2]]
    limited <- c(layout$natural[[i]][layout$held[[i]]], limited)
    add(part, "bounded", !length(limited), length(limited),
        if (!length(limited)) "every own constant is bounded by the data"
        else sprintf(paste("the data do not bound %s: at a limit of the",
                           "model the likelihood is as high"),
                     paste(limited, collapse = ", ")))
  }
  data.frame(part = unlist(rows$part), check = unlist(rows$check),
             ok = unlist(rows$ok), value = unlist(rows$value),
             message = unlist(rows$message))
}

# The one line a population fit warns with when a check fails, or NULL.
# An SD at 0 is a result, not a failure: it is reported, not warned of.
population_warning <- function(verdicts) {
  failed <- verdicts[!verdicts$ok & verdicts$check != "sdPositive", ]
  if (!nrow(failed)) return(NULL)
  population <- failed$check[failed$part == "population"]
  series <- unique(failed$part[failed$part != "population"])
  sprintf("the population fit fails %s: see summary() or trudavex_checks()",
          paste(c(if (length(population))
            sprintf("the check%s %s", if (length(population) > 1L) "s" else "",
                    paste(population, collapse = ", ")),
            if (length(series))
              sprintf("a check in %d series", length(series))),
            collapse = " and "))
}
