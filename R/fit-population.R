# Population fits: constants that vary between series as draws from a
# population. trudavex_fit_many() comes here when 'random' is given, with
# the separate fits of the series done.
#
# The random constants of series i (their unbounded values b_i) are
# Normal(mean, Sigma) across the series; shared constants are one value
# for all; own constants (neither random nor shared nor fixed) each
# series' own. The marginal likelihood integrates each series' random
# constants out, in the Laplace approximation, which is separable by
# series (R/fit-population-laplace.R): the objective is
#
#   C(eta) = sum_i c_i(eta),
#
# eta the population parameters (the shared constants, the means, the log
# of each SD and, with correlated = TRUE, the correlations as atanh of
# canonical partial correlations: R/fit-population-covariance.R), each
# series' own constants profiled out inside the series
# (R/fit-population-series.R). Every evaluation of C and its exact
# gradient is one round of per-series work on the engine; the modes and
# own constants of the last round are the next round's warm start (each
# mode through its first-order prediction at the new parameters).
#
# C is minimised as a single fit's negative log-likelihood is (minimise():
# nlminb on the exact gradient, then Newton steps until the Newton
# decrement is below control$decrement), from the joint fit of the shared
# constants and the spread of its per-series values of the random ones.
# nlminb steps on the sum of the series' gradient outer products
# (outer_product_series); the Newton steps on a Hessian by forward
# differences of the exact gradient (population_curvature()). Work at
# many points at once (the probes of limits, the Hessian's differences)
# is one round: each series takes every point in turn.
#
# An SD at 0 (the data show no variation) is a boundary of the model, not
# a limit the optimiser can reach: where the objective with the SD at 0
# exactly is within control$limit of the optimum, the SD is set to 0 (its
# correlations held at 0) and the rest refitted; it is reported as at its
# boundary, with the one-sided interval [0, upper]. A correlation at -1
# or 1 likewise.
#
# A trudavex_fit_population object is a list:
#   call, by, series  as in a trudavex_fit_many object
#   random, shared, correlated   as given
#   parameters    the parameter table (part, constant, term, estimate,
#                 role, std.error): part "population" for eta, the
#                 series' names for their conditional modes (role
#                 "random", conditional standard errors), own constants
#                 ("free", or "limit" where held at a limit of the model)
#                 and fixed ones
#   verdicts      the verdict table (part, check, ok, value, message)
#   coefficients  named list: each series' whole unbounded vector (shared
#                 values, conditional modes, own constants)
#   population    theta (every population parameter, unbounded; -Inf for
#                 an SD at 0), free (the estimated ones), names, terms,
#                 roles
#   vcov          covariance of the estimated population parameters
#                 (unbounded scale), NULL when the Hessian is not
#                 positive definite; hessian the Hessian of C over them
#   modes         per series: conditional modes (mode, unbounded),
#                 conditional covariance given eta (conditional) and with
#                 eta's uncertainty (unconditional)
#   loglik, df, nobs   the Laplace marginal log-likelihood, its degrees of
#                 freedom, the observed values per series
#   upper         for each SD at 0, the upper end of its interval
#   zeroGain      for each SD, what the objective gains with it at 0 and
#                 the others held (0 for an SD at 0): an SD whose gain is
#                 within the cutoff has the lower end 0
#   layout        population_layout(): the positions of the shared,
#                 random and own elements in each series' vector, natural
#                 their natural names, and the population parameters'
#                 names, terms and roles
#   optimizer     the outer minimiser's result and the rounds it took;
#                 innerGain, the most a series' inner problem gains at
#                 the estimates started from its separate fit instead
#                 (at most inner_gain where each is at its maximum)
#   separate      the trudavex_fit_many object of the separate fits
#   start         where the outer problem started, and how; own: each
#                 series' own estimate of the random constants it
#                 started from (the joint fit's, or the separate fits'),
#                 usable: FALSE where that was at a limit of the model
#   timing        seconds per phase
#   control, engine, notes

# 'random' as given: natural constant names, each once, none shared
# (check_not_fixed() sees that none is fixed).
random_arg <- function(random, shared, correlated) {
  check_flag(correlated, "correlated")
  if (is.null(random)) {
    if (correlated) fail("'correlated = TRUE' needs 'random'")
    return(NULL)
  }
  if (!is.character(random) || !length(random) || anyNA(random) ||
      any(!nzchar(random)))
    fail("'random' must name one or more constants, as coef() names them")
  if (anyDuplicated(random))
    fail("'random' names '%s' twice", random[anyDuplicated(random)])
  known <- random %in% constant_names |
    grepl("^(retentionTable|multiplierTable)[1-9][0-9]*$", random)
  if (!all(known))
    fail(paste0("'random' names '%s', which is no constant of the model ",
                "(the constants: %s, and table entries such as ",
                "'multiplierTable1')"), random[!known][1],
         quoted(constant_names))
  both <- intersect(random, shared)
  if (length(both))
    fail(paste0("'%s' is both random and shared: a random constant varies ",
                "between series, a shared one does not"), both[1])
  random
}

fit_population <- function(separate, random, shared, correlated, engine,
                           control, call = separate$call, upper = TRUE) {
  clock <- population_clock()
  control <- fit_control(if (is.null(control)) list() else control)
  names <- names(separate$fits)
  if (length(names) < 2L)
    fail("'by' gives one series, and a population fit needs two or more")
  failed <- which(!is.na(separate$errors))
  if (length(failed))
    fail(paste0("series '%s' could not be fitted alone, which the ",
                "population fit starts from: %s"), names[failed[1]],
         separate$errors[[failed[1]]])
  notes <- character(0)
  handle <- joint_rounds(engine, lapply(separate$fits,
                                           function(f) f$series))
  on.exit(joint_close(handle))
  start <- withCallingHandlers(
    population_start(separate, random, shared, correlated, engine,
                     control, handle),
    warning = function(w) {
      notes <<- c(notes, sprintf("the joint fit the start comes from: %s",
                                 conditionMessage(w)))
      invokeRestart("muffleWarning")
    })
  layout <- start$layout
  clock$mark("start (joint fit)")

  # The joint fit with the random constants shared too is this model
  # with its SDs at 0: a second start, from which the fit can only gain
  # on it. The better of the two runs is the fit; each series' inner
  # problem is then started again from its own separate fit, and where
  # that gains the outer problem goes on from there.
  nested <- withCallingHandlers(
    tryCatch(population_nested(separate, start, shared, engine, control,
                               handle),
             error = function(e) {
               notes <<- c(notes, sprintf(paste(
                 "the joint fit with the random constants shared too,",
                 "a start, failed: %s"), conditionMessage(e)))
               NULL
             }),
    warning = function(w) {
      notes <<- c(notes, sprintf(paste(
        "the joint fit with the random constants shared too: %s"),
        conditionMessage(w)))
      invokeRestart("muffleWarning")
    })
  clock$mark("start (nested joint fit)")
  runs <- lapply(list(start, nested), function(s) {
    if (is.null(s)) return(NULL)
    context <- outer_context(s, separate, layout)
    fns <- population_functions(handle, layout, context)
    if (!is.finite(fns$value(s$theta[context$free]))) return(NULL)
    list(context = context,
         best = population_outer(handle, layout, context, control))
  })
  if (all(vapply(runs, is.null, TRUE)))
    fail(paste0("the population model is undefined at its starts (the ",
                "joint fit's constants and the spread of the series, and ",
                "the joint fit with the random constants shared too): ",
                "give other constants to 'random' or 'shared'"))
  reached <- vapply(runs, function(r)
    if (is.null(r)) NA_real_ else -r$best$objective, 1)
  run <- runs[[which.max(reached)]]
  context <- run$context
  best <- run$best
  # The inner problems' maxima depend on their warm starts, so a run on
  # from a restart can end above where it began: Newton steps alone from
  # there are tried next, and failing those the fit before the restart
  # stands.
  polish <- utils::modifyList(control, list(iter.max = 0L))
  for (attempt in seq_len(inner_restarts)) {
    saved <- context_place(context)
    began <- population_reseat(handle, layout, context, separate)
    if (!is.finite(began)) break
    again <- population_outer(handle, layout, context, control)
    if (!(again$objective < best$objective)) {
      context_return(context, saved)
      population_reseat(handle, layout, context, separate)
      again <- population_outer(handle, layout, context, polish)
    }
    if (!(again$objective < best$objective)) {
      context_return(context, saved)
      break
    }
    best <- again
  }
  from <- c(start$from, if (is.null(nested))
    "the joint fit with the random constants shared too" else nested$from)
  gain <- inner_gains(handle, layout, context, separate)$gain
  context$innerGain <- max(c(0, gain[is.finite(gain)]))
  clock$mark("outer problem", within = c(
    "probes of limits" = context$seconds[["probes"]],
    "Hessian" = context$seconds[["hessian"]]))
  starts <- list(loglik = reached,
                 nested = if (is.null(nested)) NA_real_ else nested$loglik,
                 from = from)

  theta <- context$theta
  free <- context$free
  final <- population_round(handle, layout, theta, free, context$state,
                            details = TRUE)
  context$rounds <- context$rounds + 1L
  context$state <- population_state(context$state, final)
  limits <- population_limits(handle, layout, theta, free, context, best,
                              control, final)
  clock$mark("limits")
  # Standard errors conditional on the parameters at a limit of the
  # model, as a single fit's are.
  bounded <- !limits$outer[free]
  covariance <- population_covariance(best, bounded)
  blocks <- NULL
  if (any(lengths(layout$own))) {
    blocks <- population_blocks(handle, layout, theta, free, context$state,
                                bounded)
    context$rounds <- context$rounds + 1L
  }
  clock$mark("standard errors")
  # The upper end of an SD at 0 is a profile's walk; a refit that needs
  # only the likelihood (the bootstrap's) goes without it.
  upper <- if (upper) population_sd_upper(handle, layout, context, best,
                                          control)
           else population_sd_unwalked(layout, context)
  clock$mark("upper ends of SDs at 0")

  population_object(call, separate, layout, context, best, final,
                    covariance, blocks, limits, bounded, upper, start,
                    control, notes, clock$times(), starts)
}

# The warm starts and bookkeeping of one run of the outer problem from
# start (population_start() or population_nested()).
outer_context <- function(start, separate, layout) {
  context <- new.env(parent = emptyenv())
  context$theta <- start$theta
  context$free <- population_free(start$theta, layout)
  context$state <- start$state
  context$rounds <- 0L
  context$evaluations <- 0
  context$zeroGain <- rep(NA_real_, length(start$theta))
  context$seconds <- c(probes = 0, hessian = 0)
  context$series <- lapply(separate$fits, function(f) f$series)
  context
}

# Where the outer problem stands (its parameters, which are free, the
# series' warm starts), to go back to after a run that did not gain or a
# refit of a profile.
context_place <- function(context)
  list(theta = context$theta, free = context$free, state = context$state)

context_return <- function(context, place) {
  context$theta <- place$theta
  context$free <- place$free
  context$state <- place$state
  invisible(context)
}

# The outer problem from where context stands: minimise() and, where an
# SD's objective at 0 is as low (or a correlation's at -1 or 1), that
# parameter on its boundary and the rest refitted; a later fit may send
# another to its boundary. Returns minimise()'s last result.
population_outer <- function(handle, layout, context, control) {
  for (attempt in seq_len(max(1L, sum(context$free)))) {
    fns <- population_functions(handle, layout, context)
    best <- minimise(fns, context$theta[context$free], control,
                     hold = boundary_hold(handle, layout, context, control),
                     hessian = TRUE)
    context$theta[context$free] <- best$par
    held <- which(context$free)[best$held]
    held <- held[layout$roles[held] %in% c("sd", "cor")]
    if (!length(held)) break
    context$theta <- population_boundary(context$theta, layout, held)
    context$free <- population_free(context$theta, layout)
  }
  best
}

# The start from the joint fit with the random constants shared as well
# (of a sample, with many series, as population_start()'s): its values
# as the means, the SDs at 0 (their correlations 0), which is that joint
# fit's problem from its maximum; loglik the objective there, that joint
# fit's log-likelihood (own constants refitted from its values, the
# Newton steps only gain), the least the population fit must reach.
population_nested <- function(separate, start, shared, engine, control,
                              handle) {
  layout <- start$layout
  both <- c(as.character(shared), layout$randomNames)
  n <- length(separate$fits)
  if (n > start_joint_series) {
    x <- sampled_joint(separate, both, engine, control, handle)$x
  } else x <- fit_joint(separate, both, engine, control)$coefficients
  x <- unname(x)
  s <- layout$shared
  q <- layout$q
  theta <- start$theta
  theta[seq_len(s + q)] <- x[[1]][c(layout$sh[[1]], layout$random[[1]])]
  theta[-seq_len(s + q)] <- 0
  theta <- population_boundary(theta, layout, s + q + seq_len(q))
  state <- list(x = x, mode = lapply(seq_len(n), function(i)
    x[[i]][layout$random[[i]]]))
  values <- vapply(population_round(handle, layout, theta,
                                    population_free(theta, layout), state),
                   function(r) r$value, 1)
  list(theta = theta, state = state, loglik = -sum(values),
       from = sprintf("the joint fit with %s shared too",
                      paste(layout$randomNames, collapse = ", ")))
}

# Restarts of the inner problems after the outer fit, at most this many.
inner_restarts <- 3L

# Each series' inner problem (own constants and modes) at the estimates
# started again from its separate fit's values (the shared ones the
# population's): where that gains more than inner_gain on where the fit
# left it, the series' warm starts become the better ones. Returns the
# objective there when any did (the outer problem is to go on from
# there), Inf when none did.
inner_gain <- 0.01

population_reseat <- function(handle, layout, context, separate) {
  inner <- inner_gains(handle, layout, context, separate)
  gain <- inner$gain
  better <- which(is.finite(gain) & gain > inner_gain)
  if (!length(better)) return(Inf)
  state <- context$state
  for (field in c("x", "mode", "predictor", "ownHessian")) {
    values <- lapply(inner$there, function(r) r[[field]])
    state[[field]][better] <- values[better]
  }
  context$state <- state
  inner$value - sum(gain[better])
}

# What each series' inner problem gains at the estimates when started
# from its separate fit's values rather than where the fit left it
# (gain, by series; 0 or less where it is at its maximum), the results
# from there (there) and the objective where the fit left them (value).
inner_gains <- function(handle, layout, context, separate) {
  theta <- context$theta
  free <- context$free
  here <- population_round(handle, layout, theta, free, context$state)
  n <- length(layout$names)
  alone <- list(x = lapply(separate$fits, function(f) unname(f$coefficients)),
                mode = lapply(seq_len(n), function(i)
                  unname(separate$fits[[i]]$coefficients)[layout$random[[i]]]))
  there <- population_round(handle, layout, theta, free, alone)
  list(gain = vapply(seq_len(n), function(i)
         here[[i]]$value - there[[i]]$value, 1),
       there = there, value = sum(vapply(here, function(r) r$value, 1)))
}

# Seconds per phase: mark(phase) closes the phase that began at the last
# mark; within, the seconds of named parts of it, which it lists apart.
population_clock <- function() {
  last <- proc.time()[["elapsed"]]
  times <- numeric(0)
  list(mark = function(phase, within = numeric(0)) {
    now <- proc.time()[["elapsed"]]
    times[[phase]] <<- now - last - sum(within)
    for (part in names(within))
      times[[paste0(phase, ": ", part)]] <<- within[[part]]
    last <<- now
  }, times = function() times)
}

# Adds the seconds since started to context$seconds[[what]] (a context
# that keeps none is left so).
add_seconds <- function(context, what, started)
  if (!is.null(context$seconds))
    context$seconds[[what]] <- context$seconds[[what]] +
      proc.time()[["elapsed"]] - started

# Where each series keeps its constants, by natural name as the whole
# data names them (series_natural()): sh, random and own positions, and
# held (own constants held at a limit of the model, as the fit the start
# came from held them).
population_layout <- function(separate, random, shared, correlated,
                              held = NULL) {
  shared <- as.character(shared)
  names <- names(separate$fits)
  natural <- lapply(seq_along(names), function(i)
    series_natural(names(separate$fits[[i]]$coefficients),
                   series_entries(separate, i)))
  positions <- function(wanted, what) lapply(seq_along(names), function(i) {
    at <- match(wanted, natural[[i]])
    if (anyNA(at))
      fail("'%s' names '%s', which series '%s' does not have (its constants: %s)",
           what, wanted[is.na(at)][1], names[i], quoted(natural[[i]]))
    at
  })
  sh <- positions(shared, "shared")
  rnd <- positions(random, "random")
  if (is.null(held)) held <- lapply(separate$fits, function(f)
    which(names(f$coefficients) %in% f$checks$atLimit))
  # Only own constants are held: a shared constant is the population's,
  # and a random one's mode is bounded by the population however far its
  # series' fit alone (or the joint fit) ran.
  held <- lapply(seq_along(names), function(i)
    setdiff(held[[i]], c(sh[[i]], rnd[[i]])))
  own <- lapply(seq_along(names), function(i) {
    free <- separate$fits[[i]]$free
    free[c(sh[[i]], rnd[[i]], held[[i]])] <- FALSE
    which(free)
  })
  q <- length(random)
  cov <- covariance_names(random, correlated)
  list(names = names, natural = stats::setNames(natural, names),
       sh = sh, random = rnd, own = own, held = held,
       shared = length(shared), sharedNames = shared, randomNames = random,
       q = q, correlated = correlated,
       pairs = if (correlated) covariance_pairs(q)
               else matrix(integer(0), 0L, 2L),
       parameterNames = c(shared, random, cov$sd, cov$cor),
       terms = c(unbounded_names(shared), unbounded_names(random),
                 cov$sdTerm, cov$corTerm),
       roles = c(rep("shared", length(shared)), rep("mean", q),
                 rep("sd", q), rep("cor", length(cov$cor))))
}

# The start of the outer problem: the shared constants of the joint fit
# (each random constant then one per series), the median of those
# per-series values as the means and their spread (the median absolute
# deviation, as a standard deviation) as the SDs, correlations 0. Values
# at a limit of the model are left out of the median and the spread, and
# those series start at the mean. Without shared constants the separate
# fits serve.
population_start <- function(separate, random, shared, correlated, engine,
                             control, handle = NULL) {
  n <- length(separate$fits)
  if (length(shared) && n > start_joint_series) {
    joint <- sampled_joint(separate, shared, engine, control, handle)
    x <- joint$x
    held <- joint$held
    from <- sprintf(paste("the joint fit of the shared constants over %d",
                          "of the %d series"), start_joint_series, n)
  } else if (length(shared)) {
    joint <- fit_joint(separate, shared, engine, control)
    x <- joint$coefficients
    held <- lapply(joint$held, which)
    from <- "the joint fit of the shared constants"
  } else {
    x <- lapply(separate$fits, function(f) f$coefficients)
    held <- NULL
    from <- "the separate fits"
  }
  layout <- population_layout(separate, random, shared, correlated, held)
  n <- length(x)
  values <- t(vapply(seq_len(n), function(i) x[[i]][layout$random[[i]]],
                     numeric(layout$q)))
  if (layout$q == 1L) values <- matrix(values, ncol = 1L)
  limited <- vapply(seq_len(n), function(i) {
    fit <- separate$fits[[i]]
    natural <- layout$natural[[i]][layout$random[[i]]]
    natural %in% natural_names_of(fit$checks$atLimit)
  }, logical(layout$q))
  if (layout$q == 1L) limited <- matrix(limited, ncol = 1L) else
    limited <- t(limited)
  usable <- !limited & abs(values) < profile_limit - 1
  own <- values
  dimnames(own) <- list(names(separate$fits), random)
  mean <- vapply(seq_len(layout$q), function(k) {
    v <- values[usable[, k], k]
    if (length(v)) stats::median(v) else stats::median(values[, k])
  }, 1)
  sd <- vapply(seq_len(layout$q), function(k) {
    v <- values[usable[, k], k]
    spread <- if (length(v) >= 2L) stats::mad(v) else NA_real_
    if (!is.finite(spread)) 0.5 else max(spread, start_sd_floor)
  }, 1)
  for (k in seq_len(layout$q)) values[!usable[, k], k] <- mean[k]
  theta <- c(x[[1]][layout$sh[[1]]], mean, log(sd),
             rep(0, nrow(layout$pairs)))
  names(theta) <- layout$parameterNames
  state <- list(x = unname(x), mode = lapply(seq_len(n), function(i)
    values[i, ]))
  list(theta = theta, state = state, layout = layout, from = from,
       sd = stats::setNames(sd, random), own = own, usable = usable)
}

# With many series the shared constants' start is that of a joint fit of
# start_joint_series of them, evenly spread (whose cost grows faster than
# the series, and which the outer problem refines anyway); every series'
# other constants are then refitted with the shared ones there, in one
# round (job_own_fit()). held: as in the joint fit for the series in it,
# as in the separate fit for the others.
start_joint_series <- 100L

sampled_joint <- function(separate, shared, engine, control, handle,
                          size = start_joint_series) {
  n <- length(separate$fits)
  sample <- unique(round(seq(1, n, length.out = size)))
  # A joint fit of this size runs faster in this process than on
  # workers, whose round trips cost more than its series' work.
  joint <- fit_joint(many_subset(separate, sample), shared, fit_engine(NULL),
                     control)
  sh <- lapply(seq_len(n), function(i)
    match(shared, series_natural(names(separate$fits[[i]]$coefficients),
                                 series_entries(separate, i))))
  values <- joint$coefficients[[1]][sh[[sample[1]]]]
  held <- lapply(seq_len(n), function(i) {
    f <- separate$fits[[i]]
    setdiff(which(names(f$coefficients) %in% f$checks$atLimit), sh[[i]])
  })
  held[sample] <- lapply(joint$held, which)
  x <- lapply(seq_len(n), function(i) {
    v <- separate$fits[[i]]$coefficients
    v[sh[[i]]] <- values
    v
  })
  own <- lapply(seq_len(n), function(i) {
    free <- separate$fits[[i]]$free
    free[c(sh[[i]], held[[i]])] <- FALSE
    which(free)
  })
  if (is.null(handle)) {
    handle <- joint_rounds(engine, lapply(separate$fits,
                                             function(f) f$series))
    on.exit(joint_close(handle))
  }
  control <- fit_control(if (is.null(control)) list() else control)
  refits <- joint_round(handle, job_own_fit, lapply(seq_len(n), function(i)
    list(x = x[[i]], own = own[[i]], control = control)),
    what = "population fit")
  x <- stats::setNames(lapply(refits, `[[`, "x"), names(separate$fits))
  x[sample] <- joint$coefficients
  list(x = x, held = held)
}

# The fits of the series at positions 'at' of a fit of many series, as
# fit_joint() takes them.
many_subset <- function(separate, at) {
  out <- unclass(separate)
  out$fits <- separate$fits[at]
  out$errors <- separate$errors[at]
  out$entries <- separate$entries[at]
  out$series <- separate$series[at, , drop = FALSE]
  class(out) <- class(separate)
  out
}

# The SDs start at least here (on the unbounded scale of their
# constants): a spread of nearly 0 would start the outer problem where it
# is flattest.
start_sd_floor <- 0.05

# Which population parameters are estimated: all but those at a boundary
# (an SD at 0, a correlation at -1 or 1) and the correlations of a
# constant whose SD is 0.
population_free <- function(theta, layout) {
  s <- layout$shared
  q <- layout$q
  free <- is.finite(theta)
  zero <- which(theta[s + q + seq_len(q)] == -Inf)
  if (nrow(layout$pairs)) {
    touched <- layout$pairs[, 1] %in% zero | layout$pairs[, 2] %in% zero
    free[s + 2L * q + which(touched)] <- FALSE
  }
  free
}

# theta with the population parameters at positions 'at' on their
# boundary: an SD at 0 (its correlations at 0, which then mean nothing),
# a correlation at -1 or 1 (its atanh at -Inf or Inf), whichever side it
# is on. The SDs go first: a correlation of a constant whose SD goes to 0
# with it stays at 0 (it has no side, and sign(0) * Inf is NaN).
population_boundary <- function(theta, layout, at) {
  s <- layout$shared
  q <- layout$q
  at <- at[order(layout$roles[at] == "cor")]
  for (j in at) {
    if (layout$roles[j] == "cor") {
      if (theta[j] != 0) theta[j] <- sign(theta[j]) * Inf
      next
    }
    theta[j] <- -Inf
    k <- j - s - q
    if (nrow(layout$pairs)) {
      touched <- layout$pairs[, 1] == k | layout$pairs[, 2] == k
      theta[s + 2L * q + which(touched)] <- 0
    }
  }
  theta
}

# One round: every series' job_population() at theta (every population
# parameter) from the state's warm starts: the mode its predictor gives
# (the last mode where there is none). A series whose job failed ends the
# fit, named.
population_round <- function(handle, layout, theta, free, state,
                             details = FALSE) {
  population <- population_payload(population_values(theta, layout))
  payloads <- lapply(seq_along(layout$names), function(i)
    list(x = state$x[[i]], random = layout$random[[i]],
         own = layout$own[[i]], sh = layout$sh[[i]],
         population = population,
         mode = if (is.null(state$predictor[[i]])) state$mode[[i]],
         from = state$predictor[[i]], ownHessian = state$ownHessian[[i]],
         free = free, details = details))
  joint_round(handle, job_population, payloads, what = "population fit")
}

# The warm starts of the next round from the results of one (of finite
# value): each series' vector, its mode, the predictor of its mode and its
# own constants' Hessian.
population_state <- function(state, results) {
  field <- function(name) lapply(results, function(r) r[[name]])
  state$x <- field("x")
  state$mode <- field("mode")
  state$predictor <- field("predictor")
  state$ownHessian <- field("ownHessian")
  state
}

# The objective over the estimated population parameters, in the form
# minimise() takes (as objective_functions() gives a single fit's, with a
# stepHessian for nlminb's steps and the hessian of population_curvature()
# for the polish), each evaluation one round; the rounds of
# finite value update the warm starts in context.
population_functions <- function(handle, layout, context) {
  last <- list(theta = NULL)
  count <- 0L
  evaluate <- function(theta) {
    if (identical(theta, last$theta)) return(last)
    full <- context$theta
    full[context$free] <- theta
    results <- population_round(handle, layout, full, context$free,
                                context$state)
    count <<- count + 1L
    context$rounds <- context$rounds + 1L
    context$evaluations <- context$evaluations +
      sum(vapply(results, function(r) r$evaluations, 1))
    value <- 0
    for (r in results) value <- value + r$value
    gradient <- rep(NA_real_, length(theta))
    slopes <- NULL
    if (is.finite(value)) {
      slopes <- matrix(unlist(lapply(results, function(r) r$gradient)),
                       ncol = length(results))
      gradient <- rowSums(slopes)
      context$state <- population_state(context$state, results)
    } else value <- Inf
    last <<- list(theta = theta, value = value, gradient = gradient,
                  slopes = slopes)
    last
  }
  list(evaluate = evaluate,
       value = function(theta) evaluate(theta)$value,
       gradient = function(theta) {
         g <- evaluate(theta)$gradient
         g[!is.finite(g)] <- 0
         g
       },
       stepHessian = if (length(layout$names) >= outer_product_series *
                           sum(context$free))
         function(theta) {
           slopes <- evaluate(theta)$slopes
           if (is.null(slopes)) return(diag(1, length(theta)))
           tcrossprod(slopes)
         },
       hessian = population_curvature(handle, layout, context),
       count = function() count)
}

# The Hessian of the objective over the elements move of theta (the
# estimated population parameters, as minimise() asks for it), by forward
# differences of its exact gradient with steps of curvature_step relative
# to each element's size (backward where the model is undefined ahead),
# symmetrised: every point in one round, each series starting its
# differences from its own contribution at theta
# (job_population_curvature()). The steps' error is about curvature_step
# of each element's curvature (standard errors to 1e-4), at half the
# rounds of central differences.
curvature_step <- 1e-4

population_curvature <- function(handle, layout, context) {
  function(theta, move = rep(TRUE, length(theta))) {
    full <- context$theta
    full[context$free] <- theta
    at <- which(move)
    steps <- curvature_step * pmax(1, abs(theta[at]))
    point <- function(k, sign)
      replace(full, which(context$free)[at[k]], theta[[at[k]]] +
                sign * steps[k])
    slopes <- population_slopes(handle, layout, context,
                                c(list(full), lapply(seq_along(at), point,
                                                     sign = 1)))
    centre <- slopes[, 1]
    ahead <- slopes[, -1, drop = FALSE]
    back <- which(is.na(ahead[1, ]))
    if (length(back))
      ahead[, back] <- population_slopes(handle, layout, context,
                                         lapply(back, point, sign = -1))
    sign <- ifelse(seq_along(at) %in% back, -1, 1)
    h <- (ahead[at, , drop = FALSE] - centre[at]) /
      rep(sign * steps, each = length(at))
    (h + t(h)) / 2
  }
}

# The gradient of the objective (over the estimated population parameters)
# at each point in thetas (every population parameter), one column each,
# NA where the model is undefined; in one round, without touching the
# warm starts.
population_slopes <- function(handle, layout, context, thetas) {
  results <- population_points(handle, layout, context, thetas,
                               job_population_curvature, "hessian")
  total <- Reduce(`+`, lapply(results, function(r) r$gradients))
  total[, !is.finite(colSums(total))] <- NA_real_
  total
}

# One round of job (job_population_probes() or
# job_population_curvature()) at each point in thetas (every population
# parameter), each series from the warm starts of the state (its last
# mode and the mode its predictor gives), which stay as they were; the
# round's seconds go to context$seconds[[what]].
population_points <- function(handle, layout, context, thetas, job, what,
                              shifts = NULL) {
  started <- proc.time()[["elapsed"]]
  on.exit(add_seconds(context, what, started))
  payload <- points_payload(layout, context, thetas, shifts)
  results <- joint_round(handle, job, lapply(seq_along(layout$names),
                                             payload), what = "population fit")
  context$rounds <- context$rounds + 1L
  context$evaluations <- context$evaluations +
    sum(vapply(results, function(r) r$evaluations, 1))
  results
}

# The payload of series i for population_points(), as a function of i;
# shifts, when given, a move of the last mode for each point, to start
# from there.
points_payload <- function(layout, context, thetas, shifts = NULL) {
  populations <- lapply(thetas, function(theta)
    population_payload(population_values(theta, layout)))
  state <- context$state
  function(i)
    list(x = state$x[[i]], random = layout$random[[i]],
         own = layout$own[[i]], sh = layout$sh[[i]],
         populations = populations, shifts = shifts, mode = state$mode[[i]],
         from = state$predictor[[i]], ownHessian = state$ownHessian[[i]],
         free = context$free)
}

# nlminb's steps take the Hessian of the objective as the sum over the
# series of the outer products of their gradients (each series'
# contribution is the negative log-likelihood of independent data, whose
# gradient's outer product has the Hessian's expectation), which every
# round gives for nothing: from the start of the joint fit it reaches the
# optimum in a few rounds where its own secant steps take dozens. It
# needs enough series to stand for that expectation: this many per
# estimated parameter, or nlminb builds its own.
outer_product_series <- 4L

# The objective at theta with the own constants held, without touching
# the warm starts (a probe of a limit: the others held): the value alone,
# each series from its last mode and the mode its predictor gives, which
# may lie far from the probe (probe_value()).
population_probe <- function(handle, layout, theta, context)
  population_probes(handle, layout, list(theta), context)

# The same at each of the points thetas, in one round.
population_probes <- function(handle, layout, thetas, context) {
  # A probe at which one series' mode is not found is decided
  # (probe_value()): the first few series, in this process, decide those
  # where the modes run off, before the round asks every series about the
  # others, starting each from its last mode moved as the first few
  # series' modes moved (the far points move every series' modes much
  # alike).
  values <- rep(Inf, length(thetas))
  open <- seq_along(thetas)
  shifts <- NULL
  if (!is.null(context$series)) {
    started <- proc.time()[["elapsed"]]
    payload <- points_payload(layout, context, thetas)
    first <- seq_len(min(length(layout$names), probe_pilot))
    pilot <- lapply(first, function(i)
      job_population_probes(context$series[[i]], payload(i)))
    context$evaluations <- context$evaluations +
      sum(vapply(pilot, function(r) r$evaluations, 1))
    found <- matrix(unlist(lapply(pilot, function(r) r$converged)),
                    ncol = length(pilot))
    open <- which(rowSums(!found) == 0)
    shifts <- lapply(open, function(k)
      Reduce(`+`, lapply(first, function(i)
        pilot[[i]]$modes[[k]] - context$state$mode[[i]])) / length(first))
    add_seconds(context, "probes", started)
  }
  if (!length(open)) return(values)
  results <- population_points(handle, layout, context, thetas[open],
                               job_population_probes, "probes",
                               shifts = shifts)
  contributions <- matrix(unlist(lapply(results, function(r) r$values)),
                          ncol = length(results))
  converged <- matrix(unlist(lapply(results, function(r) r$converged)),
                      ncol = length(results))
  values[open] <- vapply(seq_along(open), function(k) {
    value <- probe_value(contributions[k, ], converged[k, ])
    if (is.finite(value)) value else Inf
  }, 1)
  values
}

# The series that decide the probes whose modes run off.
probe_pilot <- 4L

# The function minimise() calls after nlminb to hold elements out of the
# polish: each estimated SD and correlation whose objective on its
# boundary exactly (an SD at 0, a correlation at -1 or 1 on its side) is
# within control$limit of the value reached, and each shared constant
# and mean whose objective at the far point on either side is (the
# others held in both). The fit then sets the first to their boundary;
# the others stay where they are, at a limit of the model, as a single
# fit's constants do. What the objective gains with each SD at 0 is kept
# in context$zeroGain, for its interval.
boundary_hold <- function(handle, layout, context, control) {
  function(theta, value) {
    full <- context$theta
    full[context$free] <- theta
    free <- which(context$free)
    # Every probe in one round: parameter at[m] at the point probes[[m]].
    probes <- list()
    at <- integer(0)
    for (k in seq_along(free)) {
      j <- free[k]
      points <- if (layout$roles[j] %in% c("shared", "mean"))
        lapply(c(-1, 1), function(direction) far_point(full, j, direction))
      else if (layout$roles[j] == "sd" ||
               (layout$roles[j] == "cor" && full[[j]] != 0))
        list(population_boundary(full, layout, j))
      probes <- c(probes, points)
      at <- c(at, rep(k, length(points)))
    }
    held <- rep(FALSE, length(theta))
    if (!length(probes)) return(held)
    gain <- population_probes(handle, layout, probes, context) - value
    for (m in seq_along(probes)) {
      k <- at[m]
      held[k] <- held[k] || gain[m] <= control$limit
      j <- free[k]
      if (layout$roles[j] == "sd") context$zeroGain[[j]] <- gain[m]
    }
    held
  }
}

# The covariance of the estimated population parameters from the Hessian
# minimise() left, when it is positive definite over those bounded by
# the data (the others get 0: the covariance is conditional on them).
population_covariance <- function(best, bounded) {
  h <- best$hessian
  if (is.null(h) || !all(is.finite(h))) return(NULL)
  e <- eigen(h[bounded, bounded, drop = FALSE], symmetric = TRUE)
  if (!all(e$values > 0)) return(NULL)
  v <- matrix(0, nrow(h), ncol(h))
  v[bounded, bounded] <- e$vectors %*% (t(e$vectors) / e$values)
  (v + t(v)) / 2
}

# Each series' arrow-shaped blocks over its own constants and the
# population parameters, in one round, solved together (arrow_solve())
# over those bounded by the data.
population_blocks <- function(handle, layout, theta, free, state, bounded) {
  payloads <- lapply(seq_along(layout$names), function(i)
    list(x = state$x[[i]], random = layout$random[[i]],
         own = layout$own[[i]], sh = layout$sh[[i]],
         mode = state$mode[[i]], from = state$predictor[[i]], free = free,
         theta = theta,
         layout = layout[c("shared", "q", "pairs")]))
  blocks <- joint_round(handle, job_population_blocks, payloads,
                        what = "population fit")
  kept <- lapply(blocks, function(b) {
    b$gShared <- b$gShared[bounded]
    b$hCross <- b$hCross[, bounded, drop = FALSE]
    b$hShared <- b$hShared[bounded, bounded, drop = FALSE]
    b
  })
  list(blocks = blocks, bounded = bounded,
       solved = arrow_solve(kept, sum(bounded)))
}

# Which population parameters and own constants reach a limit of the
# model within control$limit of the objective: the shared constants and
# means the last minimise() held (boundary_hold() probed them at the far
# point on either side, the others held), and each series' own constants
# moved likewise in the series' contribution. outer has a row per
# population parameter.
population_limits <- function(handle, layout, theta, free, context, best,
                              control, final) {
  outer <- rep(FALSE, length(theta))
  outer[which(free)[best$held]] <- TRUE
  outer <- outer & layout$roles %in% c("shared", "mean")
  own <- NULL
  if (any(lengths(layout$own))) {
    population <- population_payload(population_values(theta, layout))
    payloads <- lapply(seq_along(layout$names), function(i)
      list(x = context$state$x[[i]], random = layout$random[[i]],
           own = layout$own[[i]], sh = layout$sh[[i]],
           population = population, mode = context$state$mode[[i]],
           from = context$state$predictor[[i]], free = free,
           gradient = FALSE))
    values <- joint_round(handle, job_population_limits, payloads,
                          what = "population fit")
    context$rounds <- context$rounds + 1L
    own <- lapply(seq_along(values), function(i) {
      v <- values[[i]]$values
      is.finite(v) & v <= final[[i]]$value + control$limit
    })
  }
  list(outer = outer, own = own)
}

# The best objective with population parameter j held at value (unbounded
# scale), the others refitted from 'from' (every population parameter):
# the refit a profile of the outer problem needs (R/fit-population-
# profile.R); with j empty, the whole outer problem refitted from 'from'.
# The state it returns is the parameters it reached, with the series'
# warm starts there as the attribute "warm": a refit from it starts each
# series' inner problem from its modes at that point, not at the fit's
# optimum, from which the inner problems far out may not converge. The
# warm starts of the fit are kept as they were.
population_refit <- function(handle, layout, context, j, value, from,
                             control) {
  saved <- context_place(context)
  on.exit(context_return(context, saved))
  if (!is.null(attr(from, "warm"))) context$state <- attr(from, "warm")
  theta <- c(from)
  theta[j] <- value
  context$theta <- theta
  context$free <- population_free(theta, layout)
  context$free[j] <- FALSE
  fns <- population_functions(handle, layout, context)
  value <- fns$value(theta[context$free])
  if (!is.finite(value))
    return(list(nll = Inf, state = theta, convergence = 1L))
  # With j held nothing may be left to refit (a mean whose SD is at 0).
  if (!any(context$free))
    return(list(nll = value, state = structure(theta, warm = context$state),
                convergence = 0L))
  start <- context$state
  run <- minimise(fns, theta[context$free], control)
  # The warm starts it returns are those at the point reached, which the
  # last evaluation (a trial step) need not have been.
  fns$value(run$par)
  # The inner problems' modes depend on their warm starts, so a run can
  # end above where it started: the start is then the better refit.
  if (!(run$objective <= value))
    return(list(nll = value, state = structure(theta, warm = start),
                convergence = run$convergence))
  theta[context$free] <- run$par
  list(nll = run$objective, state = structure(theta, warm = context$state),
       convergence = run$convergence)
}
