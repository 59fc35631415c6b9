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
# search. When it stays within the cutoff out to the model's limit (the far
# point |x| = profile_limit, or a profile that has gone exactly flat because
# the model's values no longer change), the data do not bound the constant
# on that side: the interval is one-sided, reaching the limit (0, Inf, or 1
# for a fraction). Otherwise (the steps ran out, the model became
# undefined) the endpoint is NA, never the place the search gave up.
#
# The constants are profiled independently of one another, so they can be
# profiled in parallel (fit_engine()); the results do not depend on how.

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
                                 maxSteps = 30L, cl = NULL, ...) {
  if (...length()) {
    extra <- names(list(...))
    if (is.null(extra)) extra <- character(...length())
    fail("profile() of a fit takes no other arguments; unknown: %s",
         quoted(ifelse(nzchar(extra), extra, "(unnamed)")))
  }
  which <- profile_which(fitted, which)
  level <- level_arg(level)
  maxSteps <- check_count(maxSteps, "maxSteps", 1L)
  engine <- fit_engine(cl)
  profile_fit(fitted, which, level, maxSteps, engine)
}

# The fit's settings; a fit saved before they were kept has the defaults.
fit_settings <- function(object)
  if (is.null(object$control)) fit_control(list()) else object$control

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
# optimum, the fit is refitted from the best such point of the first
# constant that found one, and every profile starts again about the new
# optimum.
profile_fit <- function(object, parm, level, maxSteps,
                        engine = fit_engine(NULL)) {
  cutoff <- sqrt(stats::qchisq(level, 1))
  control <- fit_settings(object)
  optimum <- list(x = object$coefficients, nll = -object$loglik)
  natural <- natural_names_of(names(object$coefficients))
  steps <- profile_steps(object)
  restarts <- NULL
  repeat {
    # A round of progress per round of profiles: one tick per constant.
    tick <- profile_progress(length(parm))
    second <- second_start(object, optimum)
    tasks <- lapply(parm, function(p)
      list(name = p, series = object$series, free = object$free,
           optimum = optimum,
           j = match(p, natural), step = steps[[p]], cutoff = cutoff,
           maxSteps = maxSteps, second = second, control = control))
    profiles <- run_tasks(tasks, profile_task, engine, tick)
    better <- which(vapply(profiles, function(p) !is.null(p$better),
                           logical(1)))
    if (!length(better)) break
    k <- better[1]
    point <- profiles[[k]]$better
    moved <- refit_from(object, point$x, control)
    restarts <- rbind(restarts, data.frame(
      parameter = parm[k], unbounded = point$x[[match(parm[k], natural)]],
      pointLoglik = -point$nll, oldLoglik = -optimum$nll,
      newLoglik = -moved$nll))
    warn(paste0("the fit was not at the optimum: profiling '%s' found a ",
                "log-likelihood of %s, above the fit's %s; refitted from ",
                "there, the optimum moved to log-likelihood %s, and the ",
                "profiles are about that optimum"),
         parm[k], format(-point$nll, digits = 10),
         format(-optimum$nll, digits = 10), format(-moved$nll, digits = 10))
    if (nrow(restarts) > profile_restarts)
      fail(paste0("the optimum moved %d times while profiling: the fit is ",
                  "far from its optimum; refit it (more 'starts', another ",
                  "'start') before profiling"), nrow(restarts))
    optimum <- moved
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

# One profiled constant, in whichever process runs it.
profile_task <- function(task)
  profile_parameter(task$series, task$free, task$optimum, task$j, task$step,
                    task$cutoff, task$maxSteps, task$second, task$control)

# Runs FUN over the tasks on the engine (R/engine.R), results in the
# order of the tasks; tick() once per finished task. A profile whose
# worker was lost is run again, once, on the others; a profile that
# failed, or was lost again, ends the call with its constant named.
run_tasks <- function(tasks, FUN, engine, tick = function() NULL) {
  labels <- sprintf("the profile of '%s'", vapply(tasks, `[[`, "", "name"))
  each <- function(k) for (i in seq_len(k)) tick()
  out <- engine_run(engine, FUN, tasks, each, labels)
  lost <- which(vapply(out, function(r) isTRUE(r$lost), TRUE))
  if (length(lost))
    out[lost] <- engine_run(engine, FUN, tasks[lost], each, labels[lost])
  lapply(seq_along(out), function(k) {
    if (!isTRUE(out[[k]]$ok))
      fail("profiling '%s' failed: %s", tasks[[k]]$name, out[[k]]$error)
    out[[k]]$value
  })
}

# A progress tick per profiled constant through progressr, when it is
# installed; it shows only where the user has set handlers.
profile_progress <- function(n) {
  if (!requireNamespace("progressr", quietly = TRUE)) return(function() NULL)
  p <- progressr::progressor(steps = n)
  function() p()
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
profile_parameter <- function(series, free, optimum, j, step, cutoff,
                              maxSteps, second, control) {
  others <- free
  others[j] <- FALSE
  tolerance <- 1e-6 * max(1, abs(optimum$nll))
  walks <- list()
  for (direction in c(-1, 1)) {
    walk <- walk_side(series, optimum, j, others, direction, step,
                      cutoff, maxSteps, tolerance, second, control)
    if (!is.null(walk$better)) return(walk)
    walks[[length(walks) + 1L]] <- walk
  }
  centre <- list(list(x = optimum$x, nll = optimum$nll, z = 0,
                      convergence = 0L))
  points <- c(rev(walks[[1]]$points), centre, walks[[2]]$points)
  name <- natural_names_of(names(optimum$x)[j])
  list(table = profile_table(points, j, free, name),
       sides = side_table(name, walks, cutoff))
}

# One side of a profile: steps out from the optimum until |z| passes the
# cutoff, or the search ends (the step budget, the limit of the unbounded
# scale, a model that becomes undefined).
walk_side <- function(series, optimum, j, others, direction, step, cutoff,
                      maxSteps, tolerance, second, control) {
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
    point <- profile_point(series, current$x, j, others, value, control)
    if (!is.null(second)) {
      other <- profile_point(series, second, j, others, value, control)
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
    if (is_flat(points, optimum, j)) {
      reason <- "flat"
      break
    }
    step <- min(profile_longest,
                step * min(2, max(0.5, profile_growth / max(growth, 1e-8))))
  }
  list(points = points, reason = reason)
}

# A side has reached the model's limit when its profile has gone exactly
# flat: over its last two points, at least one unbounded unit apart, the
# profile log-likelihood changes by no more than rounding (1e-12 of its
# size), because the model's values no longer change as the constant moves
# on. It is then the same out to the limit.
is_flat <- function(points, optimum, j) {
  n <- length(points)
  if (n < 2L) return(FALSE)
  a <- points[[n - 1L]]
  b <- points[[n]]
  abs(b$x[[j]] - a$x[[j]]) >= 1 &&
    abs(b$nll - a$nll) <= 1e-12 * max(1, abs(optimum$nll))
}

# Where the likelihood has more than one basin, the neighbouring point's
# optimum leads along one of them only: a fit with constants at a limit of
# the model (where the likelihood is flat in them, so a refit never brings
# them back) or an optimum that moved away from the fit. There each point
# is refitted a second time, from the fit's optimum with the constants at
# a limit put back at their start, and the better refit is kept. NULL
# where one basin is all there is reason to expect.
second_start <- function(object, optimum) {
  x <- object$coefficients
  held <- object$free & names(x) %in% object$checks$atLimit
  x[held] <- object$start[held]
  if (!any(held) && identical(optimum$x, object$coefficients)) return(NULL)
  x
}

# The fit with element j held at value, the others refitted from their
# values in x (the neighbouring point's optimum) by minimise(). nll is
# +Inf where the model is undefined at the start or at the end.
profile_point <- function(series, x, j, others, value, control) {
  x[j] <- value
  fns <- objective_functions(series, x, others)
  start <- x[others]
  if (!length(start))
    return(list(x = x, nll = undefined_as_inf(fns$value(start)),
                convergence = 0L))
  if (!is.finite(fns$value(start)))
    return(list(x = x, nll = Inf, convergence = 1L))
  run <- minimise(fns, start, control)
  x[others] <- run$par
  list(x = x, nll = undefined_as_inf(run$objective),
       convergence = run$convergence)
}

undefined_as_inf <- function(value) if (is.finite(value)) value else Inf

# A full refit (every free element) from x, for when a profile point beats
# the optimum.
refit_from <- function(object, x, control) {
  fns <- objective_functions(object$series, x, object$free)
  run <- minimise(fns, x[object$free], control)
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
# A side that stays within the cutoff out to the model's limit is
# one-sided, with what that limit means.
side_table <- function(name, walks, cutoff) {
  reasons <- vapply(walks, function(w) w$reason, "")
  ends <- vapply(walks, function(w) {
    n <- length(w$points)
    if (n) abs(w$points[[n]]$z) else 0
  }, numeric(1))
  side <- natural_side(rep(name, 2L), c("down", "up"))
  oneSided <- reasons %in% c("limit", "flat")
  data.frame(parameter = name, side = side,
             direction = c("down", "up"), open = reasons != "reached",
             reason = reasons, reachedZ = ends, oneSided = oneSided,
             meaning = ifelse(oneSided, limit_meaning(rep(name, 2L), side),
                              NA_character_))
}

# Unbounded endpoints of profile intervals, one row per parm, for confint():
# one profile of all of them.
profile_bounds <- function(object, parm, level, engine) {
  prof <- profile_fit(object, parm, level, 30L, engine)
  profile_interval(prof, parm, level)
}

# The intervals of parm at level from a profile, on the unbounded scale,
# one row per parm: where |z| crosses the cutoff; -Inf or Inf on a side
# that stays within it out to the model's limit (with what the limit means
# in the attribute "limits"); NA, with a warning, on a side whose search
# ended before either.
profile_interval <- function(prof, parm, level) {
  cutoff <- sqrt(stats::qchisq(level, 1))
  limits <- character(0)
  bounds <- t(vapply(parm, function(name) {
    table <- prof[[name]]
    sides <- attr(prof, "sides")
    sides <- sides[sides$parameter == name, ]
    centre <- match(profile_estimate(prof, name), table$unbounded)
    vapply(1:2, function(k) {
      side <- sides[k, ]
      rows <- if (k == 1L) centre:1 else centre:nrow(table)
      a <- abs(table$z[rows])
      if (length(a) > 1L && max(a) >= cutoff) {
        last <- which(a >= cutoff)[1]
        return(crossing(a[1:last], table$unbounded[rows][1:last], cutoff))
      }
      if (side$oneSided) {
        limits <<- c(limits, side$meaning)
        return(c(-Inf, Inf)[k])
      }
      warn(paste0("the profile of '%s' does not reach the %s%% cutoff on ",
                  "its %s side (%s): that end of its interval is NA"),
           name, format(100 * level, digits = 4), side$side,
           if (side$reason == "reached")
             "the profile was computed for a lower level"
           else open_reason(side$reason))
      NA_real_
    }, numeric(1))
  }, numeric(2)))
  dimnames(bounds) <- NULL
  attr(bounds, "limits") <- unique(limits)
  bounds
}

# Intervals from a profile: confint(profile(fit)).
confint.profile.trudavex_fit <- function(object, parm = names(object),
                                         level = attr(object, "level"),
                                         scale = c("natural", "unbounded"),
                                         ...) {
  no_dots(...)
  scale <- scale_arg(scale)
  level <- level_arg(level)
  if (is.numeric(parm)) {
    if (!length(parm) || anyNA(parm) ||
        any(parm < 1 | parm > length(object) | parm != round(parm)))
      fail("'parm' must be positions 1 to %d of the profiled constants",
           length(object))
    parm <- names(object)[parm]
  } else if (!is.character(parm) || !length(parm) ||
             !all(parm %in% names(object)))
    fail("'parm' must name profiled constants (%s)", quoted(names(object)))
  interval_matrix(profile_interval(object, parm, level), parm, level, scale)
}

# confint()'s matrix from unbounded bounds: rows parm, columns the
# percentages, on the natural scale when asked; the statements of the
# one-sided intervals kept in the attribute "limits".
interval_matrix <- function(bounds, parm, level, scale) {
  limits <- attr(bounds, "limits")
  if (scale == "natural") bounds <- natural_bounds(bounds, parm)
  percent <- paste(format(100 * c(1 - level, 1 + level) / 2, trim = TRUE,
                          scientific = FALSE, digits = 3), "%")
  dimnames(bounds) <- list(parm, percent)
  attr(bounds, "limits") <- if (length(limits)) limits
  bounds
}

# A profile in long form: one row per point of each profiled constant,
# with every free element (unbounded) at that point.
as.data.frame.profile.trudavex_fit <- function(x, row.names = NULL,
                                               optional = FALSE, ...) {
  no_dots(...)
  rows <- lapply(names(x), function(name) {
    table <- x[[name]]
    coefficients <- as.data.frame(table$coefficients, optional = TRUE)
    out <- data.frame(parameter = name, table[c("unbounded", "natural", "z",
                                                "loglik", "convergence")])
    cbind(out, coefficients)
  })
  out <- do.call(rbind, rows)
  rownames(out) <- row.names
  out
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
      graphics::mtext(if (open$oneSided[k]) "to the limit"
                      else paste("open:", open$reason[k]), side = 3,
                      line = 0.2,
                      adj = if (open$side[k] == "lower") 0 else 1,
                      cex = 0.8, col = "red")
  }
  invisible(x)
}
