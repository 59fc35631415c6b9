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
# central differences of that gradient, difference_hessian()),
# warm-started from the phi of the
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
# own_tolerance, or where it has reached the level of rounding (below
# own_rounding and no longer falling): the envelope gradient is
# exact only at the profiled maximum, and its error is about the square
# root of the decrement.
own_tolerance <- 1e-24
own_rounding <- 1e-12
own_max_steps <- 20L

# A probe of a limit (the contribution at a far point, for the check that
# the data bound a constant) asks whether the objective there is within
# control$limit of the optimum. Where a series' conditional mode is not
# found in this many Newton steps from the last mode, its predicted move
# and the mean, the mode runs off: its likelihood there is far from the
# optimum's (at a limit the data do not bound, the series' problem is
# much as it was, and the last mode a close start). Such a probe counts
# as far above the optimum (probe_value()), without the dozens of steps
# the mode could take.
probe_steps <- 10L

# A probe's modes are taken to half a decrement of this: the value is
# then within about its square root, 1e-6 a series, of its limit, well
# inside control$limit over a thousand series.
probe_tolerance <- 1e-12

# The value of a probe from its contributions: their sum, or Inf where
# a mode was not found.
probe_value <- function(values, converged)
  if (all(converged)) sum(values) else Inf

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

# What the series of a round need of population_values(): the shared
# values, the mean, and L with its derivatives (the payload's
# 'population').
population_payload <- function(values)
  list(shared = values$shared, mean = values$mean,
       factor = list(L = values$factor$L, dL = values$factor$dL))

# Series i's contribution with its own constants profiled, from the
# payload: x (its vector, own elements where the last round left them),
# random, own and sh (positions), population (population_values()), mode,
# from (the last round's predictor of the mode, or NULL) and ownHessian
# (the last round's, to warm-start from), details, and gradient (FALSE for
# the value alone, own constants held: a probe). With own empty the own
# constants are held where x has them.
population_series <- function(series, payload) {
  x <- payload$x
  population <- payload$population
  x[payload$sh] <- population$shared
  slope <- !isFALSE(payload$gradient)
  own <- payload$own
  details <- isTRUE(payload$details)
  run <- function(x, mode, from, details = FALSE)
    laplace_series(series, x, payload$random, population$mean,
                   population$factor$L, mode, details, slope, from,
                   if (slope) 50L else probe_steps,
                   if (slope) 1e-24 else probe_tolerance)
  r <- run(x, payload$mode, payload$from, details && !length(own))
  evaluations <- r$evaluations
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
        from <- r$predictor
        hessian <- difference_hessian(function(points)
          vapply(points, function(y) {
            ry <- run(y, mode, from)
            evaluations <<- evaluations + ry$evaluations
            ry$gradient[own]
          }, numeric(length(own))), x, own, hessian_step)
        age <- 0L
      }
      n <- newton_step(hessian, g)
      r$ownDecrement <- n$decrement
      if (is.na(n$decrement)) break
      if (n$decrement <= own_tolerance ||
          (age <= 1L && n$decrement <= own_rounding &&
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
        rc <- run(candidate, r$mode, r$predictor)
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
    if (details && is.finite(r$value)) {
      d <- run(x, r$mode, r$predictor, details = TRUE)
      evaluations <- evaluations + d$evaluations
      r[c("covariance", "curvature", "modeJacobian")] <-
        d[c("covariance", "curvature", "modeJacobian")]
    }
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
            "ownDecrement", "ownConverged", "ownHessian", "evaluations", "x",
            "predictor")
  out <- r[intersect(kept, names(r))]
  out$gradient <- if (is.finite(r$value) && !isFALSE(payload$gradient))
    outer_gradient(r, payload, payload$free)
  if (isTRUE(payload$details))
    out[c("covariance", "curvature", "modeJacobian", "meanGradient",
          "factorGradient", "full")] <-
      list(r$covariance, r$curvature, r$modeJacobian, r$meanGradient,
           r$factorGradient, r$gradient)
  out
}

# A round of probes: series i's contribution at each of the population
# parameters in payload$populations (population_payload() of each), its
# own constants held where payload$x has them, the value alone (a probe:
# probe_steps Newton steps at the most), each from the last mode (moved
# by payload$shifts[[k]] where given) and the mode the last predictor
# gives; with the modes found.
job_population_probes <- function(series, payload) {
  m <- length(payload$populations)
  values <- numeric(m)
  converged <- logical(m)
  modes <- vector("list", m)
  evaluations <- 0
  p <- payload
  p$own <- integer(0)
  p$gradient <- FALSE
  for (k in seq_len(m)) {
    p$population <- payload$populations[[k]]
    if (!is.null(payload$shifts)) p$mode <- payload$mode + payload$shifts[[k]]
    r <- population_series(series, p)
    values[k] <- r$value
    converged[k] <- r$converged
    modes[[k]] <- r$mode
    evaluations <- evaluations + r$evaluations
  }
  list(values = values, converged = converged, modes = modes,
       evaluations = evaluations)
}

# Series i's part of the gradient of the objective at each of the
# population parameters in payload$populations (population_payload() of
# each; the first the point the others are differences from), own
# constants profiled: a matrix, one column each (the estimated parameters,
# payload$free), NA where the contribution is undefined. Every point
# starts from the first one's mode, predictor and own constants.
job_population_curvature <- function(series, payload) {
  populations <- payload$populations
  free <- sum(payload$free)
  gradients <- matrix(NA_real_, free, length(populations))
  evaluations <- 0
  p <- payload
  for (k in seq_along(populations)) {
    p$population <- populations[[k]]
    r <- population_series(series, p)
    evaluations <- evaluations + r$evaluations
    if (is.finite(r$value))
      gradients[, k] <- outer_gradient(r, p, payload$free)
    if (k == 1L) {
      if (!is.finite(r$value)) break
      p$x <- r$x
      p$mode <- NULL
      p$from <- r$predictor
      p$ownHessian <- r$ownHessian
    }
  }
  list(gradients = gradients, evaluations = evaluations)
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
  hessian <- difference_hessian(function(points)
    vapply(points, function(y) at(y)$gradient, numeric(length(v))),
    v, seq_along(v), hessian_step)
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
    p$x <- far_point(payload$x, payload$own[k], direction)
    p$own <- integer(0)
    r <- population_series(series, p)
    out[k, side] <- probe_value(r$value, r$converged)
  }
  list(values = out)
}
