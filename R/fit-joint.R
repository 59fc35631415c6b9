# Joint fits of many series in which some constants are shared: estimated
# once for all series, the others per series. trudavex_fit_many() comes
# here when 'shared' is given, with the separate fits of the series done.
#
# The joint log-likelihood is the sum over the series. It is maximised by
# Newton steps on the whole vector (every series' own constants and the
# shared ones), solved through the Schur complement of the arrow-shaped
# Hessian (arrow_solve()), with a backtracking line search on the joint
# log-likelihood. Each step is one round on the engine whatever the
# number of series: every series gives its log-likelihood along the step
# and its blocks (series_blocks(): exact gradient and Hessian) at the
# full step, which is the step taken near the optimum; a
# shorter step costs a second round for its blocks. The solve in the
# calling process is linear in the number of series.
#
# Why Newton on the whole vector rather than per-series inner fits under
# outer steps on the shared constants: the inner fits would be refitted to
# convergence at every outer step, a fit per series each time, while a
# joint Newton step costs one Hessian per series and reaches the optimum
# in a handful of steps from a good start. The start is made good in two
# moves: the shared constants start at the median of the separate
# estimates (on the unbounded scale: robust to the series that did not
# bound them), and each series' own constants start where they go, to
# first order, as its shared constants move there (from the Hessian of
# its fit alone), or where that is not to be trusted (a constant at a
# limit, a long way to go) are refitted in the first round with the
# shared ones held, so that every series starts in its own basin.
#
# What keeps the number of steps from growing with the number of series:
# at the full shared step each series takes its own step only as far as
# it gains (job_step()), so that one whose quadratic model is poor does
# not shorten the step of all; and one whose own steps cannot gain what
# they promise (its maximum at a kink of the likelihood, such as a
# multiplier at 1, where the largest multiplier changes, or on a ridge)
# is held still in the joint step while the others step on, its
# decrement reported as its own check.
#
# What keeps every series at its maximum: an own constant at a limit of
# the model (the likelihood flat towards it) is held there while the
# others step, as a single fit holds it; a constant a separate fit left
# at a limit is restarted from the value the other series give it and
# from the series' default start. Once the joint steps have converged,
# every series is refitted with the shared constants held, from its
# default start, and those with held constants from where they are with
# the held constants restarted (joint_restart()). Where that gains, the
# series takes it and the joint steps go on; a constant is reported as not
# bounded only where the refits went back to the limit.
#
# Series that cannot be fitted alone (too few observed values for their
# constants) are fitted jointly where they have fewer own constants than
# observed values, from the other series' typical values; the others are
# left out, with the reason, and every other series is fitted.
#
# The trudavex_fit_joint object is built from the result by joint_object()
# (R/fit-joint-methods.R), which describes it.

# Newton iterations end when half the Newton decrement (what one more
# step would gain in log-likelihood) is below this.
joint_tolerance <- 1e-10

joint_max_steps <- 100L

# From this many Newton steps on, the limits of the model are probed at
# every step, not only near the end: a constant that runs off to a limit
# of the model gains less at each step, and would take many more.
limit_probes <- 8L

# Newton steps in a row that each gain less than control$decrement, with
# the decrement below it, that end the iterations.
creeping <- 3L

# At most this many rounds of refits of the series with the shared
# constants held (joint_maximise()), each followed by joint steps where
# a refit gained.
joint_phases <- 4L

# A restart of a series' own constants is taken where it gains more than
# a tenth of control$limit in log-likelihood (what the checks count as no
# change at all).
restart_gain <- function(control) control$limit / 10

# A maximum that a series' default start reaches within this much below
# its own (in log-likelihood) is a rival: the series is refitted from its
# default start again once the shared constants have moved.
rival_margin <- 2

# How far (on the unbounded scale, in any element) the joint steps may
# move a series after its refit from its default start before it is
# refitted from there again.
default_moved <- 0.05

# 'shared' as given: natural constant names, each once.
shared_arg <- function(shared) {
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
  shared
}

# arguments: the values of trudavex_fit()'s arguments the call gave
# (control, fixed, start, rateTerm); columns: each series' data columns,
# as its separate fit had them.
fit_joint <- function(separate, shared, engine, arguments = list(),
                      columns = NULL) {
  control <- fit_control(if (is.null(arguments$control)) list()
                         else arguments$control)
  parts <- joint_parts(separate, shared, arguments, columns)
  if (length(parts$names) < 2L)
    fail("the joint fit needs two or more series it can fit, but %s: %s",
         if (length(parts$names))
           sprintf("only series '%s' is left", parts$names)
         else "none is left",
         paste(sprintf("series '%s': %s", names(parts$leftOut),
                       parts$leftOut), collapse = "; "))
  handle <- joint_rounds(engine, parts$series)
  on.exit(joint_close(handle))
  starts <- if (is.null(arguments$starts)) 1L else arguments$starts
  newton <- joint_maximise(handle, parts, control, starts)
  newton[c("names", "natural", "nobs", "prepared", "data", "leftOut",
           "notes")] <- parts[c("names", "natural", "nobs", "series", "data",
                                "leftOut", "notes")]
  joint_object(separate, shared, newton, newton$own, parts$sh, control,
               newton$held)
}

# The joint maximum from the start that parts gives (see joint_parts():
# names, x, own, sh, natural, refit, limited, seeds; and held, optional,
# the own elements held at a limit from the start): the joint Newton
# steps, then the refits of the series with the shared constants held
# (joint_restart()), and the joint steps again where a refit gained. The
# result of the last joint_newton(), with the steps and rounds of all
# and the table of refits.
joint_maximise <- function(handle, parts, control, starts) {
  n <- length(parts$names)
  sh <- parts$sh
  typical <- joint_typical(parts, parts$x, parts$own, parts$limited)
  newton <- joint_newton(handle, parts$x, parts$own, sh, parts$names,
                         control, refit = parts$refit, typical = typical,
                         held = parts$held)
  steps <- newton$steps
  rounds <- newton$rounds
  restarts <- NULL
  # Every series refitted with the shared constants held where the joint
  # steps left them, from its default start (as a fit of it alone with
  # them fixed would start, 'starts' included: its likelihood may have
  # another basin there), and where constants are held at a limit or its
  # own steps were held still, from where it is, its held constants
  # restarted. Where a refit gains, the series takes it and the joint
  # steps go on from there; after that, the series with constants held or
  # steps held still are refitted, and from their default start again
  # those whose default start reached another maximum close below their
  # own (within rival_margin) and those the joint steps moved by more
  # than default_moved since their last refit from it: as the joint steps
  # move the shared constants, a series' maxima may change places.
  rival <- rep(TRUE, n)
  anchor <- NULL
  for (phase in seq_len(joint_phases)) {
    if (newton$ending != "converged") break
    if (!is.null(anchor))
      rival <- rival | vapply(seq_len(n), function(i)
        max(abs(newton$x[[i]] - anchor[[i]]), 0) > default_moved, TRUE)
    tried <- rival | lengths(newton$held) > 0L | newton$frozen
    if (!any(tried)) break
    typical <- joint_typical(parts, newton$x, newton$own, newton$held)
    again <- joint_restart(handle, newton, tried, parts$names, control,
                           typical, default = rival, starts = starts,
                           seeds = parts$seeds)
    if (is.null(anchor)) anchor <- again$x
    anchor[rival] <- again$x[rival]
    rival <- !is.na(again$rival) & again$rival > restart_gain(control) &
      again$rival <= rival_margin
    rounds <- rounds + 1L
    improved <- which(again$gain > restart_gain(control))
    restarts <- rbind(restarts, data.frame(
      phase = phase, series = sum(tried), improved = length(improved),
      gain = sum(pmax(again$gain, 0), na.rm = TRUE), rivals = sum(rival)))
    if (!length(improved)) break
    kept <- newton$blocks
    kept[improved] <- list(NULL)
    newton <- joint_newton(handle, again$x, again$own, sh, parts$names,
                           control, held = again$held,
                           frozen = newton$frozen, blocks = kept,
                           maxSteps = joint_max_steps - steps)
    steps <- steps + newton$steps
    rounds <- rounds + newton$rounds
  }
  newton$steps <- steps
  newton$rounds <- rounds
  newton$restarts <- restarts
  newton
}

# The series of the joint fit and where each starts. A series fitted
# alone starts from its fit; one that could not be fitted alone is
# prepared from its data columns and starts from the typical values of
# the others, where the joint model identifies it (fewer own constants
# than observed values); else it is left out with the reason. Lists, by
# series of the fit: names, series (prepared), x, own (positions
# estimated, the shared ones excepted), limited (own positions its
# separate fit left at a limit), sh, natural, nobs, data; and leftOut,
# notes for the series left out.
joint_parts <- function(separate, shared, arguments, columns) {
  all <- names(separate$fits)
  parts <- lapply(seq_along(all), function(i) {
    fit <- separate$fits[[i]]
    if (!is.null(fit))
      return(list(series = fit$series, x = fit$coefficients, free = fit$free,
                  data = fit$data, alone = TRUE,
                  limited = names(fit$coefficients) %in% fit$checks$atLimit))
    part <- tryCatch(prepare_part(columns[[i]], arguments),
                     error = function(e) conditionMessage(e))
    if (is.character(part))
      part <- sprintf("it cannot be fitted: %s", part)
    part
  })
  prepared <- vapply(parts, is.list, TRUE)
  natural <- lapply(seq_along(all), function(i) if (prepared[i])
    series_natural(names(parts[[i]]$x), series_entries(separate, i)))
  for (i in which(prepared)) {
    if (anyNA(match(shared, natural[[i]])))
      fail(paste0("'shared' names '%s', which series '%s' does not have ",
                  "(its constants: %s)"),
           shared[is.na(match(shared, natural[[i]]))][1], all[i],
           quoted(natural[[i]]))
  }
  # The shared constants start at the median of the separate estimates.
  alone <- which(vapply(parts, function(p) is.list(p) && p$alone, TRUE))
  if (!length(alone))
    fail(paste0("no series could be fitted alone, which the joint fit ",
                "starts from: series '%s': %s"), all[1],
         separate$errors[[1]])
  start <- vapply(shared, function(k) stats::median(vapply(alone, function(i)
    parts[[i]]$x[[match(k, natural[[i]])]], 1)), 1)
  typical <- typical_values(lapply(parts[alone], `[[`, "x"), natural[alone],
                            lapply(parts[alone], function(p)
                              p$free & !p$limited))
  reasons <- stats::setNames(rep(NA_character_, length(all)), all)
  for (i in seq_along(all)) {
    if (!prepared[i]) {
      reasons[i] <- parts[[i]]
      next
    }
    p <- parts[[i]]
    at <- match(shared, natural[[i]])
    own <- setdiff(which(p$free), at)
    # A series fitted alone starts where its own constants go, to first
    # order, when the shared ones move from its estimates to the start
    # (from the Hessian of its fit). Where that is not to be trusted (a
    # constant at a limit, no positive definite Hessian, a long way to
    # go), its first round refits them.
    moved <- if (p$alone) predict_own(separate$fits[[i]], own, at, start)
    p$refit <- is.null(moved)
    if (!p$refit) p$x[own] <- moved
    p$x[at] <- start
    p$sh <- at
    p$own <- own
    p$nobs <- length(p$series$observed)
    if (!p$alone) {
      if (length(own) >= p$nobs) {
        reasons[i] <- sprintf(paste0(
          "it cannot be fitted alone (%s), and it has %d observed value%s ",
          "for its %d own constant%s: the joint model does not identify ",
          "it either"), separate$errors[[i]], p$nobs,
          if (p$nobs == 1L) "" else "s", length(own),
          if (length(own) == 1L) "" else "s")
        next
      }
      given <- typical[natural[[i]][own]]
      p$x[own[!is.na(given)]] <- given[!is.na(given)]
      p$limited <- logical(length(p$x))
      p$refit <- TRUE
    }
    parts[[i]] <- p
  }
  keep <- which(is.na(reasons))
  names <- all[keep]
  leftOut <- reasons[!is.na(reasons)]
  field <- function(f) stats::setNames(lapply(parts[keep], `[[`, f), names)
  list(names = names, series = field("series"), x = field("x"),
       own = field("own"), sh = field("sh"),
       limited = lapply(parts[keep], function(p) intersect(which(p$limited),
                                                          p$own)),
       natural = stats::setNames(natural[keep], names),
       nobs = stats::setNames(vapply(parts[keep], `[[`, 1L, "nobs"), names),
       data = field("data"), alone = vapply(parts[keep], `[[`, TRUE, "alone"),
       seeds = unname(separate$seeds[names]),
       refit = vapply(parts[keep], `[[`, TRUE, "refit"),
       leftOut = leftOut,
       notes = stats::setNames(lapply(leftOut, function(r)
         sprintf("left out of the joint fit: %s", r)), names(leftOut)))
}

# The own elements (positions own) of a separate fit moved as its
# shared elements (positions sh) move to start, to first order: the
# maximum of the quadratic model its Hessian gives. NULL when the fit
# left a constant at a limit, its Hessian is not positive definite, or
# an own element would move by more than one unit.
predict_own <- function(fit, own, sh, start) {
  if (length(fit$checks$atLimit) || is.null(fit$hessian)) return(NULL)
  x <- fit$coefficients
  if (!length(own)) return(numeric(0))
  at <- match(names(x)[c(own, sh)], rownames(fit$hessian))
  if (anyNA(at)) return(NULL)
  h <- fit$hessian[at, at, drop = FALSE]
  o <- seq_along(own)
  factor <- cholesky(h[o, o, drop = FALSE])
  if (is.null(factor) || !all(is.finite(h))) return(NULL)
  delta <- start - x[sh]
  move <- -backsolve(factor, forwardsolve(t(factor),
                                          h[o, -o, drop = FALSE] %*% delta))
  if (!all(is.finite(move)) || max(abs(move), 0) > 1) return(NULL)
  unname(x[own] + as.vector(move))
}

# A series that its separate fit could not take, prepared from its data
# columns as trudavex_fit() prepares them (the checks of the data, 'fixed'
# and 'start' included), without the check that it has as many observed
# values as constants: the joint model may still identify it.
prepare_part <- function(columns, arguments) {
  multiplier <- if (is.null(columns$multiplier)) 1L else columns$multiplier
  retention <- if (is.null(columns$retention)) 0L else columns$retention
  rateTerm <- isTRUE(arguments$rateTerm)
  layout <- category_layout(multiplier, retention, length(columns$times))
  given <- constant_values(arguments$start, "start", layout)
  held <- constant_values(arguments$fixed, "fixed", layout, whole = FALSE)
  series <- likelihood_series(columns$observed, columns$times, multiplier,
                              retention, layout$multiplierCount,
                              layout$retentionCount, rateTerm)
  x <- start_vector(given, held, series, layout)
  list(series = series, x = x, free = fixed_mask(held, names(x)),
       data = list(observed = columns$observed, times = columns$times,
                   multiplier = multiplier, retention = retention),
       alone = FALSE)
}

# The typical unbounded value of each constant, by natural name: the
# median over the series whose estimate of it is in use (estimated and
# not at a limit). x, natural, use: lists by series.
typical_values <- function(x, natural, use) {
  values <- unlist(lapply(seq_along(x), function(i) unname(x[[i]][use[[i]]])))
  labels <- unlist(lapply(seq_along(x), function(i) natural[[i]][use[[i]]]))
  if (!length(values)) return(stats::setNames(numeric(0), character(0)))
  unlist(lapply(split(values, labels), stats::median))
}

# The typical values by position in each series' vector (NA where no
# series gives one), from the series' current values: their own
# constants in use, the held ones left out.
joint_typical <- function(parts, x, own, held) {
  use <- lapply(seq_along(x), function(i) {
    u <- logical(length(x[[i]]))
    u[setdiff(own[[i]], held[[i]])] <- TRUE
    u
  })
  typical <- typical_values(x, parts$natural, use)
  lapply(seq_along(x), function(i) unname(typical[parts$natural[[i]]]))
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

# A series' own elements (positions own of x) refitted by nlminb with the
# exact gradient, the others held; x is kept when the refit does not
# improve on it. The negative log-likelihood comes with it.
own_refit <- function(series, x, own, control) {
  used <- seq_along(x) %in% own
  fns <- objective_functions(series, x, used)
  value <- fns$value(x[used])
  if (!is.finite(value)) return(list(x = x, nll = Inf))
  # In the box of a single fit (fit_box()): a constant that runs off to a
  # limit of the model stops at its edge, where the probes of the limits
  # find it.
  run <- nlminb_in_box(fns, x[used], control,
                       fit_box(names(x)[used], series), control$iter.max)
  if (is.finite(run$objective) && run$objective <= value) {
    x[used] <- run$par
    value <- run$objective
  }
  list(x = x, nll = value)
}

# Which of the positions own of x reach a limit of the model within the
# tolerance (limit_sides()), in the order of own.
own_limits <- function(series, x, own, nll, tolerance) {
  if (!length(own) || !is.finite(nll)) return(logical(length(own)))
  free <- seq_along(x) %in% own
  sides <- limit_sides(series, x, free, nll, tolerance)
  sides[, 1] | sides[, 2]
}

# One series' own constants refitted with the others held, from x. A
# constant the refit leaves at a limit of the model (payload$restart, or
# as its probe finds) is restarted from its typical value (payload$typical,
# by position; NA where there is none) and from the series' default start,
# all own constants refitted from each; the best is kept. With payload$own
# all of a series' estimated constants, this is the series' fit alone.
job_own_fit <- function(series, payload) {
  x <- payload$x
  own <- sort(payload$own)
  control <- payload$control
  if (!length(own))
    return(list(x = x, nll = undefined_as_inf(-series_loglik(series, x,
                                                             -Inf))))
  best <- own_refit(series, x, own, control)
  restart <- payload$restart
  if (is.null(restart))
    restart <- own[own_limits(series, best$x, own, best$nll, control$limit)]
  if (!length(restart)) return(best)
  layout <- list(multiplierCount = series$multiplierCount,
                 retentionCount = series$retentionCount)
  default <- default_start(series, layout)
  typical <- payload$typical
  if (is.null(typical)) typical <- rep(NA_real_, length(x))
  froms <- list(ifelse(is.na(typical[restart]), default[restart],
                       typical[restart]), default[restart])
  froms <- froms[!duplicated(froms)]
  for (from in froms) {
    y <- best$x
    y[restart] <- from
    run <- own_refit(series, y, own, control)
    if (run$nll < best$nll - restart_gain(control) / 10) best <- run
  }
  best
}

# A series' blocks at payload$x (first refitting its own constants with
# the shared ones held when payload$refit), with what the checks need of
# the limits of the model there (job_limits()), computed with the blocks
# since it costs little beside them and saves a round at the end.
job_blocks <- function(series, payload) {
  if (isTRUE(payload$skip)) return(list())
  x <- payload$x
  atLimit <- NULL
  # At the start of a joint fit (payload$rescue), a series whose start is
  # outside the model or that is to be refitted there (its own constants
  # from its fit alone, at a ridge or a limit, with the shared ones moved:
  # its likelihood may be finite there and yet far below its maximum) is
  # refitted from there, from the typical values of the others and from
  # its default start, and takes the best.
  if (isTRUE(payload$rescue) && length(payload$own) &&
      (isTRUE(payload$refit) || !is.finite(series_loglik(series, x, -Inf)))) {
    own <- payload$own
    typical <- payload$typical[own]
    layout <- list(multiplierCount = series$multiplierCount,
                   retentionCount = series$retentionCount)
    default <- default_start(series, layout)[own]
    froms <- list(x[own], ifelse(is.na(typical), default, typical), default)
    best <- list(x = x, nll = Inf)
    for (from in froms[!duplicated(froms)]) {
      y <- replace(x, own, from)
      if (!is.finite(series_loglik(series, y, -Inf))) next
      run <- job_own_fit(series, list(x = y, own = own,
                                      control = payload$control,
                                      typical = payload$typical))
      if (run$nll < best$nll) best <- run
    }
    if (is.finite(best$nll)) {
      x <- best$x
      atLimit <- own_limits(series, x, own, best$nll, payload$control$limit)
      payload$refit <- FALSE
    } else payload$refit <- TRUE
  }
  if (isTRUE(payload$refit)) {
    refit <- job_own_fit(series, list(x = x, own = payload$own,
                                      control = payload$control,
                                      typical = payload$typical))
    x <- refit$x
    # Own constants the refit left at a limit of the model.
    atLimit <- own_limits(series, x, payload$own, refit$nll,
                          payload$control$limit)
  }
  blocks <- series_blocks(series, x, payload$own, payload$sh)
  blocks$x <- x
  blocks$atLimit <- atLimit
  blocks$limits <- if (!isFALSE(payload$limits) && is.finite(blocks$nll))
    job_limits(series, list(x = x, own = payload$own, sh = payload$sh,
                            nll = blocks$nll, limit = payload$control$limit))
  blocks
}

# The log-likelihood at each trial length of the joint step
# (payload$lengths), and at the full shared step, the series' own step at
# each of payload$ownLengths (0 among them: its own constants kept where
# they are), the series taking the best of these: a series whose own step
# overshoots then shortens its own step, not the step of all. Its blocks
# are taken there (payload$blocks): near the optimum the full joint step
# is the one taken, and its blocks are then ready without another round.
# x with its own elements (positions own) moved by step and kept in the
# box of a single fit (fit_box(); box: its bounds over the whole vector,
# without the rates' floor, so that the calling process has the same
# without the series): a series whose quadratic model is poor would
# otherwise step to where its likelihood is flat to rounding and its
# gradient undefined.
own_step <- function(x, own, step, box)
  pmin(pmax(x[own] + step, box$lower[own]), box$upper[own])

job_step <- function(series, payload) {
  x <- payload$x
  own <- payload$own
  sh <- payload$sh
  box <- fit_box(names(x))
  trial <- function(a, b, direction = payload$stepOwn) {
    y <- x
    y[own] <- own_step(x, own, b * direction, box)
    y[sh] <- x[sh] + a * payload$stepShared
    y
  }
  loglik <- vapply(payload$lengths, function(a)
    series_loglik(series, trial(a, a), -Inf), 1)
  if (!isTRUE(payload$blocks))
    return(list(loglik = loglik))
  # The own direction offered at the full shared step: the joint step's,
  # unless the caller offers another (payload$ownDirection).
  direction <- if (is.null(payload$ownDirection)) payload$stepOwn
               else payload$ownDirection
  lengths <- if (length(own)) payload$ownLengths else 1
  ownLoglik <- vapply(lengths, function(b)
    series_loglik(series, trial(1, b, direction), -Inf), 1)
  k <- which.max(ownLoglik)
  full <- if (length(k) && is.finite(ownLoglik[k]))
    job_blocks(series, list(x = trial(1, lengths[k], direction),
                            own = own, sh = sh, control = payload$control,
                            limits = payload$limits))
  list(loglik = loglik, ownLoglik = ownLoglik,
       best = if (length(k)) ownLoglik[k] else -Inf, full = full)
}

# Newton iterations from x with the given own and shared positions (each
# series' own constants refitted first when refit, with typical values
# for the restarts of constants at a limit). held: per series, own
# elements already held at a limit. Ends with the blocks at the final x,
# with the limits of the model there when checks. Returns the state
# (x, own, held, blocks), the last solve, and the counts.
joint_newton <- function(handle, x, own, sh, names, control,
                         refit = FALSE, checks = TRUE,
                         maxSteps = joint_max_steps, held = NULL,
                         typical = NULL, tolerance = joint_tolerance,
                         frozen = NULL, blocks = NULL) {
  n <- length(x)
  # The lengths of the joint step tried (the full one, then halves), and
  # of each series' own step at the full shared step (0: not moved).
  lengths <- 2^-(0:7)
  ownLengths <- c(2^-(0:4), 0)
  history <- numeric(0)
  steps <- rounds <- 0L
  ending <- "the step limit was reached"
  if (is.null(held)) held <- lapply(seq_len(n), function(i) integer(0))
  if (is.null(frozen)) frozen <- logical(n)
  round <- function(job, payload) {
    rounds <<- rounds + 1L
    joint_round(handle, job, lapply(seq_len(n), payload), names)
  }
  blocks_at <- function(x, limits, refit = FALSE, only = rep(TRUE, n),
                        rescue = FALSE) {
    done <- round(job_blocks, function(i)
      if (only[i])
        list(x = x[[i]], own = own[[i]], sh = sh[[i]], control = control,
             refit = refit[[min(i, length(refit))]], limits = limits,
             typical = typical[[i]], rescue = rescue)
      else list(skip = TRUE))
    done[!only] <- blocks[!only]
    done
  }
  # Own constants found at a limit (by the refit, or by the probe of the
  # limits) are held from here on: their rows leave the blocks.
  hold_limits <- function() {
    for (i in seq_len(n)) {
      b <- blocks[[i]]
      at <- b$atLimit
      if (!is.null(b$limits)) at <- if (is.null(at)) b$limits$own
                                    else at | b$limits$own
      if (is.null(at) || !any(at)) next
      keep <- !at
      b <- reduce_blocks(b, keep)
      b$atLimit <- NULL
      if (!is.null(b$limits)) b$limits$own <- b$limits$own[keep]
      blocks[[i]] <<- b
      held[[i]] <<- sort(c(held[[i]], own[[i]][at]))
      own[[i]] <<- own[[i]][keep]
      slow[i] <<- 0L
    }
  }
  slow <- integer(n)
  # Blocks given for some series (those a restart left as they were) are
  # kept; the others are taken.
  if (is.null(blocks)) blocks <- vector("list", n)
  blocks <- blocks_at(x, FALSE, refit,
                      only = vapply(blocks, is.null, TRUE),
                      rescue = !is.null(typical))
  x <- stats::setNames(lapply(blocks, function(b) b$x), names)
  boxes <- lapply(x, function(v) fit_box(names(v)))
  fallbacks <- 0L
  full <- FALSE
  resolved <- FALSE
  iterations <- 0L
  repeat {
    iterations <- iterations + 1L
    hold_limits()
    nll <- 0
    for (b in blocks) nll <- nll + b$nll
    if (!is.finite(nll))
      fail("the joint log-likelihood is undefined at the start of its fit")
    history <- c(history, -nll)
    solved <- arrow_solve(blocks, length(sh[[1]]), frozen,
                          covariance = FALSE)
    parts <- solved$decrement$own
    decrement <- sum(parts[!frozen]) + solved$decrement$shared
    if (is.finite(decrement) && decrement / 2 <= tolerance) {
      ending <- "converged"
      break
    }
    # Steps that go on gaining less than the gradient check's threshold,
    # where the decrement is below it too, gain nothing the check counts
    # (a constant creeping along a flat ridge or towards a limit).
    if (is.finite(decrement) && decrement / 2 <= control$decrement &&
        length(history) > creeping &&
        all(diff(utils::tail(history, creeping + 1L)) < control$decrement)) {
      ending <- "converged"
      break
    }
    if (steps >= maxSteps || iterations > 3L * maxSteps) break
    # The limits are wanted at the end only: with the full step taken from
    # where a step would gain little, that is likely the end.
    limits <- checks && is.finite(decrement) &&
      (decrement / 2 <= 1e-5 || steps >= limit_probes)
    # Once full steps are being taken, the shorter joint steps are tried
    # only when the full one fails (in a round of their own).
    tried <- if (full) 1 else lengths
    # A series held still, or whose own block is not positive definite, is
    # offered its own Newton step: it takes it as far as it gains (and a
    # series held still shows whether it can move again).
    apart <- frozen | !solved$positive$own
    trials <- round(job_step, function(i)
      list(x = x[[i]], own = own[[i]], sh = sh[[i]],
           stepOwn = solved$own[[i]],
           ownDirection = if (apart[i]) solved$ownNewton[[i]],
           stepShared = solved$shared, lengths = tried,
           ownLengths = ownLengths, control = control, limits = limits,
           blocks = TRUE))
    # A series whose own step gains it less than an eighth of what its
    # part of the decrement promises, two steps running (a kink or a ridge
    # of its likelihood, where the quadratic model fails), is held still
    # in the joint step: its part no longer counts, and it is offered its
    # own Newton step at each step instead, which it takes as far as it
    # gains. It moves with the others again once that gains it a quarter
    # of what it promises.
    gain <- vapply(trials, function(t) {
      kept <- t$ownLoglik[length(t$ownLoglik)]
      if (length(t$ownLoglik) > 1L && is.finite(kept))
        max(t$ownLoglik) - kept else Inf
    }, 1)
    slow <- ifelse(parts / 2 > tolerance & gain < parts / 8, slow + 1L, 0L)
    stuck <- ifelse(frozen, gain < parts / 4, slow >= 2L)
    changed <- !identical(stuck, frozen)
    frozen <- stuck
    # Armijo's condition on the joint negative log-likelihood: at least a
    # small part of the gain the step's slope promises. At the full shared
    # step, each series as it chose.
    armijo <- function(total, a) is.finite(total) &
      -total <= nll + 1e-4 * a * -decrement
    best <- 0
    for (t in trials) best <- best + t$best
    if (armijo(best, 1)) {
      steps <- steps + 1L
      full <- TRUE
      resolved <- FALSE
      blocks <- lapply(trials, function(t) t$full)
      x <- stats::setNames(lapply(blocks, function(b) b$x), names)
      next
    }
    full <- FALSE
    if (length(tried) == 1L)
      trials <- round(job_step, function(i)
        list(x = x[[i]], own = own[[i]], sh = sh[[i]],
             stepOwn = solved$own[[i]], stepShared = solved$shared,
             lengths = lengths))
    total <- numeric(length(lengths))
    for (t in trials) total <- total + t$loglik
    accepted <- which(armijo(total, lengths))
    accepted <- accepted[accepted > 1L]
    if (!length(accepted)) {
      if (is.finite(decrement) && decrement / 2 <= control$decrement) {
        ending <- "converged"
        break
      }
      # With the series that cannot be improved held still, the step is
      # solved again on the same blocks, once.
      if (changed && !resolved) {
        resolved <- TRUE
        next
      }
      # Else each series takes its own Newton step, the shared constants
      # held (separate problems then, each with its own step length), and
      # the joint steps go on from there.
      if (fallbacks >= 2L) {
        ending <- "no step along the Newton direction improved"
        break
      }
      fallbacks <- fallbacks + 1L
      alone <- round(job_step, function(i)
        list(x = x[[i]], own = own[[i]], sh = sh[[i]],
             stepOwn = solved$ownNewton[[i]], stepShared = 0,
             lengths = lengths))
      for (i in seq_len(n)) {
        better <- which(alone[[i]]$loglik > -blocks[[i]]$nll)
        if (length(better)) x[[i]][own[[i]]] <- own_step(
          x[[i]], own[[i]], lengths[better[1]] * solved$ownNewton[[i]],
          boxes[[i]])
      }
      blocks <- blocks_at(x, limits)
      resolved <- FALSE
      next
    }
    steps <- steps + 1L
    resolved <- FALSE
    a <- lengths[accepted[1]]
    for (i in seq_len(n)) {
      y <- x[[i]]
      y[own[[i]]] <- own_step(y, own[[i]], a * solved$own[[i]], boxes[[i]])
      y[sh[[i]]] <- y[sh[[i]]] + a * solved$shared
      x[[i]] <- y
    }
    blocks <- blocks_at(x, limits)
  }
  if (checks && any(vapply(blocks, function(b) is.null(b$limits), TRUE))) {
    blocks <- blocks_at(x, TRUE)
    hold_limits()
  }
  solved <- arrow_solve(blocks, length(sh[[1]]), frozen)
  list(x = x, nll = nll, blocks = blocks, solved = solved, steps = steps,
       rounds = rounds, ending = ending, history = history, own = own,
       held = held, frozen = frozen)
}

# The series marked tried, each refitted with the shared constants held
# where the joint steps left them (job_restart()). Where a refit gains
# more than restart_gain(), the series takes it and its held
# constants are released (the probe of the next joint steps holds them
# again if they are still at a limit). Returns the new state and each
# series' gain (NA where it was not tried).
joint_restart <- function(handle, newton, tried, names, control, typical,
                          default, starts, seeds) {
  n <- length(newton$x)
  default <- rep_len(default, n)
  done <- joint_round(handle, job_restart, lapply(seq_len(n), function(i)
    if (tried[i])
      list(x = newton$x[[i]], nll = newton$blocks[[i]]$nll,
           own = sort(c(newton$own[[i]], newton$held[[i]])),
           restart = newton$held[[i]], frozen = newton$frozen[i],
           default = default[i], starts = starts, seed = seeds[[i]],
           control = control, typical = typical[[i]])
    else list(skip = TRUE)), names)
  gain <- rival <- rep(NA_real_, n)
  x <- newton$x
  own <- newton$own
  held <- newton$held
  for (i in which(tried)) {
    gain[i] <- newton$blocks[[i]]$nll - done[[i]]$nll
    rival[i] <- done[[i]]$rival - done[[i]]$nll
    if (gain[i] > restart_gain(control)) {
      x[[i]] <- done[[i]]$x
      own[[i]] <- sort(c(own[[i]], held[[i]]))
      held[[i]] <- integer(0)
    }
  }
  list(x = x, own = own, held = held, gain = gain, rival = rival)
}

# One series' refits with the shared constants held (payload$nll: its
# negative log-likelihood at payload$x): where constants are held at a
# limit (payload$restart) or its own steps were held still, from x with
# the held constants restarted (job_own_fit()); with payload$default,
# from its default start and, for payload$starts above 1, from jittered
# copies of it (normal, sd control$jitter, from the series' own stream,
# so that the refits do not depend on where they run). The best is kept,
# with (rival) the best negative log-likelihood from the default starts.
job_restart <- function(series, payload) {
  if (isTRUE(payload$skip)) return(list())
  x <- payload$x
  own <- payload$own
  control <- payload$control
  best <- list(x = x, nll = payload$nll)
  rival <- Inf
  take <- function(run) if (run$nll < best$nll) best <<- run
  if (length(payload$restart) || isTRUE(payload$frozen))
    take(job_own_fit(series, list(
      x = x, own = own, control = control, typical = payload$typical,
      restart = if (length(payload$restart)) payload$restart)))
  if (isTRUE(payload$default) && length(own)) {
    layout <- list(multiplierCount = series$multiplierCount,
                   retentionCount = series$retentionCount)
    from <- default_start(series, layout)[own]
    froms <- list(from)
    if (payload$starts > 1L) {
      assign(".Random.seed", payload$seed, envir = globalenv())
      for (k in seq_len(payload$starts - 1L))
        froms[[k + 1L]] <- from + stats::rnorm(length(from),
                                                sd = control$jitter)
    }
    for (from in froms) {
      y <- x
      y[own] <- from
      run <- own_refit(series, y, own, control)
      rival <- min(rival, run$nll)
      take(run)
    }
  }
  best$rival <- rival
  best
}

# The verdicts of a joint fit, per series and for the shared block, in
# the terms of a single fit's checks (fit_checks()): the Newton decrement
# split into each series' part and the shared part, positive definite
# blocks (each H_ii, and the Schur complement S of the series kept in the
# covariance: the whole Hessian of those is positive definite iff all
# are), their conditions, and the constants at a limit of the model
# (moving one there costs less than control$limit in joint
# log-likelihood). A series whose own block is not positive definite is
# held out of the covariance (heldOut), and one whose own Newton step
# could not improve it was held still at the end (frozen).
joint_checks <- function(newton, own, sh, control, natural) {
  blocks <- newton$blocks
  solved <- newton$solved
  n <- length(blocks)
  condition <- function(h, positive)
    hessian_spectrum(h, positive = positive)$condition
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
    heldOut = solved$heldOut,
    frozen = if (is.null(newton$frozen)) logical(n) else newton$frozen,
    conditionOwn = vapply(seq_len(n), function(i)
      condition(blocks[[i]]$hOwn, solved$positive$own[i]), 1),
    conditionShared = condition(solved$schur, solved$positive$shared),
    limitOwn = lapply(seq_len(n), function(i)
      natural[[i]][own[[i]][far[[i]]$own]]),
    limitShared = natural[[1]][sh[[1]]][sharedAtLimit],
    leftOut = if (is.null(newton$leftOut)) character(0) else newton$leftOut,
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
    y <- far_point(x, payload$sh[k], direction)
    shared[k, s] <- -series_loglik(series, y, -Inf)
  }
  list(own = sides[, 1] | sides[, 2], shared = shared)
}

# The prepared series of a joint fit, in the order of its series.
joint_prepared <- function(object)
  lapply(unname(object$data), function(d) d$series)
