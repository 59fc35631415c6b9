# Joint fits of many series in which some constants are shared: estimated
# once for all series, the others per series. trudavex_fit_many() comes
# here when 'shared' is given, with the separate fits of the series done.
#
# The joint log-likelihood is the sum over the series. It is maximised by
# Newton steps on the whole vector (every series' own constants and the
# shared ones), solved through the Schur complement of the arrow-shaped
# Hessian (arrow_solve()), with a backtracking line search on the joint
# log-likelihood. Each step is one round on the engine whatever the
# number of series: every series gives its log-likelihood at a ladder of
# step lengths and its blocks (series_blocks(): exact gradient, Hessian
# by central differences of it) at the full step, which is the step taken
# near the optimum; a shorter step costs a second round for its blocks.
# The solve in the calling process is linear in the number of series.
#
# Why Newton on the whole vector rather than per-series inner fits under
# outer steps on the shared constants: the inner fits would be refitted to
# convergence at every outer step, a fit per series each time, while a
# joint Newton step costs one Hessian per series and reaches the optimum
# in a handful of steps from a good start (4 steps for 1,000 series in
# bench/joint.R). The start is made good in two moves: the shared
# constants start at the median of the separate estimates (on the
# unbounded scale: robust to the series that did not bound them), and in
# the first round each series' own constants are refitted with the shared
# ones held there, so that every series starts in its own basin (without
# it the 1,000 series took three times as many steps).
#
# The trudavex_fit_joint object is built from the result by joint_object()
# (R/fit-joint-methods.R), which describes it.

# Newton iterations end when half the Newton decrement (what one more
# step would gain in log-likelihood) is below this.
joint_tolerance <- 1e-10

joint_max_steps <- 100L

# Steps before the constants at a limit are looked for a first time.
joint_first_steps <- 20L

# 'shared' as given: natural constant names, each once.
shared_arg <- function(shared, fixed) {
  if (!is.character(shared) || !length(shared) || anyNA(shared) ||
      any(!nzchar(shared)))
    fail("'shared' must name one or more constants, as coef() names them")
  if (anyDuplicated(shared))
    fail("'shared' names '%s' twice", shared[anyDuplicated(shared)])
  known <- shared %in% constant_names |
    grepl("^(retentionTable|multiplierTable)[1-9][0-9]*$", shared)
  if (!all(known))
    fail(paste0("'shared' names '%s', which is no constant of the model ",
                "(the constants: %s, and table entries such as ",
                "'multiplierTable1')"), shared[!known][1],
         quoted(constant_names))
  both <- intersect(shared, names(unlist(fixed)))
  if (length(both))
    fail(paste0("'%s' is both shared and fixed: a shared constant is ",
                "estimated once for all series; drop it from 'shared' or ",
                "from 'fixed'"), both[1])
  shared
}

fit_joint <- function(separate, shared, engine, control) {
  control <- fit_control(if (is.null(control)) list() else control)
  names <- names(separate$fits)
  failed <- which(!is.na(separate$errors))
  if (length(failed))
    fail(paste0("series '%s' could not be fitted alone, which the joint ",
                "fit starts from: %s"), names[failed[1]],
         separate$errors[[failed[1]]])
  fits <- separate$fits
  x <- lapply(fits, function(f) f$coefficients)
  sh <- lapply(seq_along(fits), function(i) {
    natural <- series_natural(names(x[[i]]), series_entries(separate, i))
    at <- match(shared, natural)
    if (anyNA(at))
      fail(paste0("'shared' names '%s', which series '%s' does not have ",
                  "(its constants: %s)"), shared[is.na(at)][1], names[i],
           quoted(natural))
    at
  })
  own <- lapply(seq_along(fits), function(i) {
    free <- fits[[i]]$free
    free[sh[[i]]] <- FALSE
    which(free)
  })
  # The shared constants start at the median of the separate estimates.
  start <- vapply(seq_along(shared), function(k)
    stats::median(vapply(seq_along(x), function(i) x[[i]][[sh[[i]][k]]], 1)),
    1)
  for (i in seq_along(x)) x[[i]][sh[[i]]] <- start

  handle <- joint_rounds(engine, lapply(fits, function(f) f$series))
  on.exit(joint_close(handle))
  names(x) <- names
  newton <- joint_newton(handle, x, own, sh, names, control, refit = TRUE,
                         maxSteps = joint_first_steps)
  own <- newton$own
  held <- newton$held
  steps <- newton$steps
  # A constant of a series at a limit of the model (where the likelihood is
  # flat towards the limit, so the decrement never vanishes as it runs
  # there) is held where it got to, as a single fit holds it; the fit goes
  # on with the others, conditional on it. Sharing is meant to cure this
  # for the delay constants; others, such as a dispersion going to 0, can
  # remain.
  for (attempt in 1:3) {
    atLimit <- lapply(seq_along(own), function(i)
      own[[i]][newton$blocks[[i]]$limits$own])
    if (newton$ending == "converged" && !any(lengths(atLimit))) break
    if (any(lengths(atLimit))) {
      held <- lapply(seq_along(own), function(i)
        sort(c(held[[i]], atLimit[[i]])))
      own <- lapply(seq_along(own), function(i)
        setdiff(own[[i]], atLimit[[i]]))
    } else if (newton$ending != "the step limit was reached") break
    newton <- joint_newton(handle, newton$x, own, sh, names, control,
                           maxSteps = joint_max_steps - steps)
    steps <- steps + newton$steps
    own <- newton$own
    held <- lapply(seq_along(own), function(i)
      sort(c(held[[i]], newton$held[[i]])))
  }
  newton$steps <- steps
  joint_object(separate, shared, newton, own, sh, control, held)
}

# The natural names of a series' vector as the whole data names them: a
# series fitted without a table entry that others have numbers its
# entries by its own levels (see present_levels()).
series_natural <- function(unbounded, entries) {
  natural <- natural_names_of(unbounded)
  mapped <- natural %in% names(entries)
  natural[mapped] <- entries[natural[mapped]]
  unname(natural)
}

series_entries <- function(separate, i)
  if (length(separate$entries) >= i) separate$entries[[i]]

# One series' own constants refitted with the shared ones held (nlminb
# with the exact gradient), from x. A series whose refit does not improve
# keeps x.
job_own_fit <- function(series, payload) {
  x <- payload$x
  own <- payload$own
  if (!length(own)) return(list(x = x))
  last <- NULL
  evaluate <- function(theta) {
    if (!identical(theta, last$theta)) {
      y <- x
      y[own] <- theta
      value <- series_loglik_gradient(series, y)
      last <<- list(theta = theta, value = -as.vector(value),
                    gradient = -attr(value, "gradient")[own])
    }
    last
  }
  objective <- function(theta) {
    v <- evaluate(theta)$value
    if (is.finite(v)) v else Inf
  }
  gradient <- function(theta) {
    g <- evaluate(theta)$gradient
    if (anyNA(g)) rep(0, length(g)) else g
  }
  before <- objective(x[own])
  run <- stats::nlminb(x[own], objective, gradient,
                       control = payload$control[c("eval.max", "iter.max")])
  if (is.finite(run$objective) && run$objective <= before)
    x[own] <- run$par
  list(x = x)
}

# A series' blocks at payload$x (first refitting its own constants with
# the shared ones held when payload$refit), with what the checks need of
# the limits of the model there (job_limits()), computed with the blocks
# since it costs little beside them and saves a round at the end.
job_blocks <- function(series, payload) {
  x <- payload$x
  atLimit <- NULL
  if (isTRUE(payload$refit)) {
    x <- job_own_fit(series, list(x = x, own = payload$own,
                                  control = payload$control))$x
    # Own constants the refit sent to a limit of the model.
    value <- series_loglik(series, x, -Inf)
    if (is.finite(value)) {
      free <- logical(length(x))
      free[payload$own] <- TRUE
      sides <- limit_sides(series, x, free, -value, payload$control$limit)
      atLimit <- sides[, 1] | sides[, 2]
    }
  }
  blocks <- series_blocks(series, x, payload$own, payload$sh)
  blocks$x <- x
  blocks$atLimit <- atLimit
  blocks$limits <- if (!isFALSE(payload$limits) && is.finite(blocks$nll))
    job_limits(series, list(x = x, own = payload$own, sh = payload$sh,
                            nll = blocks$nll, limit = payload$control$limit))
  blocks
}

# The log-likelihood at each trial step length, and the blocks at the full
# step: near the optimum the full step is the one taken, and its blocks
# are then ready without another round.
job_step <- function(series, payload) {
  x <- payload$x
  trial <- function(a) {
    y <- x
    y[payload$own] <- x[payload$own] + a * payload$stepOwn
    y[payload$sh] <- x[payload$sh] + a * payload$stepShared
    y
  }
  loglik <- vapply(payload$lengths, function(a)
    series_loglik(series, trial(a), -Inf), 1)
  full <- NULL
  if (is.finite(loglik[1]))
    full <- job_blocks(series, list(x = trial(payload$lengths[1]),
                                    own = payload$own, sh = payload$sh,
                                    control = payload$control,
                                    limits = payload$limits))
  list(loglik = loglik, full = full)
}

# Newton iterations from x with the given own and shared positions (each
# series' own constants refitted first when refit). Ends with the blocks
# at the final x, with the limits of the model there when checks.
joint_newton <- function(handle, x, own, sh, names, control,
                         refit = FALSE, checks = TRUE,
                         maxSteps = joint_max_steps) {
  n <- length(x)
  lengths <- 2^-(0:11)
  history <- numeric(0)
  steps <- 0L
  ending <- "the step limit was reached"
  blocks_at <- function(x, refit, limits = TRUE) joint_round(
    handle, job_blocks, lapply(seq_len(n), function(i)
      list(x = x[[i]], own = own[[i]], sh = sh[[i]], control = control,
           refit = refit, limits = limits)), names)
  held <- lapply(seq_len(n), function(i) integer(0))
  # The own constants the refits sent to a limit are held from there on:
  # their rows leave the blocks.
  hold_limits <- function() {
    for (i in seq_len(n)) {
      at <- blocks[[i]]$atLimit
      if (is.null(at) || !any(at)) next
      keep <- !at
      b <- blocks[[i]]
      b$gOwn <- b$gOwn[keep]
      b$hOwn <- b$hOwn[keep, keep, drop = FALSE]
      b$hCross <- b$hCross[keep, , drop = FALSE]
      blocks[[i]] <<- b
      held[[i]] <<- sort(c(held[[i]], own[[i]][at]))
      own[[i]] <<- own[[i]][keep]
    }
  }
  blocks <- blocks_at(x, refit, limits = FALSE)
  x <- stats::setNames(lapply(blocks, function(b) b$x), names)
  hold_limits()
  refits <- 0L
  repeat {
    nll <- 0
    for (b in blocks) nll <- nll + b$nll
    history <- c(history, -nll)
    if (!is.finite(nll))
      fail("the joint log-likelihood is undefined at the start of its fit")
    solved <- arrow_solve(blocks, length(sh[[1]]))
    decrement <- sum(solved$decrement$own) + solved$decrement$shared
    if (is.finite(decrement) && decrement / 2 <= joint_tolerance) {
      ending <- "converged"
      break
    }
    if (steps >= maxSteps) break
    # The limits are wanted at the end only: with the full step taken
    # from where a step would gain little, that is likely the end.
    limits <- checks && is.finite(decrement) && decrement / 2 <= 1e-3
    trials <- joint_round(handle, job_step, lapply(seq_len(n), function(i)
      list(x = x[[i]], own = own[[i]], sh = sh[[i]],
           stepOwn = solved$own[[i]], stepShared = solved$shared,
           lengths = lengths, control = control, limits = limits)), names)
    total <- numeric(length(lengths))
    for (t in trials) total <- total + t$loglik
    # Armijo's condition on the joint negative log-likelihood: at least a
    # small part of the gain the step's slope promises.
    slope <- -decrement
    accepted <- which(is.finite(total) &
                        -total <= nll + 1e-4 * lengths * slope)
    if (!length(accepted)) {
      if (is.finite(decrement) && decrement / 2 <= control$decrement) {
        ending <- "converged"
        break
      }
      # A series whose block is nearly singular can spoil the joint step
      # for all: each series' own constants are refitted with the shared
      # ones held (separate problems then, each with its own step
      # lengths), and the joint steps go on from there.
      if (refits < 2L) {
        refits <- refits + 1L
        blocks <- blocks_at(x, TRUE, limits)
        x <- stats::setNames(lapply(blocks, function(b) b$x), names)
        hold_limits()
        next
      }
      ending <- "no step along the Newton direction improved"
      break
    }
    steps <- steps + 1L
    if (accepted[1] == 1L) {
      blocks <- lapply(trials, function(t) t$full)
      x <- stats::setNames(lapply(blocks, function(b) b$x), names)
      next
    }
    a <- lengths[accepted[1]]
    for (i in seq_len(n)) {
      y <- x[[i]]
      y[own[[i]]] <- y[own[[i]]] + a * solved$own[[i]]
      y[sh[[i]]] <- y[sh[[i]]] + a * solved$shared
      x[[i]] <- y
    }
    blocks <- blocks_at(x, FALSE, limits)
  }
  if (checks && any(vapply(blocks, function(b) is.null(b$limits), TRUE)))
    blocks <- blocks_at(x, FALSE)
  list(x = x, nll = nll, blocks = blocks, solved = solved, steps = steps,
       ending = ending, history = history, own = own, held = held)
}

# The verdicts of a joint fit, per series and for the shared block, in
# the terms of a single fit's checks (fit_checks()): the Newton decrement
# split into each series' part and the shared part, positive definite
# blocks (each H_ii, and the Schur complement S: the whole Hessian is
# positive definite iff all are), their conditions, and the constants at a
# limit of the model (moving one there costs less than control$limit in
# joint log-likelihood).
joint_checks <- function(newton, own, sh, control, natural) {
  blocks <- newton$blocks
  solved <- newton$solved
  n <- length(blocks)
  condition <- function(h, positive) {
    if (!positive) return(Inf)
    if (!length(h)) return(1)
    v <- eigen(h, symmetric = TRUE, only.values = TRUE)$values
    max(v) / min(v)
  }
  far <- lapply(blocks, function(b) b$limits)
  # A shared constant is at a limit when moving it there in every series
  # costs less than the tolerance in the sum.
  farShared <- Reduce(`+`, lapply(far, function(r) r$shared))
  sharedAtLimit <- if (length(sh[[1]]))
    apply(farShared, 1L, function(v) any(is.finite(v) & v <= newton$nll +
                                           control$limit))
    else logical(0)
  list(
    converged = newton$ending == "converged", ending = newton$ending,
    steps = newton$steps,
    decrementOwn = solved$decrement$own / 2,
    decrementShared = solved$decrement$shared / 2,
    finiteOwn = vapply(blocks, function(b) all(is.finite(b$hOwn)) &&
                         all(is.finite(b$hCross)), TRUE),
    finiteShared = all(vapply(blocks, function(b) all(is.finite(b$hShared)),
                              TRUE)),
    positiveOwn = solved$positive$own,
    positiveShared = solved$positive$shared,
    conditionOwn = vapply(seq_len(n), function(i)
      condition(blocks[[i]]$hOwn, solved$positive$own[i]), 1),
    conditionShared = condition(solved$schur, solved$positive$shared),
    limitOwn = lapply(seq_len(n), function(i)
      natural[[i]][own[[i]][far[[i]]$own]]),
    limitShared = natural[[1]][sh[[1]]][sharedAtLimit],
    thresholds = control[c("decrement", "condition", "limit")])
}

# For one series: which own elements reach a limit of the model within
# the tolerance (limit_sides()), and its negative log-likelihood with each
# shared element moved to the limit on either side (one row per shared
# element, columns down and up), for the caller to sum over the series.
job_limits <- function(series, payload) {
  x <- payload$x
  free <- logical(length(x))
  free[payload$own] <- TRUE
  sides <- limit_sides(series, x, free, payload$nll, payload$limit)
  shared <- matrix(NA_real_, length(payload$sh), 2L)
  for (k in seq_along(payload$sh)) for (s in 1:2) {
    direction <- c(-1, 1)[s]
    y <- x
    at <- payload$sh[k]
    y[at] <- direction * max(profile_limit, direction * x[[at]] + 1)
    shared[k, s] <- -series_loglik(series, y, -Inf)
  }
  list(own = sides[, 1] | sides[, 2], shared = shared)
}
