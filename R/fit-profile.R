# Likelihood profiles of a fit, and the profile intervals of confint().
#
# A constant is profiled on the unbounded scale: it is held at points that
# step out from the optimum in both directions, the others are refitted at
# each point (nlminb, started from the neighbouring point's optimum, which
# is close), and the signed root of the likelihood-ratio statistic,
#   z = sign(x - xhat) * sqrt(2 * (nll(x) - nll(xhat))),
# is recorded. z is nearly linear in x where the Wald approximation holds,
# which is why the steps are set in units of z.
#
# A side of a profile is open when z does not reach the cutoff within the
# search: the data do not bound the constant on that side at that level,
# and the endpoint is NA, never the place the search gave up.

# How far out on the unbounded scale a profile goes: beyond |x| = 20 a rate
# is below 2e-9 or above 5e8, a fraction within 1e-8 of 0 or 1, and a
# constant that far out is not bounded by the data.
profile_limit <- 20

# Step control, in units of |z|: each step aims at this growth of |z|, a
# step that grows |z| by more than profile_jump is taken again at half the
# size, and no step is longer than profile_longest unbounded units.
profile_growth <- 0.5
profile_jump <- 1.5
profile_longest <- 4

# The step when the fit has no standard errors.
profile_default_step <- 0.25

# How often a profile may find a better optimum and start again before it
# gives up on the fit.
profile_restarts <- 10L

profile.trudavex_fit <- function(fitted, which = NULL, level = 0.99,
                                 maxSteps = 30L, ...) {
  if (...length()) {
    extra <- names(list(...))
    if (is.null(extra)) extra <- character(...length())
    fail("profile() of a fit takes no other arguments; unknown: %s",
         quoted(ifelse(nzchar(extra), extra, "(unnamed)")))
  }
  which <- profile_which(fitted, which)
  level <- level_arg(level)
  maxSteps <- check_count(maxSteps, "maxSteps", 1L)
  profile_fit(fitted, which, level, maxSteps)
}

profile_which <- function(fitted, which) {
  if (!is.null(which) && !length(which))
    fail("'which' must name at least one constant (NULL for all)")
  which <- free_parm(fitted, which, "which")
  if (anyDuplicated(which))
    fail("'which' names '%s' more than once", which[anyDuplicated(which)])
  which
}

# The profiles of the constants parm (natural names of free constants),
# each as far as the level needs. When a profile point beats the fit's
# optimum, the fit is refitted from that point and every profile starts
# again about the new optimum.
profile_fit <- function(object, parm, level, maxSteps) {
  cutoff <- sqrt(stats::qchisq(level, 1))
  optimum <- list(x = object$coefficients, nll = -object$loglik)
  natural <- natural_names_of(names(object$coefficients))
  steps <- profile_steps(object)
  restarts <- NULL
  k <- 1L
  profiles <- vector("list", length(parm))
  while (k <= length(parm)) {
    j <- match(parm[k], natural)
    walked <- profile_parameter(object, optimum, j, steps[[parm[k]]], cutoff,
                                maxSteps)
    if (!is.null(walked$better)) {
      moved <- refit_from(object, walked$better$x)
      restarts <- rbind(restarts, data.frame(
        parameter = parm[k], unbounded = walked$better$x[[j]],
        pointLoglik = -walked$better$nll, oldLoglik = -optimum$nll,
        newLoglik = -moved$nll))
      warn(paste0("the fit was not at the optimum: profiling '%s' found a ",
                  "log-likelihood of %s, above the fit's %s; refitted from ",
                  "there, the optimum moved to log-likelihood %s, and the ",
                  "profiles are about that optimum"),
           parm[k], format(-walked$better$nll, digits = 10),
           format(-optimum$nll, digits = 10), format(-moved$nll, digits = 10))
      if (nrow(restarts) > profile_restarts)
        fail(paste0("the optimum moved %d times while profiling: the fit is ",
                    "far from its optimum; refit it (more 'starts', another ",
                    "'start') before profiling"), nrow(restarts))
      optimum <- moved
      k <- 1L
      next
    }
    profiles[[k]] <- walked
    k <- k + 1L
  }
  names(profiles) <- parm
  sides <- do.call(rbind, lapply(parm, function(p) profiles[[p]]$sides))
  rownames(sides) <- NULL
  structure(lapply(profiles, function(p) p$table),
            class = c("profile.trudavex_fit", "profile"),
            level = level, cutoff = cutoff, sides = sides,
            optimum = optimum$x, loglik = -optimum$nll,
            restarts = restarts)
}

# The first step of each free constant: a fraction of its Wald standard
# error on the unbounded scale, which moves z by about profile_growth.
profile_steps <- function(object) {
  natural <- free_coefficients(object)$natural
  se <- if (is.null(object$vcov)) rep(NA_real_, length(natural))
        else sqrt(diag(object$vcov))
  step <- ifelse(is.finite(se) & se > 0, profile_growth * se,
                 profile_default_step)
  stats::setNames(as.list(step), natural)
}

# Both sides of the profile of element j of the coefficient vector. The
# result has the table of points (ordered by the unbounded value) and the
# status of each side, or better, a point below the optimum.
profile_parameter <- function(object, optimum, j, step, cutoff, maxSteps) {
  others <- object$free
  others[j] <- FALSE
  tolerance <- 1e-6 * max(1, abs(optimum$nll))
  second <- second_start(object, optimum)
  walks <- list()
  for (direction in c(-1, 1)) {
    walk <- walk_side(object$series, optimum, j, others, direction, step,
                      cutoff, maxSteps, tolerance, second)
    if (!is.null(walk$better)) return(walk)
    walks[[length(walks) + 1L]] <- walk
  }
  centre <- list(list(x = optimum$x, nll = optimum$nll, z = 0,
                      convergence = 0L))
  points <- c(rev(walks[[1]]$points), centre, walks[[2]]$points)
  name <- natural_names_of(names(optimum$x)[j])
  list(table = profile_table(points, j, object$free, name),
       sides = side_table(name, walks, cutoff))
}

# One side of a profile: steps out from the optimum until |z| passes the
# cutoff, or the search ends (the step budget, the limit of the unbounded
# scale, a model that becomes undefined).
walk_side <- function(series, optimum, j, others, direction, step, cutoff,
                      maxSteps, tolerance, second) {
  current <- list(x = optimum$x, nll = optimum$nll, z = 0)
  points <- list()
  smallest <- step / 64
  reason <- "steps"
  for (attempt in seq_len(maxSteps)) {
    value <- current$x[[j]] + direction * step
    if (direction * value > profile_limit) {
      reason <- "limit"
      break
    }
    point <- profile_point(series, current$x, j, others, value)
    if (!is.null(second)) {
      other <- profile_point(series, second, j, others, value)
      if (other$nll < point$nll) point <- other
    }
    if (!is.finite(point$nll)) {
      # Nearer the last point the model may still be defined.
      if (step > smallest) {
        step <- step / 4
        next
      }
      reason <- "undefined"
      break
    }
    if (point$nll < optimum$nll - tolerance) return(list(better = point))
    point$z <- direction * sqrt(2 * max(0, point$nll - optimum$nll))
    growth <- abs(point$z) - abs(current$z)
    if (growth > profile_jump && step > smallest) {
      step <- step / 2
      next
    }
    points[[length(points) + 1L]] <- point
    current <- point
    if (abs(point$z) >= cutoff) {
      reason <- "reached"
      break
    }
    step <- min(profile_longest,
                step * min(2, max(0.5, profile_growth / max(growth, 1e-8))))
  }
  if (reason != "reached" && reason != "undefined" && is_flat(points))
    reason <- "flat"
  list(points = points, reason = reason)
}

# A side that ends with its last two steps adding less than 0.01 to the
# likelihood-ratio statistic has gone flat: further out would not help.
is_flat <- function(points) {
  n <- length(points)
  if (n < 3L) return(FALSE)
  lr <- vapply(points[(n - 2L):n], function(p) p$z^2, numeric(1))
  lr[3] - lr[1] < 0.01
}

# Where the likelihood has more than one basin, the neighbouring point's
# optimum leads along one of them only: a fit whose constants ran off
# (where the likelihood is flat in them, so a refit never brings them back)
# or an optimum that moved away from the fit. There each point is refitted
# a second time, from the fit's optimum with the constants that ran off put
# back at their start, and the better refit is kept. NULL where one basin
# is all there is reason to expect.
second_start <- function(object, optimum) {
  x <- object$coefficients
  ranOff <- object$free & abs(x) > object$checks$thresholds$runOff
  x[ranOff] <- object$start[ranOff]
  if (!any(ranOff) && identical(optimum$x, object$coefficients)) return(NULL)
  x
}

# The fit with element j held at value, the others refitted from their
# values in x (the neighbouring point's optimum). nll is +Inf where the
# model is undefined at the start or at the end.
profile_point <- function(series, x, j, others, value) {
  x[j] <- value
  nll <- negloglik_function(series, x, others)
  start <- x[others]
  if (!length(start))
    return(list(x = x, nll = undefined_as_inf(nll(start)), convergence = 0L))
  if (!is.finite(nll(start))) return(list(x = x, nll = Inf, convergence = 1L))
  run <- stats::nlminb(start, nll,
                       control = fit_control(list())[c("eval.max",
                                                       "iter.max")])
  x[others] <- run$par
  list(x = x, nll = undefined_as_inf(run$objective),
       convergence = as.integer(run$convergence))
}

undefined_as_inf <- function(value) if (is.finite(value)) value else Inf

# A full refit (every free element) from x, for when a profile point beats
# the optimum.
refit_from <- function(object, x) {
  nll <- negloglik_function(object$series, x, object$free)
  run <- stats::nlminb(x[object$free], nll,
                       control = fit_control(list())[c("eval.max",
                                                       "iter.max")])
  x[object$free] <- run$par
  list(x = x, nll = run$objective)
}

# The points of one profile as a data frame: the profiled value on both
# scales, z, the log-likelihood, nlminb's code, and every free element
# (unbounded) at that point.
profile_table <- function(points, j, free, name) {
  unbounded <- vapply(points, function(p) p$x[[j]], numeric(1))
  coefficients <- do.call(rbind, lapply(points, function(p) p$x[free]))
  table <- data.frame(
    unbounded = unbounded,
    natural = unname(to_natural(unbounded, rep(name, length(unbounded)))),
    z = vapply(points, function(p) p$z, numeric(1)),
    loglik = -vapply(points, function(p) p$nll, numeric(1)),
    convergence = vapply(points, function(p) as.integer(p$convergence),
                         integer(1)))
  table$coefficients <- coefficients
  table
}

# Each side's status in natural terms: the lower side of a fraction is the
# upper side on the unbounded scale, since f = exp(-exp(x)) decreases in x.
side_table <- function(name, walks, cutoff) {
  reasons <- vapply(walks, function(w) w$reason, "")
  ends <- vapply(walks, function(w) {
    n <- length(w$points)
    if (n) abs(w$points[[n]]$z) else 0
  }, numeric(1))
  natural_side <- if (is_fraction_name(name)) c("upper", "lower")
                  else c("lower", "upper")
  data.frame(parameter = name, side = natural_side,
             direction = c("down", "up"), open = reasons != "reached",
             reason = reasons, reachedZ = ends)
}

# Unbounded endpoints of profile intervals, one row per parm, for confint():
# where |z| crosses the cutoff of level, NA (with a warning) on an open
# side.
profile_bounds <- function(object, parm, level) {
  prof <- profile_fit(object, parm, level, 30L)
  bounds <- t(vapply(parm, function(p) profile_crossings(prof, p),
                     numeric(2)))
  dimnames(bounds) <- NULL
  bounds
}

# The two crossings of one profile, down side first.
profile_crossings <- function(prof, name) {
  table <- prof[[name]]
  sides <- attr(prof, "sides")
  sides <- sides[sides$parameter == name, ]
  cutoff <- attr(prof, "cutoff")
  centre <- match(profile_estimate(prof, name), table$unbounded)
  vapply(1:2, function(k) {
    side <- sides[k, ]
    if (side$open) {
      warn(paste0("the profile of '%s' does not reach the %s%% cutoff on ",
                  "its %s side (%s): that end of its interval is NA"),
           name, format(100 * attr(prof, "level"), digits = 4), side$side,
           open_reason(side$reason))
      return(NA_real_)
    }
    rows <- if (k == 1L) centre:1 else centre:nrow(table)
    crossing(abs(table$z[rows]), table$unbounded[rows], cutoff)
  }, numeric(1))
}

# The unbounded value of a constant at the optimum the profile is about.
profile_estimate <- function(prof, name) {
  optimum <- attr(prof, "optimum")
  optimum[[match(name, natural_names_of(names(optimum)))]]
}

open_reason <- function(reason)
  switch(reason,
         limit = sprintf("it stays below the cutoff out to |x| = %g on the unbounded scale",
                         profile_limit),
         steps = "not within the steps of the search",
         flat = "the likelihood goes flat",
         undefined = "the model becomes undefined before it")

# Where a side's |z| (from 0 at the optimum outwards) reaches the cutoff:
# a monotone spline of the unbounded value in |z| when |z| grows all the
# way, else the straight line between the last two points.
crossing <- function(a, x, cutoff) {
  n <- length(a)
  if (n >= 3L && all(diff(a) > 0))
    return(stats::splinefun(a, x, method = "monoH.FC")(cutoff))
  x[n - 1L] + (x[n] - x[n - 1L]) * (cutoff - a[n - 1L]) / (a[n] - a[n - 1L])
}

plot.profile.trudavex_fit <- function(x, which = NULL,
                                      statistic = c("z", "lr"),
                                      levels = attr(x, "level"), ...) {
  if (is.null(which)) which <- names(x)
  else if (is.numeric(which)) {
    which <- names(x)[check_positions(if (length(which)) which else NA,
                                      "which", length(x),
                                      "the profiled constants")]
  } else if (!is.character(which) || !length(which) ||
             !all(which %in% names(x)))
    fail("'which' must name profiled constants (%s)", quoted(names(x)))
  statistic <- one_of(statistic, "statistic", c("z", "lr"))
  if (!is.numeric(levels) || !length(levels) || anyNA(levels) ||
      any(levels <= 0 | levels >= 1))
    fail("'levels' must be numbers strictly between 0 and 1")
  # More columns than rows: the panels suit a landscape device.
  old <- graphics::par(mfrow = rev(grDevices::n2mfrow(length(which))))
  on.exit(graphics::par(old))
  sides <- attr(x, "sides")
  for (name in which) {
    table <- x[[name]]
    y <- if (statistic == "z") table$z else table$z^2
    cut <- if (statistic == "z") c(-1, 1) * sqrt(stats::qchisq(levels, 1))
           else stats::qchisq(levels, 1)
    positive <- !is_fraction_name(name) && all(table$natural > 0)
    graphics::plot(table$natural, y, type = "b", pch = 20,
                   log = if (positive) "x" else "", xlab = name,
                   ylab = if (statistic == "z") "signed root z"
                          else "likelihood-ratio statistic",
                   ylim = range(y, cut), ...)
    graphics::abline(h = cut, lty = 2, col = "grey50")
    graphics::abline(v = to_natural(profile_estimate(x, name), name),
                     lty = 3, col = "grey50")
    open <- sides[sides$parameter == name & sides$open, ]
    for (k in seq_len(nrow(open)))
      graphics::mtext(paste("open:", open$reason[k]), side = 3, line = 0.2,
                      adj = if (open$side[k] == "lower") 0 else 1,
                      cex = 0.8, col = "red")
  }
  invisible(x)
}
