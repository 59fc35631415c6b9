# Joint fits (trudavex_fit_joint): the object built from the joint
# optimiser's result (R/fit-joint.R), and its methods.
#
# Parameters are named as the covariance and the intervals show them: a
# shared constant by its name ("timeOffset"), a constant of one series by
# the series and its name ("s01:firstRate"); on the unbounded scale the
# names are those of the vector ("log(timeOffset)", "s01:log(firstRate)").
# The order is the shared block, then the series in turn, each in the
# order of the vector (parameter_labels(), R/parameter-table.R).
#
# A trudavex_fit_joint object is a list (new_fit(), R/fit-constructor.R):
#   call, by, series  as in a trudavex_fit_many object
#   shared      the natural names of the shared constants
#   data        named list by series: the data as fitted (data: the
#               columns, series: the prepared series, call, rateTerm),
#               the very objects the separate fits hold, not copies
#   settings    control, and the engine the fit ran on (in words)
#   optimizer   the Newton iterations: their number (steps), how they
#               ended (ending) and the joint log-likelihood after each
#               (loglik)
#   report      at the optimum: loglik (joint), seriesLoglik, nobs (per
#               series); coefficients (each series' whole unbounded
#               vector, the shared elements holding the shared values),
#               free (each series' own estimated elements, held ones
#               excluded), held (own elements held at a limit of the
#               model), sharedAt (the positions of the shared constants in
#               each series' vector, in the order of 'shared'), natural
#               (each vector's natural names as the whole data names
#               them); hessian (the blocks own, cross and shared of the
#               negative log-likelihood on the unbounded scale), inverse
#               (the pieces of its inverse, arrow_solve(); NULL when the
#               Hessian is not positive definite), checks (joint_checks())
#               and limits (the constants at a limit, by part)
#   parameters  the parameter table: part "shared" for the shared
#               constants, each series' name for its own
#   verdicts    the checks, part "" for the optimiser, each series' name
#               and "shared"
#   separate    the trudavex_fit_many object of the separate fits the
#               joint fit started from
#   engine      how the fit ran, in words
# Until the joint and verdicts branches read the parts, the former fields
# (coefficients, free, held, sharedAt, natural, loglik, seriesLoglik,
# nobs, hessian, inverse, checks, control) stay readable by those names.

# Above this many parameters vcov() wants the series named: the whole
# matrix is dense (every series is correlated with every other through the
# shared constants) and its size grows with the square of their number.
joint_vcov_limit <- 2000L

# The joint fit from the optimiser's result: newton (joint_maximise(),
# with the fields of joint_parts(): names, natural, nobs, prepared, data,
# leftOut, notes), the own and shared positions in each series' vector
# (own, sh) and the own elements held at a limit (held), with the
# separate fits it started from. A series only the joint fit could fit
# has no separate fit: its data are those joint_parts() prepared.
joint_object <- function(separate, shared, newton, own, sh, control,
                         held) {
  names <- newton$names
  x <- stats::setNames(newton$x, names)
  natural <- unname(newton$natural)
  checks <- joint_checks(newton, own, sh, control, natural)
  # Held constants are at a limit by what held them.
  checks$limitOwn <- lapply(seq_along(x), function(i)
    natural[[i]][sort(c(held[[i]],
                        match(checks$limitOwn[[i]], natural[[i]])))])
  checks$held <- stats::setNames(lapply(seq_along(x), function(i)
    natural[[i]][held[[i]]]), names)
  mask <- function(i, at) {
    f <- stats::setNames(logical(length(x[[i]])), names(x[[i]]))
    f[at] <- TRUE
    f
  }
  free <- stats::setNames(lapply(seq_along(x), function(i)
    mask(i, own[[i]])), names)
  heldMask <- stats::setNames(lapply(seq_along(x), function(i)
    mask(i, held[[i]])), names)
  blocks <- newton$blocks
  hShared <- matrix(0, length(shared), length(shared))
  for (b in blocks) hShared <- hShared + b$hShared
  # A series whose own block is not positive definite is held out of the
  # covariance: it has no weights there.
  inverse <- newton$solved$inverse
  if (!is.null(inverse))
    inverse$weights[which(checks$heldOut)] <- list(NULL)
  data <- stats::setNames(lapply(seq_along(names), function(i) {
    f <- separate$fits[[names[i]]]
    if (!is.null(f))
      list(data = f$data, series = f$series, call = f$call,
           rateTerm = f$settings$rateTerm)
    else list(data = newton$data[[i]], series = newton$prepared[[i]],
              call = separate$call, rateTerm = newton$prepared[[i]]$rateTerm)
  }), names)
  report <- list(
    loglik = -newton$nll,
    seriesLoglik = stats::setNames(-vapply(blocks, function(b) b$nll, 1),
                                   names),
    nobs = stats::setNames(as.integer(newton$nobs), names),
    coefficients = x, free = free, held = heldMask,
    sharedAt = stats::setNames(sh, names),
    natural = stats::setNames(natural, names),
    hessian = list(own = lapply(blocks, function(b) b$hOwn),
                   cross = lapply(blocks, function(b) b$hCross),
                   shared = hShared, schur = newton$solved$schur),
    gradient = list(own = lapply(blocks, function(b) b$gOwn),
                    shared = Reduce(`+`, lapply(blocks, function(b)
                      b$gShared), numeric(length(shared)))),
    inverse = inverse, checks = checks,
    limits = joint_limits(data, x, natural, sh, checks, newton, control))
  call <- separate$call
  call$shared <- shared
  out <- new_fit(
    "trudavex_fit_joint", call = call,
    parameters = joint_parameter_table(report, shared),
    verdicts = joint_verdicts(report, data),
    by = separate$by, series = separate$series[names, , drop = FALSE],
    shared = shared, data = data,
    leftOut = newton$leftOut, notes = newton$notes,
    settings = list(control = control, engine = separate$engine),
    optimizer = list(steps = newton$steps, rounds = newton$rounds,
                     ending = newton$ending, loglik = newton$history,
                     restarts = newton$restarts),
    report = report, separate = separate, engine = separate$engine)
  line <- verdict_line(out$verdicts)
  if (!is.null(line)) warn("%s", line)
  out
}

# The parameter table of a joint fit: the shared constants (part
# "shared"), then each series' own constants in the order of its vector:
# free, fixed, or at a limit (held there, or found there at the end),
# with standard errors from the block inverse.
joint_parameter_table <- function(report, shared) {
  names <- names(report$coefficients)
  first <- report$coefficients[[1]]
  sharedNatural <- report$natural[[1]][report$sharedAt[[1]]]
  sharedRole <- ifelse(sharedNatural %in% report$checks$limitShared,
                       "limit", "shared")
  inverse <- report$inverse
  sharedSe <- if (is.null(inverse)) rep(NA_real_, length(shared))
              else sqrt(pmax(diag(inverse$shared), 0))
  own <- lapply(seq_along(names), function(i) {
    x <- report$coefficients[[i]]
    natural <- report$natural[[i]]
    ownAt <- setdiff(seq_along(x), report$sharedAt[[i]])
    free <- report$free[[i]]
    held <- report$held[[i]]
    atLimit <- natural %in% report$checks$limitOwn[[i]]
    role <- ifelse(free | held, ifelse(atLimit | held, "limit", "free"),
                   "fixed")
    se <- rep(NA_real_, length(x))
    freeAt <- which(free)
    if (!is.null(inverse) && length(freeAt) &&
        !is.null(inverse$weights[[i]])) {
      w <- inverse$weights[[i]]
      se[freeAt] <- sqrt(pmax(diag(inverse$own[[i]]) +
                                rowSums((w %*% inverse$shared) * w), 0))
    }
    se[role != "free"] <- NA_real_
    list(constant = natural[ownAt], estimate = unname(x[ownAt]),
         role = role[ownAt], se = se[ownAt])
  })
  # Column by column: a data frame per series would cost the calling
  # process about a millisecond a series.
  column <- function(k) unlist(lapply(own, `[[`, k), use.names = FALSE)
  constant <- c(sharedNatural, column("constant"))
  parameter_table(c(rep("shared", length(shared)),
                    rep(names, vapply(own, function(o) length(o$role), 1L))),
                  constant, unbounded_names(constant),
                  c(unname(first[report$sharedAt[[1]]]), column("estimate")),
                  c(sharedRole, column("role")),
                  c(ifelse(sharedRole == "limit", NA_real_, sharedSe),
                    column("se")))
}

# The verdicts of a joint fit, each part through the row builders of a
# single fit's checks (check_rows()): the joint Newton iterations (part
# ""); each series' block of its own constants, with its log-likelihood's
# bound, its rates, the variance's scale and whether it is in the
# covariance; the shared block (its Schur complement); and the series
# left out of the fit (not fitted, with the reason). data is by series
# what holds the prepared series ($series).
joint_verdicts <- function(report, data) {
  checks <- report$checks
  names <- names(report$coefficients)
  limits <- report$limits
  limited <- function(part) limits[limits$part == part, , drop = FALSE]
  optimiser <- check_rows(list(
    converged = checks$converged, convergence = NA_real_,
    optimiser = "the joint Newton iterations", message = checks$ending,
    steps = checks$steps))
  series <- lapply(seq_along(names), function(i) {
    x <- report$coefficients[[i]]
    natural <- report$natural[[i]]
    shared <- seq_along(x) %in% report$sharedAt[[i]]
    own <- which(report$free[[i]] & !shared)
    block <- block_report(report$hessian$own[[i]], report$gradient$own[[i]],
                          natural[own], checks$positiveOwn[i],
                          checks$finiteOwn[i], checks$decrementOwn[i],
                          checks$conditionOwn[i], checks$limitOwn[[i]],
                          limited(names[i]), checks$thresholds)
    series <- data[[i]]$series
    block["unbounded"] <- list(unbounded_likelihood(
      series, x, report$free[[i]] | report$held[[i]] | shared))
    block$rates <- rate_separation(x)
    block$pearson <- mean_squared_pearson(series, x)
    rows <- check_rows(block, names[i])
    # A series held still in the joint steps: its own steps could not
    # gain what they promised.
    if (isTRUE(checks$frozen[i])) {
      k <- rows$check == "smallGradient" & !is.na(rows$ok) & !rows$ok
      rows$message[k] <- paste0(rows$message[k], ", but no step along it ",
                                "gains: a kink or a ridge of the ",
                                "likelihood, where the series was held ",
                                "still")
    }
    if (is.null(report$inverse)) return(rows)
    inside <- !is.null(report$inverse$weights[[i]])
    verdict_bind(list(rows, verdict_rows(
      names[i], "inCovariance", inside, NA,
      if (inside) "the series' block is in the joint covariance"
      else paste("the series' block of the Hessian is degenerate: it is",
                 "held out of the joint covariance, and its constants have",
                 "no standard errors"))))
  })
  sharedNatural <- report$natural[[1]][report$sharedAt[[1]]]
  block <- block_report(report$hessian$schur, report$gradient$shared,
                        sharedNatural, checks$positiveShared,
                        checks$finiteShared, checks$decrementShared,
                        checks$conditionShared, checks$limitShared,
                        limited("shared"), checks$thresholds)
  leftOut <- checks$leftOut
  verdict_bind(c(list(optimiser), series, list(check_rows(block, "shared")),
                 list(if (length(leftOut))
                   verdict_rows(names(leftOut), "fitted", FALSE, NA,
                                paste("left out of the joint fit:",
                                      leftOut)))))
}

# What check_rows() judges of a block of a joint fit's Hessian (h, over
# the constants labels, with gradient g) from the joint optimiser's
# checks of it.
block_report <- function(h, g, labels, positive, finite, decrement,
                         condition, atLimit, limits, thresholds) {
  spectrum <- if (isTRUE(finite)) hessian_spectrum(h, labels, positive)
  list(positiveDefinite = positive, hessianFinite = finite,
       eigenvalues = spectrum$eigenvalues, decrement = decrement,
       maxGradient = if (length(g)) max(abs(g)) else 0,
       condition = condition, weakestDirection = spectrum$weakestDirection,
       atLimit = atLimit, limits = limits, thresholds = thresholds)
}

# The constants of a joint fit at a limit of the model, with the side
# each went to: a series' own from its own likelihood (only its series
# depends on them), a shared one from the sum over the series. data: by
# series, what holds its prepared series ($series).
joint_limits <- function(data, x, natural, sh, checks, newton, control) {
  rows <- list(limit_rows(character(0), NULL))
  for (i in seq_along(x)) {
    at <- match(checks$limitOwn[[i]], natural[[i]])
    if (!length(at)) next
    free <- seq_along(x[[i]]) %in% at
    series <- data[[i]]$series
    value <- -series_loglik(series, x[[i]], -Inf)
    sides <- limit_sides(series, x[[i]], free, value, control$limit)
    # A constant held where neither end fits as well went towards the end
    # its value points to.
    none <- !sides[, "down"] & !sides[, "up"]
    sides[none, ] <- cbind(x[[i]][at][none] < 0, x[[i]][at][none] >= 0)
    rownames(sides) <- unbounded_names(natural[[i]][at])
    rows[[length(rows) + 1L]] <- limit_rows(names(x)[i], limit_table(sides))
  }
  shared <- natural[[1]][sh[[1]]]
  at <- which(shared %in% checks$limitShared)
  if (length(at)) {
    far <- Reduce(`+`, lapply(newton$blocks, function(b) b$limits$shared))
    sides <- matrix(far[at, , drop = FALSE] <= newton$nll + control$limit,
                    length(at), 2L,
                    dimnames = list(unbounded_names(shared[at]),
                                    c("down", "up")))
    rows[[length(rows) + 1L]] <- limit_rows("shared", limit_table(sides))
  }
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

# The part of one series (fit_part()) at the joint estimates: its own and
# the shared elements are estimated, and their covariance is the series'
# part of the joint one (0 in the rows of own constants held at a limit).
joint_part <- function(object, name) {
  d <- object$data[[name]]
  report <- object$report
  i <- match(name, names(report$coefficients))
  x <- report$coefficients[[i]]
  free <- report$free[[i]]
  held <- report$held[[i]]
  shared <- seq_along(x) %in% report$sharedAt[[i]]
  estimated <- free | held | shared
  v <- NULL
  if (!is.null(report$inverse) && !is.null(report$inverse$weights[[i]])) {
    # joint_covariance() orders the shared block first (in the order of
    # 'shared'), then the series' own free elements in vector order.
    inner <- joint_covariance(object, i)
    at <- c(report$sharedAt[[i]], which(free))
    v <- matrix(0, sum(estimated), sum(estimated))
    k <- match(at, which(estimated))
    v[k, k] <- inner
  }
  fit_part(d$call, d$data, d$series, d$rateTerm, x, estimated, v,
           if (is.null(report$inverse))
             "the joint fit has no covariance (its Hessian is not positive definite)"
           else "the series is held out of the joint fit's covariance")
}

# The covariance on the unbounded scale of the shared block and the
# chosen series (indices), from the pieces of the block inverse:
#   V = blockdiag(0, H_ii^-1 ...) + U S^-1 U',  U = rbind(-I, W_i, ...).
joint_covariance <- function(object, chosen) {
  inverse <- object$report$inverse
  s <- length(object$shared)
  sizes <- vapply(chosen, function(i) sum(object$report$free[[i]]), 1L)
  U <- do.call(rbind, c(list(-diag(1, s)), lapply(chosen, function(i)
    inverse$weights[[i]])))
  V <- U %*% inverse$shared %*% t(U)
  offset <- s
  for (k in seq_along(chosen)) {
    at <- offset + seq_len(sizes[k])
    V[at, at] <- V[at, at] + inverse$own[[chosen[k]]]
    offset <- offset + sizes[k]
  }
  (V + t(V)) / 2
}

vcov.trudavex_fit_joint <- function(object, scale = c("natural", "unbounded"),
                                    series = NULL, ...) {
  no_dots(...)
  scale <- scale_arg(scale)
  chosen <- series_arg(object, series)
  p <- object$parameters
  report <- object$report
  index <- match(chosen, names(report$coefficients))
  rows <- c(which(p$part == "shared"),
            unlist(lapply(chosen, function(name)
              which(p$part == name & estimated_rows(p)))))
  vcov_size_check(object, series, length(rows))
  if (is.null(report$inverse)) {
    warn("no covariance: %s", "the Hessian is not positive definite")
    v <- NULL
  } else {
    # The rows of the block inverse: the shared block, then each chosen
    # series' own free elements; a series' constants at a limit have none,
    # nor has a series held out of the covariance (no block of its own).
    inside <- index[!vapply(report$inverse$weights[index], is.null, TRUE)]
    inner <- joint_covariance(object, inside)
    k <- seq_along(object$shared)
    offset <- length(object$shared)
    for (i in index) {
      free <- report$free[[i]]
      own <- setdiff(seq_along(free), report$sharedAt[[i]])
      estimated <- own[free[own] | report$held[[i]][own]]
      at <- rep(NA_integer_, length(estimated))
      if (i %in% inside) {
        at[free[estimated]] <- offset + seq_len(sum(free[estimated]))
        offset <- offset + sum(free)
      }
      k <- c(k, at)
    }
    v <- inner[k, k, drop = FALSE]
  }
  covariance_matrix(p[rows, , drop = FALSE], v, scale)
}

logLik.trudavex_fit_joint <- function(object, ...) {
  no_dots(...)
  structure(object$report$loglik, df = joint_df(object),
            nobs = sum(object$report$nobs), class = "logLik")
}

joint_df <- function(object) sum(estimated_rows(object$parameters))

nobs.trudavex_fit_joint <- function(object, ...) {
  no_dots(...)
  sum(object$report$nobs)
}

# Where each parameter sits: its series (0 for the shared block), its
# position in that series' vector (for a shared one: the first series'),
# its index among the shared constants, and its label.
joint_positions <- function(object, rows) {
  p <- object$parameters[rows, , drop = FALSE]
  report <- object$report
  series <- match(p$part, names(report$coefficients))
  series[p$part == "shared"] <- 0L
  data.frame(label = parameter_labels(p), series = series,
             at = vapply(seq_len(nrow(p)), function(k)
               match(p$constant[k], report$natural[[max(1L, series[k])]]),
               1L),
             shared = match(p$constant, object$shared) *
               ifelse(series == 0L, 1L, NA_integer_),
             estimate = p$estimate, se = p$std.error,
             stringsAsFactors = FALSE)
}

confint.trudavex_fit_joint <- function(object, parm, level = 0.95,
                                       method = c("wald", "profile"),
                                       scale = c("natural", "unbounded"),
                                       cl = NULL, ...) {
  no_dots(...)
  method <- one_of(method, "method", c("wald", "profile"))
  scale <- scale_arg(scale)
  level <- level_arg(level)
  p <- object$parameters
  rows <- joint_rows(object, if (missing(parm)) NULL else parm, "parm")
  engine <- object_engine(object, cl)
  if (method == "wald") {
    warn_uninformed(p[rows, , drop = FALSE])
    return(wald_matrix(p[rows, , drop = FALSE], level, scale))
  }
  prof <- joint_profile(object, rows, level, 30L, engine)
  out <- profile_confint(prof, names(prof), level, scale)
  rownames(out) <- parameter_labels(p[rows, , drop = FALSE], scale)
  out
}

# The rows of the parameter table that parm names (labels as vcov() and
# confint() name them, a series' own constant alone for every series, or
# positions among the estimated parameters; all when NULL).
joint_rows <- function(object, parm, name) {
  p <- object$parameters
  estimated <- which(estimated_rows(p))
  rows <- parameter_rows(p[estimated, , drop = FALSE], parm, name)
  if (length(attr(rows, "unknown")))
    fail(paste0("'%s' names '%s', which is no estimated parameter of the ",
                "joint fit (shared: %s; per series as 'series:constant', ",
                "e.g. '%s', or a constant alone for every series)"), name,
         attr(rows, "unknown")[1], quoted(object$shared),
         parameter_labels(p)[length(object$shared) + 1L])
  estimated[rows]
}

profile.trudavex_fit_joint <- function(fitted, which = NULL, level = 0.95,
                                       maxSteps = 30L, cl = NULL, ...) {
  profile_dots(...)
  if (!is.null(which) && !length(which))
    fail("'which' must name at least one parameter (NULL for all)")
  rows <- joint_rows(fitted, which, "which")
  level <- level_arg(level)
  maxSteps <- check_count(maxSteps, "maxSteps", 1L)
  joint_profile(fitted, rows, level, maxSteps,
                object_engine(fitted, cl))
}

# The profiles of the parameters in rows of the parameter table, by the
# profile walker (profile_walk()): each held on points stepping out from
# the optimum, the whole joint fit refitted at each point
# (joint_profile_refit()) from the neighbouring point's state, so that a
# side that stays within the cutoff out to the model's limit is
# one-sided, as in a single fit. The state of a point holds each series'
# whole vector (x; see joint_profile_refit()); its table keeps the shared
# constants and, for a series' own constant, that series' own estimated
# ones.
joint_profile <- function(object, rows, level, maxSteps, engine) {
  unbounded <- unbounded_series(object)
  if (length(unbounded))
    fail("no profile: series %s: %s", quoted(names(unbounded)[1]),
         unbounded[[1]], kind = "trudavex_unbounded")
  cutoff <- sqrt(stats::qchisq(level, 1))
  report <- object$report
  names <- names(report$coefficients)
  positions <- joint_positions(object, rows)
  control <- object$settings$control
  handle <- joint_rounds(engine, lapply(object$data, function(d) d$series))
  on.exit(joint_close(handle))
  own <- lapply(report$free, which)
  held <- lapply(report$held, which)
  sh <- report$sharedAt
  # A parameter's value in a state.
  value_of <- function(x, k) {
    i <- positions$series[k]
    if (i == 0L) x[[1]][[sh[[1]][positions$shared[k]]]]
    else x[[i]][[positions$at[k]]]
  }
  walk <- function(optimum) lapply(seq_len(nrow(positions)), function(k) {
    se <- positions$se[k]
    profile_walk(joint_profile_refit(handle, positions[k, ], own, sh, names,
                                     control, held),
                 value_of(optimum$x, k), optimum$nll,
                 if (is.finite(se) && se > 0) profile_growth * se
                 else profile_default_step,
                 cutoff, maxSteps, from = list(x = optimum$x),
                 limits = joint_profile_limits(object, positions[k, ]),
                 tolerance = profile_tolerance(control, optimum$nll))
  })
  whole <- function(state) {
    newton <- joint_newton(handle, state$x, own, sh, names, control,
                           checks = FALSE, held = held)
    list(x = stats::setNames(newton$x, names), nll = newton$nll)
  }
  rounds <- profile_rounds(walk, whole,
                           list(x = report$coefficients,
                                nll = -report$loglik), positions$label)
  p <- object$parameters[rows, , drop = FALSE]
  shared <- unbounded_names(object$shared)
  values <- function(state, k) {
    x <- state$x
    out <- stats::setNames(x[[1]][sh[[1]]], shared)
    i <- positions$series[k]
    if (i == 0L) return(out)
    mine <- x[[i]][own[[i]]]
    c(out, stats::setNames(mine, paste0(names[i], ":", names(mine))))
  }
  profile_object(rounds, positions$label, p$constant, values, level, cutoff,
                 class = "profile.trudavex_fit_joint")
}

# The refit of a joint fit at a point of the profile of one parameter
# (position: a row of joint_positions()): the joint Newton steps over
# every other estimated constant with the parameter held at value
# (unbounded scale) in its series, or in every series for a shared one.
# Constants held at a limit in the fit stay held. A state is list(x =
# each series' whole vector, value = the held value there, previous =
# the x and value of the point before it): the path of the optimum is
# smooth in the held value, so the start is extrapolated along it from
# the last two points, which saves most of the Newton steps (from the
# neighbouring point alone where there is no point before it or the
# extrapolation fails). list(nll, state, convergence) as profile_walk()
# takes it, nll Inf where the model is undefined.
joint_profile_refit <- function(handle, position, own, sh, names, control,
                                held = NULL) {
  i <- position$series
  if (i == 0L) {
    j <- position$shared
    rest <- lapply(sh, function(a) a[-j])
    set <- function(x, value) {
      for (m in seq_along(x)) x[[m]][sh[[m]][j]] <- value
      x
    }
    value_in <- function(x) x[[1]][[sh[[1]][j]]]
  } else {
    at <- position$at
    own[[i]] <- setdiff(own[[i]], at)
    rest <- sh
    set <- function(x, value) {
      x[[i]][at] <- value
      x
    }
    value_in <- function(x) x[[i]][[at]]
  }
  newton <- function(x) {
    point <- tryCatch(
      joint_newton(handle, x, own, rest, names, control, checks = FALSE,
                   held = held, tolerance = control$decrement),
      error = function(e) NULL)
    if (!is.null(point) && is.finite(point$nll)) point
  }
  function(value, from) {
    x <- from$x
    last <- if (is.null(from$value)) value_in(x) else from$value
    point <- NULL
    previous <- from$previous
    if (!is.null(previous) && last != previous$value) {
      r <- (value - last) / (last - previous$value)
      point <- newton(set(lapply(seq_along(x), function(m)
        x[[m]] + r * (x[[m]] - previous$x[[m]])), value))
    }
    if (is.null(point)) point <- newton(set(x, value))
    if (is.null(point))
      return(list(nll = Inf, state = from, convergence = 1L))
    list(nll = point$nll,
         state = list(x = stats::setNames(point$x, names), value = value,
                      previous = list(x = x, value = last)),
         convergence = if (point$ending == "converged") 0L else 1L)
  }
}

# How far a joint profile walks (unbounded scale): the edges of the box
# of its series' fits (fit_box()), for a shared constant the narrowest
# over the series.
joint_profile_limits <- function(object, position) {
  term <- unbounded_names(object$parameters$constant[
    match(position$label, parameter_labels(object$parameters))])
  series <- if (position$series == 0L) seq_along(object$data)
            else position$series
  boxes <- lapply(series, function(i)
    fit_box(term, object$data[[i]]$series))
  c(max(vapply(boxes, function(b) b$lower[[1]], 1)),
    min(vapply(boxes, function(b) b$upper[[1]], 1)))
}

# The log-likelihood of each series fitted alone from the joint estimates
# (its own and the shared constants free, as in a separate fit), on the
# engine.
separate_from_joint <- function(object, engine) {
  report <- object$report
  names <- names(report$coefficients)
  handle <- joint_rounds(engine, lapply(object$data, function(d) d$series))
  on.exit(joint_close(handle))
  done <- joint_round(handle, job_alone, lapply(seq_along(names), function(i)
    list(x = report$coefficients[[i]],
         own = sort(c(which(report$free[[i]] | report$held[[i]]),
                      report$sharedAt[[i]])),
         control = object$settings$control)), names)
  vapply(done, function(r) r$loglik, 1)
}

job_alone <- function(series, payload) {
  x <- job_own_fit(series, payload)$x
  list(loglik = series_loglik(series, x, -Inf))
}

# Likelihood-ratio test of the shared constants: the joint fit against the
# separate fits of the same series (by default those it started from),
# given in either order (anova.trudavex_fit_many() comes here too).
# With test = "bootstrap", a parametric bootstrap of the statistic besides
# (R/fit-bootstrap.R).
anova.trudavex_fit_joint <- function(object, ..., test = c("LR", "bootstrap"),
                                     nsim = 99L, cl = NULL) {
  labels <- vapply(as.list(substitute(list(object, ...)))[-1L],
                   function(e) paste(deparse(e, width.cutoff = 500L),
                                     collapse = " "), "")
  others <- list(...)
  # Against a population fit, the test of its random constants.
  if (length(others) == 1L &&
      inherits(others[[1]], "trudavex_fit_population"))
    return(population_anova(others[[1]], object, rev(labels), cl, test,
                            nsim))
  joint_anova(object, others, labels, cl, test, nsim)
}

# The test, with labels the fits' names as given (the joint fit's first).
joint_anova <- function(object, others, labels, cl, test = "LR",
                        nsim = 99L) {
  test <- one_of(test, "test", c("LR", "bootstrap"))
  nsim <- check_count(nsim, "nsim", 1L)
  engine <- object_engine(object, cl)
  if (length(others) > 1L)
    fail("anova() of a joint fit takes one fit of the separate series")
  if (length(others)) {
    separate <- others[[1]]
    if (!inherits(separate, "trudavex_fit_many"))
      fail("'%s' is not a trudavex_fit_many object (separate fits)",
           labels[2])
  } else {
    separate <- object$separate
    labels <- c(labels, "separate fits")
  }
  report <- object$report
  names <- names(report$coefficients)
  if (length(object$leftOut))
    fail(paste0("'%s' left series '%s' out, which the separate fits ",
                "have: the test needs the same series in both"),
         labels[1], names(object$leftOut)[1])
  check_nested_series(object$separate$fits[names], separate$fits, labels)
  status <- verdict_status(object$verdicts)
  if (any(status == "cannot be trusted"))
    warn("'%s' cannot be trusted: see its summary()", labels[1])
  # A separate fit may stop short of its series' maximum (the delay
  # constants that sharing cures are the ones it cannot pin down), and the
  # test needs the maxima: each series is also refitted alone from the
  # joint estimates, and the better of the two is taken.
  alone <- separate_from_joint(object, engine)
  seriesLoglik <- vapply(seq_along(names), function(i)
    max(separate$fits[[i]]$report$loglik, alone[i]), 1)
  loglik <- c(report$loglik, sum(seriesLoglik))
  df <- c(joint_df(object),
          sum(vapply(separate$fits, fit_df, 1L)))
  nobs <- sum(report$nobs)
  chisq <- c(NA, 2 * diff(loglik))
  ddf <- c(NA, diff(df))
  if (isTRUE(chisq[2] < 0))
    warn(paste0("the separate fits '%s' have a lower log-likelihood than ",
                "the joint fit, which they contain: some did not reach ",
                "their maximum; no p-value"), labels[2])
  p <- ifelse(is.na(chisq) | chisq < 0, NA_real_,
              stats::pchisq(chisq, ddf, lower.tail = FALSE))
  table <- lr_table(
    loglik, df, nobs, chisq, ddf, p, labels,
    c("Likelihood-ratio test of the shared constants\n",
      sprintf("%s: %s shared by %d series\n%s: each series alone",
              labels[1], paste(object$shared, collapse = ", "),
              length(names), labels[2]),
      paste0("(each series' maximum alone is the better of its separate ",
             "fit and its refit from the joint estimates)\n")))
  if (test == "bootstrap")
    table <- bootstrap_anova(table, bootstrap_test(object, separate, chisq[2],
                                                   nsim, engine), labels[1])
  table
}

summary.trudavex_fit_joint <- function(object, level = 0.95, ...) {
  no_dots(...)
  level <- level_arg(level)
  p <- object$parameters
  shared <- p[p$part == "shared", , drop = FALSE]
  table <- series_table(object, level)
  names <- rownames(object$series)
  status <- verdict_status(object$verdicts)
  sharedLabels <- limit_labels(object$report$limits[
    object$report$limits$part == "shared", , drop = FALSE])
  # A shared constant at a limit is at it in every series' row too.
  labels <- series_limit_labels(object)
  if (length(sharedLabels))
    labels <- stats::setNames(lapply(names, function(name)
      c(labels[[name]], sharedLabels)), names)
  structure(list(call = object$call,
                 shared = parameter_matrix(shared, "natural", level),
                 table = table, constants = attr(table, "constants"),
                 by = object$by, engine = object$engine,
                 loglik = object$report$loglik, df = joint_df(object),
                 nobs = sum(object$report$nobs),
                 optimizer = object$optimizer, status = status,
                 labels = labels, sharedLabels = sharedLabels,
                 verdicts = object$verdicts),
            class = "summary.trudavex_fit_joint")
}

print.summary.trudavex_fit_joint <- function(x, digits = 3L, ...) {
  cat(sprintf("Joint fit of %d series by %s, %s\n", nrow(x$table),
              paste(x$by, collapse = ", "), x$engine))
  cat(sprintf(paste0("Log-likelihood %s (df = %d, %d observed values); ",
                     "Newton: %s after %d steps\n"),
              format(x$loglik, nsmall = 2L, digits = digits + 5L), x$df,
              x$nobs, x$optimizer$ending, x$optimizer$steps))
  cat("\nShared constants, natural scale:\n")
  shown <- apply(x$shared, 2L, function(column)
    ifelse(is.na(column), "NA", format(column, digits = digits + 1L)))
  shown <- matrix(shown, nrow(x$shared), dimnames = dimnames(x$shared))
  shown[names(x$sharedLabels), 1L] <- x$sharedLabels
  print(noquote(shown), right = TRUE)
  cat(sprintf("Shared block: %s\n", switch(
    x$status[["shared"]], trusted = "passes every check",
    `not bounded` = "the data do not bound a shared constant (below)",
    "cannot be trusted as it stands (below)")))
  t <- x$table
  shown <- data.frame(logLik = format(t$logLik, nsmall = 2L,
                                      digits = digits + 3L),
                      row.names = rownames(t))
  shown[x$constants] <- estimates_with_errors(t, x$constants, digits,
                                              x$labels)
  shown$status <- t$status
  cat("\nPer series: estimates (standard errors), natural scale:\n")
  print(utils::head(shown, 20L), right = TRUE)
  if (nrow(shown) > 20L)
    cat(sprintf("... and %d more series: see summary(x)$table\n",
                nrow(shown) - 20L))
  cat(paste0(verdict_parts_lines(x$verdicts), "\n"), sep = "")
  invisible(x)
}

print.trudavex_fit_joint <- function(x, ...) {
  no_dots(...)
  print(summary(x))
  invisible(x)
}

glance.trudavex_fit_joint <- function(x, ...) {
  no_dots(...)
  report <- x$report
  glance_row(report$loglik, sum(report$nobs), joint_df(x), x$verdicts,
             nrow(x$series), x$shared)
}

str.trudavex_fit_joint <- function(object, ...) {
  cat("trudavex_fit_joint object: ")
  utils::str(unclass(object), ...)
}

getCall.trudavex_fit_joint <- function(x, ...) .subset2(x, "call")

# The former fields of a joint fit, read from the parts that now hold
# them (see the comment at the top).
joint_legacy <- c(coefficients = "report", free = "report", held = "report",
                  sharedAt = "report", natural = "report", loglik = "report",
                  seriesLoglik = "report", nobs = "report",
                  hessian = "report", inverse = "report", checks = "report",
                  control = "settings")

`$.trudavex_fit_joint` <- function(x, name) {
  value <- .subset2(x, name)
  part <- joint_legacy[name]
  if (is.null(value) && !is.na(part)) .subset2(x, part)[[name]]
  else value
}

`$<-.trudavex_fit_joint` <- function(x, name, value) {
  cls <- oldClass(x)
  x <- unclass(x)
  part <- joint_legacy[name]
  if (!is.na(part) && is.null(x[[name]])) {
    holder <- x[[part]]
    holder[name] <- list(value)
    x[[part]] <- holder
  } else x[[name]] <- value
  # The verdicts and the parameter table are the checks' and the
  # report's own.
  if (!is.na(part) && part == "report")
    x$parameters <- joint_parameter_table(x$report, x$shared)
  if (name == "checks")
    x$verdicts <- with_informed(joint_verdicts(x$report, x$data),
                                x$parameters)
  class(x) <- cls
  x
}
