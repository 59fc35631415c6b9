# Likelihood profiles of every kind of fit, and the profile intervals of
# confint().
#
# A parameter is profiled on the unbounded scale by the profile walker
# (profile_walk(), R/profile-walk.R), which every kind of fit shares: it
# is held at points that step out from the optimum in both directions,
# the fit's other estimated parameters are refitted at each point by the
# fit's own refit (a single fit: minimise() over its other free
# constants, started from the neighbouring point's optimum, and where
# that leaves the profile's basin from the fit's other starts; a joint
# fit: its Newton steps with the parameter held; a population fit: its
# outer problem), and the signed root of the likelihood-ratio statistic z
# is recorded. A side ends at the cutoff, confirmed by a refit there; or
# at the model's limit (0, Inf, or 1 for a fraction), when points
# evaluated out to the edge of the fit's box (fit_box()) stay within the
# cutoff: the interval is then one-sided; or else it is open, and its end
# NA, never the place the search gave up.
#
# What the walks give is one kind of profile object for every class
# (profile_object()), which confint(), as.data.frame() and plot() read.
# The constants of a single fit are profiled independently of one
# another, so they can be profiled in parallel (fit_engine()); the
# results do not depend on how. A joint or population fit's refits are
# each one round over its series on the engine.

# How often a profile may find a better optimum and start again before it
# gives up on the fit.
profile_restarts <- 10L

profile.trudavex_fit <- function(fitted, which = NULL, level = 0.95,
                                 maxSteps = 30L, cl = NULL, ...) {
  profile_dots(...)
  which <- profile_which(fitted, which)
  level <- level_arg(level)
  maxSteps <- check_count(maxSteps, "maxSteps", 1L)
  engine <- object_engine(fitted, cl)
  profile_fit(fitted, which, level, maxSteps, engine)
}

# profile() of every kind of fit takes its own arguments only.
profile_dots <- function(...) {
  if (...length()) {
    extra <- names(list(...))
    if (is.null(extra)) extra <- character(...length())
    fail("profile() of a fit takes no other arguments; unknown: %s",
         quoted(ifelse(nzchar(extra), extra, "(unnamed)")))
  }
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

# A fit whose log-likelihood is unbounded has no profile: the refits
# would follow the likelihood to its limit.
check_profiled <- function(object) {
  verdicts <- object$verdicts
  row <- verdicts[verdicts$check == "likelihoodBounded", , drop = FALSE]
  if (nrow(row) && isFALSE(row$ok[1]))
    fail("no profile: %s", row$message[1], kind = "trudavex_unbounded")
}

# The profiles of the constants parm (natural names of free constants),
# each as far as the level needs (profile_rounds()).
profile_fit <- function(object, parm, level, maxSteps,
                        engine = fit_engine(NULL)) {
  check_profiled(object)
  cutoff <- sqrt(stats::qchisq(level, 1))
  control <- fit_settings(object)
  natural <- natural_names_of(names(object$coefficients))
  steps <- profile_steps(object)
  walk <- function(optimum) {
    # A round of progress per round of profiles: one tick per constant.
    tick <- profile_progress(length(parm))
    starts <- profile_starts(object, optimum)
    tasks <- lapply(parm, function(p)
      list(name = p, series = object$series, free = object$free,
           optimum = optimum, j = match(p, natural), step = steps[[p]],
           cutoff = cutoff, maxSteps = maxSteps, starts = starts,
           control = control))
    run_tasks(tasks, profile_task, engine, tick)
  }
  rounds <- profile_rounds(walk, function(x) refit_from(object, x, control),
                           list(x = object$coefficients,
                                nll = -object$loglik), parm)
  free <- object$free
  profile_object(rounds, parm, parm, function(x, k) x[free], level, cutoff)
}

# The walks of a profile of any kind of fit about its optimum (list(x =
# the fit's state there, nll)): walk(optimum) gives the walk of each
# parameter (labels), refit(state) the whole fit refitted from a state,
# as list(x, nll). When a walk finds a point better than the optimum by
# more than the fit's tolerance, the fit is refitted from the point of the
# first parameter that found one, and every profile starts again about
# the new optimum; one warning says so.
profile_rounds <- function(walk, refit, optimum, labels) {
  restarts <- NULL
  repeat {
    walks <- walk(optimum)
    better <- which(vapply(walks, function(w) !is.null(w$better), TRUE))
    if (!length(better)) break
    k <- better[1]
    point <- walks[[k]]$better
    moved <- refit(point$state)
    # A refit that loses what the point gained (the model undefined
    # there, or inner problems that find other optima from other warm
    # starts) leaves no better optimum to walk about again.
    if (!isTRUE(moved$nll < optimum$nll))
      fail(paste0("profiling '%s' found a log-likelihood of %s, above the ",
                  "fit's %s, but the fit refitted from there reaches %s: ",
                  "the fit is not at a maximum, so its profiles have no ",
                  "fixed point to refer to; refit it (another 'start', ",
                  "other constants random or shared) before profiling"),
           labels[k], format(-point$nll, digits = 10),
           format(-optimum$nll, digits = 10), format(-moved$nll, digits = 10))
    restarts <- rbind(restarts, data.frame(
      parameter = labels[k], unbounded = point$value,
      pointLoglik = -point$nll, oldLoglik = -optimum$nll,
      newLoglik = -moved$nll))
    # Said with the gain: a fit creeping along a ridge towards a limit of
    # the model gains a few thousandths in all, one far from its optimum
    # far more.
    if (nrow(restarts) > profile_restarts)
      fail(paste0("the optimum moved %d times while profiling, and the ",
                  "log-likelihood rose by %s in all (from %s to %s): the ",
                  "fit is not at a maximum, so its profiles have no fixed ",
                  "point to refer to; refit it (more 'starts', another ",
                  "'start'), or fix the constants that run to a limit, ",
                  "before profiling"), nrow(restarts),
           format(restarts$newLoglik[nrow(restarts)] -
                    restarts$oldLoglik[1], digits = 2),
           format(restarts$oldLoglik[1], digits = 10),
           format(restarts$newLoglik[nrow(restarts)], digits = 10))
    optimum <- moved
  }
  if (!is.null(restarts))
    warn(paste0("the fit was not at the optimum: profiling '%s' found a ",
                "log-likelihood of %s, above the fit's %s; refitted from ",
                "there%s, the optimum moved to log-likelihood %s, and the ",
                "profiles are about that optimum"),
         restarts$parameter[1], format(restarts$pointLoglik[1], digits = 10),
         format(restarts$oldLoglik[1], digits = 10),
         if (nrow(restarts) > 1)
           sprintf(" (and %d times more)", nrow(restarts) - 1L) else "",
         format(-optimum$nll, digits = 10))
  list(walks = stats::setNames(walks, labels), optimum = optimum,
       restarts = restarts)
}

# The profile of any kind of fit from its walks (profile_rounds()): a
# list of tables (profile_table()), one per parameter named by its label
# (as confint() names it), of class "profile.trudavex_fit" (with a class
# of its own before it for joint and population fits), with the
# attributes level, cutoff, sides (side_table()), walks, constants (the
# constant, SD or correlation each label profiles, for its natural
# scale), optimum (the fit's state at the optimum the profiles are
# about), loglik and restarts. values(state, k) gives the estimated
# elements (unbounded, named) at a state of the walk of parameter k.
profile_object <- function(rounds, labels, constants, values, level,
                           cutoff, class = NULL) {
  walks <- rounds$walks
  tables <- lapply(seq_along(labels), function(k)
    profile_table(walks[[k]], constants[k], function(state)
      values(state, k)))
  sides <- do.call(rbind, lapply(seq_along(labels), function(k)
    side_table(labels[k], constants[k], walks[[k]])))
  rownames(sides) <- NULL
  structure(stats::setNames(tables, labels),
            class = c(class, "profile.trudavex_fit", "profile"),
            level = level, cutoff = cutoff, sides = sides, walks = walks,
            constants = stats::setNames(constants, labels),
            optimum = rounds$optimum$x, loglik = -rounds$optimum$nll,
            restarts = rounds$restarts)
}

# One profiled constant, in whichever process runs it.
profile_task <- function(task)
  profile_parameter(task$series, task$free, task$optimum, task$j, task$step,
                    task$cutoff, task$maxSteps, task$starts, task$control)

# Runs FUN over the tasks on the engine (R/engine.R), results in the
# order of the tasks; tick() once per finished task. A profile whose
# worker was lost is run again, once, on the others; a profile that
# failed, or was lost again, ends the call with its constant named.
run_tasks <- function(tasks, FUN, engine, tick = function() NULL) {
  labels <- sprintf("the profile of '%s'", vapply(tasks, `[[`, "", "name"))
  each <- function(k) for (i in seq_len(k)) tick()
  out <- engine_run(engine, FUN, tasks, each, labels, retry = TRUE)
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
# error on the unbounded scale, which moves z by about profile_growth (the
# walker caps it).
profile_steps <- function(object) {
  natural <- free_coefficients(object)$natural
  se <- if (is.null(object$vcov)) rep(NA_real_, length(natural))
        else sqrt(diag(object$vcov))
  step <- ifelse(is.finite(se) & se > 0, profile_growth * se,
                 profile_default_step)
  stats::setNames(as.list(step), natural)
}

# The fit's refit with element j held: the other free constants by
# minimise(), in the fit's box, from the state `from` (a full unbounded
# vector). +Inf where the model is undefined at the start or the end.
single_refit <- function(series, free, j, control) {
  others <- free
  others[j] <- FALSE
  box <- fit_box(names(free)[others], series)
  function(value, from) {
    x <- from
    x[j] <- value
    fns <- objective_functions(series, x, others)
    start <- x[others]
    if (!length(start))
      return(list(nll = undefined_as_inf(fns$value(start)), state = x,
                  convergence = 0L))
    start <- pmin(pmax(start, box$lower), box$upper)
    if (!is.finite(fns$value(start)))
      return(list(nll = Inf, state = x, convergence = 1L))
    run <- minimise(fns, start, control, box = box)
    x[others] <- run$par
    list(nll = undefined_as_inf(run$objective), state = x,
         convergence = polished_code(run, control))
  }
}

# A run's code as the fit reads it: 0 where nlminb converged or where the
# Newton polish after it (minimise()) ended with a negligible decrement,
# at a stationary point whatever nlminb said; else nlminb's code.
polished_code <- function(run, control)
  if (isTRUE(run$polish$decrement <= control$decrement)) 0L else
    run$convergence

undefined_as_inf <- function(value) if (is.finite(value)) value else Inf

# The states a profile's refits start from beside the neighbouring point:
# the optimum with the rates swapped (rates_swapped()), the optimum with
# the constants at a limit put back at their start (where the likelihood
# is flat in them, so a refit never brings them back), and the optima of
# the fit's other starts that ended elsewhere (more than 0.1 away on the
# unbounded scale, whatever their log-likelihood: a basin nearly as high
# as the fit's is the one a profile most needs). At most
# profile_other_starts of them.
profile_starts <- function(object, optimum) {
  x <- optimum$x
  states <- list()
  swapped <- rates_swapped(x, object$free)
  if (!is.null(swapped)) states[[1]] <- swapped
  held <- object$free & names(x) %in% object$checks$atLimit
  if (any(held)) {
    reset <- x
    reset[held] <- object$start[held]
    states[[length(states) + 1L]] <- reset
  }
  runs <- object$starts
  if (!is.null(runs) && nrow(runs) > 1L && !is.null(runs$par)) {
    kept <- list()
    for (k in order(runs$objective)) {
      if (!is.finite(runs$objective[k])) next
      state <- object$coefficients
      state[object$free] <- runs$par[[k]]
      away <- function(other) max(abs(state - other)) > 0.1
      if (away(x) && all(vapply(kept, away, TRUE))) {
        kept[[length(kept) + 1L]] <- state
        states[[length(states) + 1L]] <- state
      }
    }
  }
  if (!identical(optimum$x, object$coefficients))
    states[[length(states) + 1L]] <- object$coefficients
  utils::head(states, profile_other_starts)
}

profile_other_starts <- 4L

# Both sides of the profile of element j of the coefficient vector: the
# walk (or better, a point below the optimum).
profile_parameter <- function(series, free, optimum, j, step, cutoff,
                              maxSteps, starts, control) {
  refit <- single_refit(series, free, j, control)
  box <- fit_box(names(optimum$x)[j], series)
  profile_walk(refit, optimum$x[[j]], optimum$nll, step, cutoff, maxSteps,
               from = optimum$x, starts = starts,
               limits = c(box$lower, box$upper),
               tolerance = profile_tolerance(control, optimum$nll),
               confirm = function(value)
                 fixed_search(series, free, j, value, control))
}

# Gains below the fit's own tolerance for the maximum are rounding.
profile_tolerance <- function(control, nll)
  max(control$decrement, 1e-6 * max(1, abs(nll)))

# A full refit (every free element) from x, for when a profile point beats
# the optimum.
refit_from <- function(object, x, control) {
  fns <- objective_functions(object$series, x, object$free)
  run <- minimise(fns, x[object$free], control,
                  box = fit_box(names(x)[object$free], object$series))
  x[object$free] <- run$par
  list(x = x, nll = run$objective)
}

# The points of one profile as a data frame: the profiled value on both
# scales (constant: what it is, for its natural scale), z, the
# log-likelihood, the optimiser's code, and the estimated elements
# (unbounded, values() of each point's state) at that point.
profile_table <- function(walk, constant, values) {
  points <- walk$points
  table <- data.frame(
    unbounded = points$value,
    natural = unname(to_natural(points$value,
                                rep(constant, nrow(points)))),
    z = points$z, loglik = -points$nll, convergence = points$convergence,
    converged = is_converged(points, seq_len(nrow(points))))
  table$coefficients <- do.call(rbind, lapply(walk$states, values))
  table
}

# Each side's status in natural terms: the lower side of a fraction is the
# upper side on the unbounded scale, since f = exp(-exp(x)) decreases in x.
# A side that stays within the cutoff out to the model's limit is
# one-sided, with what that limit means. label names the parameter as
# confint() does, constant what it is.
side_table <- function(label, constant, walk) {
  sides <- walk$sides
  z <- walk$points$z
  side <- natural_side(rep(constant, 2L), sides$direction)
  oneSided <- sides$status == "limit"
  data.frame(parameter = label, side = side, direction = sides$direction,
             open = sides$status != "reached", reason = sides$reason,
             reachedZ = c(abs(min(z)), max(z)), oneSided = oneSided,
             meaning = ifelse(oneSided,
                              limit_meaning(rep(constant, 2L), side),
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
  walks <- attr(prof, "walks")
  bounds <- t(vapply(parm, function(name) {
    sides <- attr(prof, "sides")
    sides <- sides[sides$parameter == name, ]
    ends <- walk_ends(walks[[name]], cutoff)
    vapply(1:2, function(k) {
      end <- ends[[k]]
      if (end$status == "limit") limits <<- c(limits, sides$meaning[k])
      if (end$status != "open") return(end$end)
      warn(paste0("the profile of '%s' does not reach the %s%% cutoff on ",
                  "its %s side (%s): that end of its interval is NA"),
           name, format(100 * level, digits = 4), sides$side[k],
           if (end$reason == "level")
             "the profile was computed for a lower level"
           else open_reason(end$reason))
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
  profile_confint(object, parm, level, scale)
}

# The intervals of the parameters parm (labels or positions) of a profile,
# as confint() gives them.
profile_confint <- function(object, parm, level, scale) {
  if (is.numeric(parm)) {
    if (!length(parm) || anyNA(parm) ||
        any(parm < 1 | parm > length(object) | parm != round(parm)))
      fail("'parm' must be positions 1 to %d of the profiled constants",
           length(object))
    parm <- names(object)[parm]
  } else if (!is.character(parm) || !length(parm) ||
             !all(parm %in% names(object)))
    fail("'parm' must name profiled constants (%s)", quoted(names(object)))
  interval_matrix(profile_interval(object, parm, level), parm, level, scale,
                  profile_constants(object)[parm])
}

# What each parameter of a profile is (a profile made before it kept
# them names its constants by themselves).
profile_constants <- function(prof) {
  constants <- attr(prof, "constants")
  if (is.null(constants)) stats::setNames(names(prof), names(prof))
  else constants
}

# confint()'s matrix from unbounded bounds: rows parm, columns the
# percentages, on the natural scale when asked; the statements of the
# one-sided intervals kept in the attribute "limits".
interval_matrix <- function(bounds, parm, level, scale, constants = parm) {
  limits <- attr(bounds, "limits")
  if (scale == "natural") bounds <- natural_bounds(bounds, constants)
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
  # The elements each parameter's table keeps, all of them in one set of
  # columns (NA where a table has none: a joint profile of a series' own
  # constant keeps that series' own constants).
  elements <- unique(unlist(lapply(x, function(table)
    colnames(table$coefficients))))
  rows <- lapply(names(x), function(name) {
    table <- x[[name]]
    coefficients <- matrix(NA_real_, nrow(table), length(elements),
                           dimnames = list(NULL, elements))
    coefficients[, colnames(table$coefficients)] <- table$coefficients
    columns <- intersect(c("unbounded", "natural", "z", "loglik",
                           "convergence", "converged"), names(table))
    out <- data.frame(parameter = name, table[columns])
    cbind(out, as.data.frame(coefficients, optional = TRUE))
  })
  out <- do.call(rbind, rows)
  rownames(out) <- row.names
  out
}

# The unbounded value of a parameter at the optimum the profile is about.
profile_estimate <- function(prof, name) attr(prof, "walks")[[name]]$estimate

open_reason <- function(reason)
  switch(reason,
         limit = "it stays below the cutoff out to the model's limit",
         steps = "not within the steps of the search",
         unconfirmed = paste0("fits with the constant fixed where the ",
                              "walk ended, from the fit's starts, stay ",
                              "within the cutoff"),
         undefined = "the model becomes undefined before it")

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
  constants <- profile_constants(x)
  for (name in which) {
    table <- x[[name]]
    y <- if (statistic == "z") table$z else table$z^2
    cut <- if (statistic == "z") c(-1, 1) * sqrt(stats::qchisq(levels, 1))
           else stats::qchisq(levels, 1)
    constant <- constants[[name]]
    positive <- !is_fraction_name(constant) &&
      !is_correlation_name(constant) && all(table$natural > 0)
    graphics::plot(table$natural, y, type = "b", pch = 20,
                   log = if (positive) "x" else "", xlab = name,
                   ylab = if (statistic == "z") "signed root z"
                          else "likelihood-ratio statistic",
                   ylim = range(y, cut), ...)
    graphics::abline(h = cut, lty = 2, col = "grey50")
    graphics::abline(v = to_natural(profile_estimate(x, name), constant),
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
