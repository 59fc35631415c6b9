# The one minimiser of the fits: nlminb on the negative log-likelihood with
# its exact gradient, then Newton steps on its exact Hessian (a population
# fit's outer problem: its Hessian from differences of the exact gradient)
# until the Newton decrement is negligible. The fit, its further
# starts, each profile point and a refit after a profile found a better
# point all go through minimise().
#
# nlminb alone stops on a relative change of the objective, so where the
# log-likelihood is large (many observations, or observed values in large
# units) it stops with gradients of 1e-4 to 1e-3. A Newton step from there
# costs one evaluation and brings the decrement g' H^-1 g / 2, the expected
# gain of the log-likelihood, to rounding level.

# The Newton step and decrement of gradient g on Hessian h: over the
# eigen-directions of h whose curvature is positive and not negligible
# next to the largest (a direction with none cannot be stepped along).
# decrement is g' h^-1 g / 2 over those directions, in log-likelihood
# units; NA when h is not finite.
newton_step <- function(h, g) {
  if (!length(g)) return(list(step = numeric(0), decrement = 0))
  if (!all(is.finite(h)) || anyNA(g))
    return(list(step = rep(NA_real_, length(g)), decrement = NA_real_))
  e <- eigen(h, symmetric = TRUE)
  keep <- e$values > max(0, e$values[1]) * newton_flat
  if (!any(keep)) return(list(step = numeric(length(g)), decrement = 0))
  v <- e$vectors[, keep, drop = FALSE]
  a <- drop(crossprod(v, g)) / e$values[keep]
  list(step = -drop(v %*% a), decrement = sum(a * a * e$values[keep]) / 2)
}

# Curvature below this fraction of the largest is taken as none.
newton_flat <- 1e-12

# A decrement this small is rounding: no step is taken for it.
newton_rounding <- 1e-14

# nlminb from theta (with fns$stepHessian for its steps where fns has one),
# then the Newton polish on fns$hessian(theta, move). box, when given, is a list of
# lower and upper bounds on theta (fit_box(): where the model's values are
# more than rounding); hold, when given, is a
# function of the point and value nlminb ended at that returns the
# elements to hold out of the polish (constants at a limit of the model,
# where the decrement in their direction never vanishes); hessian = TRUE
# returns the Hessian over every element at the final point.
#
# The polish takes Newton steps, each halved until the objective does not
# increase, until the decrement is at most control$decrement (after at
# least one step) or after control$newton steps. The Hessian is taken once where nlminb stopped and
# again at the end only when the polish moved far enough that it may have
# changed (a starting decrement above 1e-4).
minimise <- function(fns, theta, control, hold = NULL, hessian = FALSE,
                     box = NULL) {
  start <- fns$count()
  if (is.null(box))
    box <- list(lower = rep(-Inf, length(theta)), upper = rep(Inf, length(theta)))
  run <- nlminb_in_box(fns, theta, control, box, control$iter.max)
  theta <- run$par
  value <- fns$evaluate(theta)$value
  held <- if (is.null(hold) || !is.finite(value)) rep(FALSE, length(theta))
          else hold(theta, value)
  move <- !held
  polish <- list(steps = 0L, halvings = 0L, decrement = NA_real_,
                 startDecrement = NA_real_, stop = "undefined")
  h <- full <- NULL
  if (is.finite(value)) {
    if (hessian) {
      full <- fns$hessian(theta)
      h <- full[move, move, drop = FALSE]
    } else h <- fns$hessian(theta, move)
    polish$stop <- "negligible"
    for (k in 0:control$newton) {
      g <- fns$evaluate(theta)$gradient[move]
      n <- newton_step(h, g)
      if (k == 0L) polish$startDecrement <- n$decrement
      polish$decrement <- n$decrement
      if (is.na(n$decrement)) {
        polish$stop <- "not finite"
        break
      }
      # One step is taken even from a negligible decrement above rounding
      # level: it costs one evaluation and leaves the gradient at rounding
      # level too.
      if (n$decrement <= control$decrement &&
          (k > 0L || n$decrement <= newton_rounding)) break
      if (k == control$newton) {
        polish$stop <- "steps"
        break
      }
      length <- 1
      accepted <- FALSE
      for (halving in 0:30) {
        candidate <- theta
        candidate[move] <- pmin(pmax(theta[move] + length * n$step,
                                     box$lower[move]), box$upper[move])
        e <- fns$evaluate(candidate)
        if (e$value <= value) {
          accepted <- TRUE
          break
        }
        length <- length / 2
        polish$halvings <- polish$halvings + 1L
      }
      if (!accepted) {
        if (n$decrement > control$decrement) polish$stop <- "no improvement"
        break
      }
      theta <- candidate
      value <- e$value
      polish$steps <- polish$steps + 1L
    }
    if (hessian && isTRUE(polish$startDecrement > 1e-4)) {
      full <- fns$hessian(theta)
      polish$decrement <- newton_step(
        full[move, move, drop = FALSE],
        fns$evaluate(theta)$gradient[move])$decrement
    }
  }
  names(theta) <- names(run$par)
  list(par = theta, objective = value,
       convergence = as.integer(run$convergence), message = run$message,
       iterations = run$iterations,
       evaluations = c("function" = fns$count() - start,
                       nlminb = as.integer(run$evaluations[[1]]),
                       gradient = as.integer(run$evaluations[[2]])),
       gradient = fns$evaluate(theta)$gradient, held = held,
       hessian = full, polish = polish)
}

# nlminb from theta for at most iterations. Where it ends outside the box
# (fit_box()), it goes on in the box from the nearest point of it: a fit
# inside the box takes the unbounded path, which is the shorter one, and
# one that runs to a limit of the model ends at the edge of the box, not
# where the model's values are rounding. The counts of evaluations are
# those of both runs. fns$stepHessian, where fns has one, is the matrix
# nlminb steps on in place of its secant updates (population fits: the sum
# of the series' gradient outer products).
nlminb_in_box <- function(fns, theta, control, box, iterations) {
  settings <- list(eval.max = control$eval.max, iter.max = iterations)
  run <- stats::nlminb(theta, fns$value, fns$gradient, fns$stepHessian,
                       control = settings)
  outside <- run$par < box$lower | run$par > box$upper
  if (!any(outside)) return(run)
  again <- stats::nlminb(pmin(pmax(run$par, box$lower), box$upper),
                         fns$value, fns$gradient, fns$stepHessian,
                         control = settings,
                         lower = box$lower, upper = box$upper)
  again$iterations <- run$iterations + again$iterations
  again$evaluations <- run$evaluations + again$evaluations
  again
}
