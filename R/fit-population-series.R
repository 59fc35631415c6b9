# What each series does in a round of a population fit, wherever it runs:
# its Laplace contribution at the population parameters of the round, its
# own constants profiled out, and what the outer step and the standard
# errors need of it.
#
# Own constants (neither random nor shared nor fixed) stay each series'
# own, as in joint fits. They are profiled inside the series: for the
# population parameters eta of the round, each series maximises its
# Laplace marginal likelihood over its own constants phi,
#
#   c_i(eta) = min over phi of c_i(eta, phi),
#
# by Newton steps on the exact gradient of c_i in phi (its Hessian by
# central differences of that gradient), warm-started from the phi of the
# previous round. By the envelope theorem the gradient of c_i(eta) is the
# partial gradient of c_i(eta, phi) at the profiled phi, so the outer
# problem is over eta alone, whatever the number of series: nlminb and the
# Newton polish of single fits work on it as they are, and its Hessian is
# the Schur complement of the whole arrow-shaped Hessian, so its inverse
# gives the population parameters' covariance with the own constants'
# uncertainty in it. The own constants' own standard errors come from the
# arrow-shaped blocks at the end (job_population_blocks(), arrow_solve()).
# The alternative, own constants in the outer problem beside eta, would
# make nlminb work on thousands of elements.

# Newton steps on the own constants end when half the decrement is below
# this, or where it has reached the level of rounding (below
# laplace_rounding and no longer falling): the envelope gradient is
# exact only at the profiled maximum, and its error is about the square
# root of the decrement.
own_tolerance <- 1e-24
own_max_steps <- 20L

# The population parameters of a round as the series use them: the
# shared values, the mean and the factor L (the payload's 'population').
population_values <- function(theta, layout) {
  s <- layout$shared
  q <- layout$q
  list(shared = theta[seq_len(s)], mean = theta[s + seq_len(q)],
       factor = covariance_factor(theta[s + q + seq_len(q)],
                                  theta[s + 2L * q +
                                          seq_len(nrow(layout$pairs))]))
}

# Series i's contribution with its own constants profiled, from the
# payload: x (its vector, own elements where the last round left them),
# random, own and sh (positions), population (population_values()), mode
# and ownHessian (the last round's, to warm-start from), details. With
# own empty the own constants are held where x has them.
population_series <- function(series, payload) {
  x <- payload$x
  population <- payload$population
  x[payload$sh] <- population$shared
  run <- function(x, mode, details = FALSE)
    laplace_series(series, x, payload$random, population$mean,
                   population$factor$L, mode, details)
  r <- run(x, payload$mode)
  evaluations <- r$evaluations
  own <- payload$own
  r$ownDecrement <- 0
  r$ownConverged <- TRUE
  if (length(own) && is.finite(r$value)) {
    r$ownConverged <- FALSE
    # The Hessian of the last round serves while its steps converge fast
    # (a chord method: the Hessian changes little from round to round);
    # otherwise it is taken again here. age: the steps since it was taken
    # (0 at the current point; 1 after one Newton step).
    hessian <- payload$ownHessian
    if (!identical(dim(hessian), rep(length(own), 2L))) hessian <- NULL
    age <- Inf
    last <- Inf
    for (k in 0:own_max_steps) {
      g <- r$gradient[own]
      if (is.null(hessian)) {
        mode <- r$mode
        hessian <- central_columns(function(y) {
          ry <- run(y, mode)
          evaluations <<- evaluations + ry$evaluations
          ry$gradient[own]
        }, x, own)
        hessian <- (hessian + t(hessian)) / 2
        age <- 0L
      }
      n <- newton_step(hessian, g)
      r$ownDecrement <- n$decrement
      if (is.na(n$decrement)) break
      if (n$decrement <= own_tolerance ||
          (age <= 1L && n$decrement <= laplace_rounding &&
             n$decrement > 1e-3 * last)) {
        r$ownConverged <- TRUE
        break
      }
      if (k == own_max_steps) break
      # A chord step that gained too little: the Hessian is taken again.
      if (age > 1L && n$decrement > 0.25 * last) {
        hessian <- NULL
        next
      }
      length <- 1
      accepted <- FALSE
      for (halving in 0:30) {
        candidate <- x
        candidate[own] <- x[own] + length * n$step
        rc <- run(candidate, r$mode)
        evaluations <- evaluations + rc$evaluations
        if (is.finite(rc$value) &&
            (rc$value <= r$value || n$decrement <= 1e-10)) {
          accepted <- TRUE
          break
        }
        length <- length / 2
      }
      if (!accepted) {
        if (age == 0L) break
        hessian <- NULL
        next
      }
      last <- n$decrement
      age <- age + 1L
      x <- candidate
      r <- rc
    }
    r$ownHessian <- hessian
  }
  if (isTRUE(payload$details) && is.finite(r$value)) {
    d <- run(x, r$mode, details = TRUE)
    evaluations <- evaluations + d$evaluations
    r[c("covariance", "curvature", "modeJacobian")] <-
      d[c("covariance", "curvature", "modeJacobian")]
  }
  x[payload$random] <- r$mode
  r$x <- x
  r$evaluations <- evaluations
  r
}

# The gradient of c_i in the outer elements, from its parts: the shared
# elements, the mean, and the covariance parameters through dL.
outer_gradient <- function(r, payload, free) {
  g <- c(r$gradient[payload$sh], r$meanGradient,
         covariance_chain(r$factorGradient, payload$population$factor$dL))
  g[free]
}

# A round's job: the contribution of the series and what the outer step
# needs, slimmed for the trip back from a worker.
job_population <- function(series, payload) {
  r <- population_series(series, payload)
  kept <- c("value", "loglik", "mode", "decrement", "steps", "converged",
            "ownDecrement", "ownConverged", "ownHessian", "evaluations", "x")
  out <- r[intersect(kept, names(r))]
  out$gradient <- if (is.finite(r$value)) outer_gradient(r, payload,
                                                          payload$free)
  if (isTRUE(payload$details))
    out[c("covariance", "curvature", "modeJacobian", "meanGradient",
          "factorGradient", "full")] <-
      list(r$covariance, r$curvature, r$modeJacobian, r$meanGradient,
           r$factorGradient, r$gradient)
  out
}

# The arrow-shaped blocks of series i at the optimum (the form of
# series_blocks()): the gradient and Hessian of c_i over its own
# constants (not profiled) and the free outer elements, the Hessian by
# central differences of the exact gradient. payload as for
# job_population(), with theta (every outer element) and layout.
job_population_blocks <- function(series, payload) {
  own <- payload$own
  free <- which(payload$free)
  m <- length(own)
  # The own constants and the free outer elements as one vector v.
  at <- function(v) {
    p <- payload
    p$x[own] <- v[seq_len(m)]
    theta <- replace(payload$theta, free, v[-seq_len(m)])
    p$own <- integer(0)
    p$population <- population_values(theta, payload$layout)
    r <- population_series(series, p)
    list(value = r$value,
         gradient = c(r$gradient[own], if (is.finite(r$value))
           outer_gradient(r, p, payload$free) else rep(NA, length(free))))
  }
  v <- c(payload$x[own], payload$theta[free])
  centre <- at(v)
  hessian <- central_columns(function(y) at(y)$gradient, v, seq_along(v))
  hessian <- (hessian + t(hessian)) / 2
  o <- seq_len(m)
  s <- m + seq_along(free)
  list(nll = centre$value, gOwn = centre$gradient[o],
       gShared = centre$gradient[s], hOwn = hessian[o, o, drop = FALSE],
       hCross = hessian[o, s, drop = FALSE],
       hShared = hessian[s, s, drop = FALSE])
}

# The contribution at x with some own constants moved to a limit of the
# model, for the check that the data bound them: values, one per own
# element and side (the others held, the population parameters as in
# the payload), as limit_sides() probes a single fit.
job_population_limits <- function(series, payload) {
  out <- matrix(NA_real_, length(payload$own), 2L)
  for (k in seq_along(payload$own)) for (side in 1:2) {
    direction <- c(-1, 1)[side]
    p <- payload
    i <- payload$own[k]
    p$x[i] <- direction * max(profile_limit, direction * payload$x[[i]] + 1)
    p$own <- integer(0)
    out[k, side] <- population_series(series, p)$value
  }
  list(values = out)
}
