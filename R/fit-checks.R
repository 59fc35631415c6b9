# What says whether a single fit can be trusted, worked out once at the
# optimum, and said in the verdict table (R/verdicts.R). Every check is
# stated in log-likelihood units or on the unbounded scale, where the
# units of the data do not enter: the same series with observed values in
# other units gets the same verdicts (but for the note on the variance's
# scale, which is about the units).
#
#   likelihoodBounded the log-likelihood has a maximum: no observed 0
#                     where the model's mean and variance can go to 0
#                     together (R/fit-unbounded.R); where it has none,
#                     nothing else is judged
#   converged         nlminb converged, or the Newton steps after it
#                     reached the maximum
#   positiveDefinite  the Hessian of the negative log-likelihood over the
#                     bounded constants is positive definite
#   smallGradient     the Newton decrement g' H^-1 g / 2 (what one more
#                     Newton step would gain in log-likelihood) is
#                     negligible; unlike the size of the gradient it means
#                     the same whatever the curvature of the likelihood
#   wellConditioned   the ratio of the extreme eigenvalues of that Hessian
#                     is below control$condition
#   bounded           no constant is at a limit of the model: moving it to
#                     the edge of the fit's box (fit_box()), with the
#                     others held, costs more than control$limit in
#                     log-likelihood
#   startsAgree       no start other than the first reached a higher
#                     maximum on its own; a user's start is compared with
#                     the package's default start (fit_starts())
#   distinctRates     the two rates differ by more than a relative 1e-4
#   varianceScale     (a note) the mean squared Pearson residual is
#                     between 0.5 and 2
#
# A constant at a limit is held there for the other checks: its curvature
# is nil, and its decrement never vanishes as it runs towards the limit.
# The standard errors of the other constants are conditional on it.

# Which side of each free element of x reaches a limit of the model within
# tolerance of the log-likelihood: a logical matrix, one row per free
# element, columns "down" and "up" on the unbounded scale. value is the
# negative log-likelihood at x. The limit of a side is the edge of the
# fit's box (fit_box()): an element at the edge is at that limit, and one
# inside it is when moving it to the edge, the others held, costs less
# than tolerance.
limit_sides <- function(series, x, free, value, tolerance) {
  at <- which(free)
  box <- fit_box(names(x), series)
  sides <- matrix(FALSE, length(at), 2L,
                  dimnames = list(names(x)[at], c("down", "up")))
  for (k in seq_along(at)) for (s in 1:2) {
    direction <- c(-1, 1)[s]
    edge <- if (direction < 0) box$lower[[at[k]]] else box$upper[[at[k]]]
    if (direction * x[[at[k]]] >= direction * edge) {
      sides[k, s] <- TRUE
      next
    }
    y <- x
    y[at[k]] <- edge
    far <- series_loglik(series, y, -Inf)
    sides[k, s] <- is.finite(far) && -far <= value + tolerance
  }
  sides
}

# x with element i moved to the far point on side direction (-1 or 1) of
# the unbounded scale, where a constant is not bounded by the data:
# profile_limit, or one beyond x where x is already further out. The probe
# of a limit of what has no box of its own (a joint fit's shared
# constants, whose series each have theirs; a population fit's own
# constants and population parameters, whose contributions are not a
# series' likelihood); a single fit's constants are probed at its box's
# edges (limit_sides()).
far_point <- function(x, i, direction)
  replace(x, i, direction * max(profile_limit, direction * x[[i]] + 1))

# The function minimise() calls to hold the constants at a limit.
limit_hold <- function(series, x, free, tolerance) {
  function(theta, value) {
    x[free] <- theta
    sides <- limit_sides(series, x, free, value, tolerance)
    sides[, 1] | sides[, 2]
  }
}

# The checks from the minimiser's result best (with the Hessian over the
# free elements), on the full unbounded vector x; runs is the table of the
# fit's starts (fit_starts()). The report keeps what the checks found;
# the verdict table that says it (check_rows(), R/verdicts.R) is the
# fit's $verdicts.
fit_checks <- function(series, x, free, best, control, runs = NULL) {
  theta <- best$par
  names_free <- names(x)[free]
  hessian <- best$hessian
  if (is.null(hessian))
    hessian <- matrix(NaN, length(theta), length(theta))
  dimnames(hessian) <- list(names_free, names_free)
  gradient <- stats::setNames(best$gradient, names_free)
  decrement <- best$polish$decrement
  held <- best$held
  bounded <- !held
  x[free] <- theta
  unbounded <- unbounded_likelihood(series, x, free)
  rates <- rate_separation(x)
  # Where the rates are equal to rounding, the model's formula divides
  # by their difference and its gradient is noise (+-200 at a relative
  # 1e-9): unless the fit library evaluates the limit there, the
  # gradient, the Hessian and the decrement are taken from twin points
  # with the rates a relative rates_apart apart on either side, where
  # the formula is accurate (rates_twin()).
  if (!is.na(rates) && rates < equal_rates && !native_equal_rates()) {
    twin <- rates_twin(series, x, free, held)
    if (!is.null(twin)) {
      hessian[] <- twin$hessian
      gradient[] <- twin$gradient
      decrement <- twin$decrement
    }
  }
  h <- hessian[bounded, bounded, drop = FALSE]
  spectrum <- hessian_spectrum(h, names_free[bounded])
  positive <- spectrum$positive
  vcov <- NULL
  if (positive && is.null(unbounded)) {
    inverse <- tryCatch(solve(h), error = function(e) NULL)
    if (!is.null(inverse)) {
      # Constants at a limit have no variance: the others' covariance is
      # conditional on them.
      vcov <- matrix(0, length(theta), length(theta),
                     dimnames = list(names_free, names_free))
      vcov[bounded, bounded] <- (inverse + t(inverse)) / 2
    }
  }
  sides <- NULL
  if (any(held))
    sides <- limit_sides(series, x, free, best$objective, control$limit)
  report <- list(
    converged = best$convergence == 0L ||
      isTRUE(decrement <= control$decrement),
    convergence = best$convergence, message = best$message,
    evaluations = best$evaluations, iterations = best$iterations,
    newton = best$polish, decrement = decrement,
    maxGradient = if (any(bounded)) max(abs(gradient[bounded])) else 0,
    gradient = gradient,
    hessianFinite = spectrum$finite,
    positiveDefinite = positive && (!is.null(vcov) || !is.null(unbounded)),
    eigenvalues = spectrum$eigenvalues,
    condition = spectrum$condition,
    weakestDirection = spectrum$weakestDirection,
    atLimit = names_free[held],
    limits = limit_table(sides),
    unbounded = unbounded,
    rates = rates,
    starts = start_agreement(runs),
    pearson = mean_squared_pearson(series, x),
    thresholds = control[c("decrement", "condition", "limit")])
  list(hessian = hessian, vcov = vcov, report = report,
       verdicts = check_rows(report))
}

# What the checks of every fit read of a Hessian h (over the constants
# labels): whether it is finite, its eigenvalues (NULL where it is empty
# or not finite), whether it is positive definite (all eigenvalues above
# 0, unless the caller knows it from a factorisation: positive), its
# condition (the ratio of its extreme eigenvalues; 1 when empty, Inf
# when not positive definite) and its weakest direction (the eigenvector
# of the smallest eigenvalue, its largest element 1).
hessian_spectrum <- function(h, labels = NULL, positive = NULL) {
  finite <- all(is.finite(h))
  e <- if (finite && length(h)) eigen(h, symmetric = TRUE)
  if (is.null(positive))
    positive <- finite && (is.null(e) || all(e$values > 0))
  weakest <- if (!is.null(e)) {
    v <- e$vectors[, ncol(h)]
    stats::setNames(v / v[which.max(abs(v))], labels)
  }
  list(finite = finite, positive = positive, eigenvalues = e$values,
       condition = if (!positive) Inf else if (is.null(e)) 1
                   else max(e$values) / min(e$values),
       weakestDirection = weakest)
}

# The relative difference of the two rates, |log(firstRate) -
# log(secondRate)| (to first order |k1 - k2| / k1).
rate_separation <- function(x)
  abs(x[["log(firstRate)"]] - x[["log(secondRate)"]])

# Rates this close are equal for the checks: the model's formula divides
# by their difference, and the two can swap roles.
equal_rates <- 1e-4

# How far rates_twin() moves equal rates apart (on the log scale): there
# the difference of the two exponentials in the model's formula keeps 12
# digits and more.
rates_apart <- 1e-3

# The gradient, Hessian and Newton decrement over the free elements at x,
# where the two rates are equal to rounding, from twin points on either
# side: the log-rates moved apart by rates_apart and by -rates_apart
# (both by half, or the free one by all when one is fixed). The
# likelihood is smooth across equal rates (the formula's limit there is
# its divided difference), so the mean of the twins' gradients is the
# gradient at x to a relative 1e-6 (a central difference), and likewise
# the Hessian, where the entry points' own values are rounding. NULL when
# the model is undefined at a twin.
rates_twin <- function(series, x, free, held) {
  rates <- c("log(firstRate)", "log(secondRate)")
  move <- if (all(free[rates])) c(0.5, -0.5)
          else if (free[[rates[1]]]) c(1, 0) else c(0, -1)
  twins <- lapply(c(1, -1), function(side) {
    twin <- x
    twin[rates] <- x[rates] + side * rates_apart * move
    fns <- objective_functions(series, twin, free)
    theta <- twin[free]
    if (!is.finite(fns$value(theta))) return(NULL)
    list(gradient = fns$evaluate(theta)$gradient,
         hessian = fns$hessian(theta))
  })
  if (any(vapply(twins, is.null, TRUE))) return(NULL)
  gradient <- (twins[[1]]$gradient + twins[[2]]$gradient) / 2
  hessian <- (twins[[1]]$hessian + twins[[2]]$hessian) / 2
  keep <- !held
  list(gradient = gradient, hessian = hessian,
       decrement = newton_step(hessian[keep, keep, drop = FALSE],
                               gradient[keep])$decrement)
}

# Whether the fit library evaluates the likelihood at exactly equal rates
# (as its limit): a small series at equal rates either has a finite
# log-likelihood or is undefined there. Asked once per session.
native_equal_rates <- function() {
  if (is.null(rates_memo$native)) {
    series <- likelihood_series(c(1, 2, 1.5), c(1, 2, 3), 1L, 0L, 0L, 0L,
                                FALSE)
    x <- c(0, 0, 0, 0, 0, 0)
    rates_memo$native <- is.finite(series_loglik(series, x, -Inf))
  }
  rates_memo$native
}

rates_memo <- new.env(parent = emptyenv())

# What the starts of a fit found: how many ran, by how much the best
# beat the first (in log-likelihood), and how many reached the best
# (within start_agree of it). The first start's fit with its rates
# swapped, with its constants at a limit put back, or from the model's
# corners counts as the first (first_kinds): the two orders of the rates
# are the two basins the model's near-symmetry makes (rates_swapped()), a
# constant at a limit is where an optimiser stalls, and the corners are
# the model's own limits, not signs of more maxima. Where the first
# start was the user's, the package's default start ran too (kinds
# "default ..."): defaultGain is by how much its best beat the user's
# start (negative where it fell short), and bestDefault whether the best
# came from it; both NA otherwise.
start_agreement <- function(runs) {
  if (is.null(runs) || !nrow(runs)) return(NULL)
  objective <- runs$objective
  best <- min(objective)
  first <- if (is.null(runs$kind)) objective[1]
           else min(objective[runs$kind %in% first_kinds])
  theirs <- !is.null(runs$kind) & startsWith(runs$kind, "default")
  list(count = nrow(runs), gain = first - best,
       reached = sum(objective <= best + start_agree),
       best = which.min(objective),
       defaultGain = if (any(theirs)) first - min(objective[theirs])
                     else NA_real_,
       bestDefault = if (any(theirs)) theirs[which.min(objective)] else NA)
}

# The kinds of run that count as the first start for startsAgree: its
# fit, with the rates swapped, with constants at a limit put back, from
# the model's corners (corner_others()) and, for a short series, spread
# about it (spread_points()). The corners are limits of the model itself,
# where a short series' likelihood often peaks out of the optimiser's
# way, and the spread starts are the default fit's own search of a short
# series' likelihood; a higher maximum found by them is the fit, and no
# sign of maxima the search does not know of.
first_kinds <- c("start", "swap", "reset", "corner", "corner swap",
                 "spread")

# Starts this close in log-likelihood reached the same maximum, for the
# check startsAgree; a first start short of the best by more fails it,
# unless another start also reached the best.
start_agree <- 0.1

# The mean of the squared Pearson residuals over the observed values: 1
# where the model's variances match the residuals' spread.
mean_squared_pearson <- function(series, x) {
  model <- evaluate_series(series, x)
  residual <- series$observed - model[series$outputAt]
  variance <- model[series$varianceAt]
  if (!all(is.finite(variance)) || any(variance <= 0)) return(NA_real_)
  mean(residual^2 / variance)
}

# The range of the mean squared Pearson residual within which the
# variance model suits the data's units (the note varianceScale).
pearson_range <- c(0.5, 2)

# The constants at a limit, with the side and what the limit means, from
# the matrix of limit_sides().
limit_table <- function(sides) {
  empty <- data.frame(parameter = character(0), side = character(0),
                      meaning = character(0))
  if (is.null(sides)) return(empty)
  rows <- which(sides, arr.ind = TRUE)
  if (!nrow(rows)) return(empty)
  rows <- rows[order(rows[, 1], rows[, 2]), , drop = FALSE]
  name <- natural_names_of(rownames(sides))[rows[, 1]]
  side <- natural_side(name, c("down", "up")[rows[, 2]])
  data.frame(parameter = name, side = side,
             meaning = limit_meaning(name, side))
}

# The natural side of a direction on the unbounded scale: a fraction
# f = exp(-exp(x)) decreases in x.
natural_side <- function(name, direction) {
  up <- direction == "up"
  ifelse(is_fraction_name(name), ifelse(up, "lower", "upper"),
         ifelse(up, "upper", "lower"))
}

# "firstRate -> Inf: the first compartment passes its content on at once";
# for a population fit's SDs and correlations, what their limits mean.
limit_meaning <- function(name, side) {
  lower <- side == "lower"
  table_entry <- sub("^(retentionTable|multiplierTable)", "", name)
  meaning <- vapply(seq_along(name), function(i) {
    n <- name[i]
    low <- lower[i]
    if (startsWith(n, "sd(")) {
      constant <- sub("^sd\\((.*)\\)$", "\\1", n)
      return(if (low) sprintf("the data show no variation of %s between series", constant)
             else sprintf("%s varies without bound between series", constant))
    }
    if (is_correlation_name(n))
      return(if (low) "the two constants move in opposite directions exactly"
             else "the two constants move together exactly")
    if (startsWith(n, "retentionTable"))
      return(if (low) sprintf("the reservoir keeps nothing at retention category %s", table_entry[i])
             else sprintf("the reservoir keeps everything at retention category %s", table_entry[i]))
    if (startsWith(n, "multiplierTable"))
      return(if (low) sprintf("multiplier category %s produces nothing", table_entry[i])
             else sprintf("multiplier category %s produces without bound", table_entry[i]))
    switch(n,
           timeOffset = if (low) "no delay before the first compartment starts"
                        else "the series starts long after the first compartment",
           firstRate = if (low) "the first compartment holds its content over the series"
                       else "the first compartment passes its content on at once",
           secondRate = if (low) "the second compartment holds its content over the series"
                        else "the second compartment passes its content on at once",
           defaultRetention = if (low) "the reservoir keeps nothing by default"
                              else "the reservoir keeps everything by default",
           productionScale = if (low) "nothing is produced"
                             else "production without bound",
           dispersion = if (low) "production varies no more than its proportional part"
                        else "production varies without bound")
  }, "")
  limit <- ifelse(is_correlation_name(name), ifelse(lower, "-1", "1"),
                  ifelse(lower, "0",
                         ifelse(is_fraction_name(name), "1", "Inf")))
  sprintf("%s -> %s: %s", name, limit, meaning)
}

# The verdict rows of one part of any kind of fit, from a report of what
# its optimum is like: fit_checks()'s for a single fit, and for the parts
# of joint and population fits a list of the same elements, made from
# their blocks. Each check has its row only where the report has what it
# judges:
#
#   unbounded          likelihoodBounded (NULL: bounded)
#   converged          converged: with convergence (the code), message and
#                      newton (nlminb and its Newton polish), or optimiser
#                      (what iterated, in words) and steps
#   positiveDefinite   positiveDefinite: with hessianFinite, eigenvalues
#   decrement          smallGradient: with maxGradient
#   condition          wellConditioned: with weakestDirection
#   atLimit            bounded: the constants at a limit, with limits (their
#                      table: parameter, side, meaning)
#   starts             startsAgree (start_agreement())
#   rates              distinctRates (rate_separation())
#   pearson            varianceScale (mean_squared_pearson())
#
# and thresholds (control's decrement, condition and limit). Where the
# log-likelihood is unbounded, nothing else about the optimum means
# anything, and the other checks are not judged.
check_rows <- function(checks, part = "") {
  has <- function(name) name %in% names(checks)
  held <- length(checks$atLimit) > 0L
  rows <- verdict_bind(list(
    if (has("unbounded")) unbounded_row(part, checks$unbounded),
    if (has("converged")) converged_row(part, checks),
    if (has("positiveDefinite")) positive_row(part, checks, held),
    if (has("decrement")) gradient_row(part, checks),
    if (has("condition")) condition_row(part, checks),
    if (has("atLimit")) bounded_row(part, checks),
    if (has("starts")) starts_row(checks$starts, part),
    if (has("rates")) rates_row(checks$rates, part),
    if (has("pearson")) pearson_row(checks$pearson, part)))
  if (!is.null(checks$unbounded)) {
    judged <- rows$check == "likelihoodBounded"
    rows$ok[!judged] <- NA
    rows$message[!judged] <- unbounded_unjudged
  }
  rows
}

# What a check says where the log-likelihood is unbounded.
unbounded_unjudged <- "not judged: the log-likelihood is unbounded"

# converged: nlminb and the Newton steps after it (a single fit, a
# population fit's outer problem), or other iterations named by
# checks$optimiser (a joint fit's Newton steps).
converged_row <- function(part, checks) {
  ok <- isTRUE(checks$converged)
  steps <- if (is.null(checks$optimiser)) checks$newton$steps else checks$steps
  plural <- if (identical(as.integer(steps), 1L)) "" else "s"
  message <- if (is.null(checks$optimiser)) {
    if (ok) sprintf("nlminb: %s; then %d Newton step%s", checks$message,
                    steps, plural)
    else sprintf(paste("the optimiser did not converge (code %d: %s),",
                       "and Newton steps did not reach the maximum"),
                 checks$convergence, checks$message)
  } else if (ok) sprintf("%s: %s after %d step%s", checks$optimiser,
                         checks$message, steps, plural)
  else sprintf("%s did not converge: %s", checks$optimiser, checks$message)
  verdict_rows(part, "converged", ok, checks$convergence, message)
}

# positiveDefinite: the Hessian over the constants not at a limit.
positive_row <- function(part, checks, held) {
  among <- if (held) " of the other constants" else ""
  positive <- isTRUE(checks$positiveDefinite)
  verdict_rows(part, "positiveDefinite", positive,
    if (length(checks$eigenvalues)) min(checks$eigenvalues) else NA,
    if (positive) sprintf("the Hessian%s is positive definite", among)
    else if (!isTRUE(checks$hessianFinite))
      paste("the Hessian is not finite: the model is undefined next to",
            "the optimum; no standard errors")
    else paste0("the Hessian", among, " is not positive definite: this ",
                "is not a proper maximum, or some constants are not ",
                "identified; no standard errors"))
}

# smallGradient: the Newton decrement against control$decrement.
gradient_row <- function(part, checks) {
  small <- isTRUE(checks$decrement <= checks$thresholds$decrement)
  verdict_rows(part, "smallGradient", small, checks$decrement,
    if (is.na(checks$decrement))
      "the gradient could not be evaluated at the optimum"
    else if (small)
      sprintf(paste("at the maximum: a Newton step would gain %.2g in",
                    "log-likelihood"), checks$decrement)
    else sprintf(paste("the fit is not at the maximum: a Newton step",
                       "would still gain %.3g in log-likelihood",
                       "(largest gradient component %.3g)"),
                 checks$decrement, checks$maxGradient))
}

# wellConditioned: judged only on a positive definite Hessian.
condition_row <- function(part, checks) {
  positive <- isTRUE(checks$positiveDefinite)
  limit <- checks$thresholds$condition
  verdict_rows(part, "wellConditioned",
    if (positive) checks$condition <= limit else NA, checks$condition,
    if (!positive) "not judged: the Hessian is not positive definite"
    else if (checks$condition <= limit)
      sprintf("ratio of the Hessian's extreme eigenvalues %.3g",
              checks$condition)
    else sprintf(paste("the Hessian is nearly singular (ratio of its",
                       "extreme eigenvalues %.3g): the data hardly tell",
                       "apart the direction %s"),
                 checks$condition, weakest_text(checks$weakestDirection)))
}

# bounded: no constant at a limit of the model.
bounded_row <- function(part, checks) {
  held <- length(checks$atLimit) > 0L
  verdict_rows(part, "bounded", !held, length(unique(checks$atLimit)),
               if (held) bounded_text(checks)
               else "every constant is bounded by the data")
}

# startsAgree: whether a start other than the first reached a higher
# maximum, and alone. Where the first start was the user's, the message
# says how the package's default start did against it.
starts_row <- function(starts, part = "") {
  row <- function(ok, value, message)
    verdict_rows(part, "startsAgree", ok, value, message)
  if (is.null(starts)) return(row(NA, NA, "not judged: the starts were not kept"))
  if (starts$count == 1L)
    return(row(TRUE, NA, "one start"))
  user <- !is.null(starts$defaultGain) && !is.na(starts$defaultGain)
  if (starts$gain <= start_agree)
    return(row(TRUE, starts$gain, if (!user) sprintf(
      "the first of %d starts (or it with the rates swapped) reached the highest log-likelihood",
      starts$count)
      else if (-starts$defaultGain > start_agree) sprintf(paste(
        "your 'start' reached the highest log-likelihood of the %d starts,",
        "%.3g above the package's default start's"), starts$count,
        -starts$defaultGain)
      else sprintf(paste(
        "your 'start' and the package's default start reached the same",
        "maximum (the highest of the %d starts)"), starts$count)))
  # A user's start short of the package's own by more than start_agree:
  # the fit is at the default start's maximum, which the package's start
  # reaches as a fit without 'start' would, so the check passes and says
  # by how much the user's start fell short. A maximum that some other
  # start reached alone is judged as for 'starts' below.
  several <- paste("the likelihood has several maxima, and there may be a",
                   "higher one")
  if (user && starts$defaultGain > start_agree && isTRUE(starts$bestDefault))
    return(row(TRUE, starts$defaultGain, sprintf(paste(
      "the package's default start reached a log-likelihood %.3g higher",
      "than your 'start': the fit is at the default start's maximum, not",
      "where your 'start' leads"), starts$defaultGain)))
  if (starts$reached >= 2L)
    return(row(TRUE, starts$gain, sprintf(paste(
      "%d of %d starts reached the highest log-likelihood, %.3g above",
      "the first start's"), starts$reached, starts$count, starts$gain)))
  row(FALSE, starts$gain, sprintf(paste(
    "another start reached a log-likelihood %.3g higher than the first,",
    "and no other start of the %d reached it: %s; try more 'starts' (e.g.",
    "starts = 20)"), starts$gain, starts$count, several))
}

# distinctRates: the two rates equal to 4 digits.
rates_row <- function(separation, part = "") {
  row <- function(ok, message)
    verdict_rows(part, "distinctRates", ok, separation, message)
  if (is.null(separation) || is.na(separation))
    return(row(NA, "not judged"))
  if (separation >= equal_rates)
    return(row(TRUE, sprintf("the rates differ by a relative %.2g",
                             separation)))
  row(FALSE, sprintf(paste(
    "firstRate and secondRate are equal to 4 digits (they differ by a",
    "relative %.2g): the model's formula is undefined at equal rates, and",
    "the two rates can swap roles, so neither is estimated as the first",
    "or the second compartment's"), separation))
}

# varianceScale: the mean squared Pearson residual against 1.
pearson_row <- function(value, part = "") {
  row <- function(ok, message)
    verdict_rows(part, "varianceScale", ok, value, message)
  if (is.null(value) || is.na(value))
    return(row(NA, "not judged: the model's variances are not all positive"))
  inside <- value >= pearson_range[1] && value <= pearson_range[2]
  if (inside)
    return(row(TRUE, sprintf("mean squared Pearson residual %.2f", value)))
  row(FALSE, sprintf(paste(
    "the mean squared Pearson residual is %.2f, %s 1: the model's",
    "variances are %.2g times the residuals' spread, so the variance model",
    "does not suit the units of the data, and prediction bands are %s;",
    "see ?trudavex on units"), value,
    if (value < 1) "far below" else "far above", 1 / value,
    if (value < 1) "too wide" else "too narrow"))
}

# "the data do not bound firstRate (firstRate -> Inf: ...); the other
# constants are estimated with it at that limit".
bounded_text <- function(checks) {
  meaning <- checks$limits$meaning
  names <- unique(natural_names_of(checks$atLimit))
  paste0("the data do not bound ", paste(names, collapse = ", "),
         if (length(meaning))
           sprintf(" (%s)", paste(meaning, collapse = "; ")),
         ": the likelihood is as high at that limit, and the other ",
         "constants are estimated with ",
         if (length(names) > 1) "them" else "it", " there")
}

weakest_text <- function(direction) {
  big <- direction[abs(direction) >= 0.1]
  big <- big[order(-abs(big))]
  paste(sprintf("%+.2f %s", big, names(big)), collapse = " ")
}
