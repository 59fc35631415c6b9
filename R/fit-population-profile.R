# Profiles of a population fit's population parameters, by the profile
# walker every fit shares (profile_walk(), R/profile-walk.R): each held on
# points stepping out from the optimum, the outer problem refitted at
# each (population_refit(), R/fit-population.R) from the neighbouring
# point's parameters. An SD at 0 is walked from its boundary (log SD at
# the walk's lower limit, where the objective is its value at 0) upwards:
# its lower side is at the limit, so its interval is [0, upper]; the
# upper end of the interval of an SD at 0 that every fit reports is the
# end of that walk (population_sd_upper()).

profile.trudavex_fit_population <- function(fitted, which = NULL,
                                            level = 0.95, maxSteps = 30L,
                                            cl = NULL, ...) {
  profile_dots(...)
  which <- population_which(fitted, which, "which")
  level <- level_arg(level)
  maxSteps <- check_count(maxSteps, "maxSteps", 1L)
  population_profile(fitted, which, level, maxSteps,
                     object_engine(fitted, cl))
}

# The population parameters a profile can walk: every one estimated or at
# a limit of the model, but a correlation of a constant whose SD is 0
# (there is none to walk) and a partial correlation of three or more
# correlated constants (its profile would be an interval of the partial
# correlation, not of the correlation its name says). NULL: all of them.
population_which <- function(object, which, name) {
  rows <- object$parameters[object$parameters$part == "population", ]
  walkable <- rows$role != "fixed" & !grepl("|", rows$term, fixed = TRUE)
  if (is.null(which)) return(rows$constant[walkable])
  if (!is.character(which) || !length(which) || anyNA(which))
    fail("'%s' must name population parameters: %s", name,
         quoted(rows$constant))
  unknown <- setdiff(which, rows$constant)
  if (length(unknown))
    fail("'%s' names '%s', which is no population parameter (they are: %s)",
         name, unknown[1], quoted(rows$constant))
  closed <- setdiff(which, rows$constant[walkable])
  if (length(closed))
    fail(paste0("'%s' names '%s', which has no profile: %s"), name, closed[1],
         if (grepl("|", rows$term[match(closed[1], rows$constant)],
                   fixed = TRUE))
           "it is a partial correlation (use method = \"wald\")"
         else "its SD is at 0")
  if (anyDuplicated(which))
    fail("'%s' names '%s' more than once", name, which[anyDuplicated(which)])
  which
}

# The profiles of the population parameters which (their names), with
# the walks each as far as the level needs (profile_rounds()). The table
# of a point keeps every population parameter (unbounded) there.
population_profile <- function(object, which, level, maxSteps, engine) {
  cutoff <- sqrt(stats::qchisq(level, 1))
  layout <- object$layout
  handle <- joint_rounds(engine, lapply(object$separate$fits,
                                           function(f) f$series))
  on.exit(joint_close(handle))
  context <- population_context(object)
  control <- object$control
  at <- match(which, layout$parameterNames)
  rows <- object$parameters[object$parameters$part == "population", ]
  walk <- function(optimum) lapply(seq_along(at), function(k)
    population_walk(handle, layout, context, at[k], optimum,
                    rows$std.error[at[k]], cutoff, maxSteps, control))
  whole <- function(theta) {
    refit <- population_refit(handle, layout, context, integer(0),
                              numeric(0), theta, control)
    list(x = refit$state, nll = refit$nll)
  }
  rounds <- profile_rounds(walk, whole,
                           list(x = object$population$theta,
                                nll = -object$loglik), which)
  terms <- layout$terms
  profile_object(rounds, which, which,
                 function(theta, k) stats::setNames(c(theta), terms), level,
                 cutoff, class = "profile.trudavex_fit_population")
}

# The walk of population parameter j about optimum (list(x = every
# population parameter, nll)), se its standard error (unbounded), from
# which the first step is set. A parameter on its boundary (an SD at 0,
# a correlation at -1 or 1: an infinite unbounded value) starts at the
# walk's limit on that side. A refit that gains less than control$limit
# is no better optimum: the fit puts a parameter on its boundary where
# its objective there is that close.
population_walk <- function(handle, layout, context, j, optimum, se,
                            cutoff, maxSteps, control) {
  refit <- function(value, from)
    population_refit(handle, layout, context, j, value, from, control)
  limits <- population_walk_limits(layout, j)
  estimate <- optimum$x[[j]]
  # From a boundary the objective stays flat a long way (an SD of 1e-4
  # is 0 to the data): the steps start at their longest, and are halved
  # where z grows fast.
  boundary <- !is.finite(estimate)
  if (boundary) estimate <- limits[if (estimate < 0) 1L else 2L]
  profile_walk(refit, estimate, optimum$nll,
               if (boundary) profile_longest
               else if (is.finite(se) && se > 0) profile_growth * se
               else profile_default_step,
               cutoff, maxSteps, from = optimum$x, limits = limits,
               tolerance = max(control$limit,
                               profile_tolerance(control, optimum$nll)),
               first_step = if (boundary) profile_longest else profile_first)
}

# How far a walk goes on the unbounded scale: a shared constant or mean
# to the edges of a fit's box (fit_box()), a log SD to profile_limit
# either way (an SD of 2e-9 is 0 to the data), a correlation's atanh to
# population_cor_limit (a correlation within 4e-9 of -1 or 1).
population_walk_limits <- function(layout, j) {
  role <- layout$roles[j]
  if (role == "sd") return(c(-profile_limit, profile_limit))
  if (role == "cor") return(c(-population_cor_limit, population_cor_limit))
  box <- fit_box(unbounded_names(layout$parameterNames[j]))
  c(box$lower[[1]], box$upper[[1]])
}

population_cor_limit <- 10

# The working state of a fit's outer problem at its optimum, as
# population_refit() takes it: the parameters, which are estimated, and
# each series' warm starts.
population_context <- function(object) {
  context <- new.env(parent = emptyenv())
  context$theta <- object$population$theta
  context$free <- object$population$free
  context$state <- list(x = unname(object$coefficients),
                        mode = lapply(seq_len(nrow(object$modes$mode)),
                                      function(i) object$modes$mode[i, ]))
  context$rounds <- 0L
  context$evaluations <- 0
  context$zeroGain <- rep(NA_real_, length(context$theta))
  context
}

# The upper end of the interval of each SD at 0, at level: the end of its
# walk up from 0 (Inf where the walk does not reach the cutoff before the
# walk's limit; NA where it found a better optimum, which the fit did
# not take).
population_sd_upper <- function(handle, layout, context, best, control,
                                level = 0.95) {
  zero <- which(layout$roles == "sd" & context$theta == -Inf)
  if (!length(zero)) return(stats::setNames(numeric(0), character(0)))
  cutoff <- sqrt(stats::qchisq(level, 1))
  optimum <- list(x = context$theta, nll = best$objective)
  out <- vapply(zero, function(j) {
    walk <- population_walk(handle, layout, context, j, optimum, NA_real_,
                            cutoff, 30L, control)
    if (!is.null(walk$better)) return(NA_real_)
    end <- walk_ends(walk, cutoff)[[2]]
    if (end$status == "reached") exp(end$end) else Inf
  }, 1)
  stats::setNames(out, layout$parameterNames[zero])
}

# The upper ends of the SDs at 0 not walked: NA, named as
# population_sd_upper() names them.
population_sd_unwalked <- function(layout, context) {
  zero <- which(layout$roles == "sd" & context$theta == -Inf)
  stats::setNames(rep(NA_real_, length(zero)), layout$parameterNames[zero])
}
