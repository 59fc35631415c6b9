# Where a fit starts: the default start worked out from the data, the other
# grid points it keeps as starts, the further starts of 'starts', and the
# box the optimiser stays in.

# The box on the unbounded scale: |x| at most fit_box_half, and at most
# fit_box_wide for the production scale and the multipliers (which are in
# the units of the data); the rates above a floor set by the schedule
# (rate_floor()). Beyond the box a constant is at a limit of the model as
# far as the data can tell, and the model's values there are its limits,
# or rounding: with secondRate at 1e-15 the difference exp(-k P) -
# exp(-k t) is a few units in the last place, and an optimiser that goes
# on finds gains of 1 or more in log-likelihood that are rounding alone. A
# constant at the edge of the box is at a limit of the model (see
# limit_sides()), and a profile that stays within its cutoff out to the
# edge is one-sided.
fit_box_half <- 25
fit_box_wide <- 50

fit_box <- function(unbounded, series = NULL) {
  natural <- natural_names_of(unbounded)
  half <- ifelse(natural == "productionScale" |
                   startsWith(natural, "multiplierTable"),
                 fit_box_wide, fit_box_half)
  lower <- -half
  if (!is.null(series)) {
    rates <- natural %in% c("firstRate", "secondRate")
    lower[rates] <- pmax(lower[rates], log(rate_floor(series$times)))
  }
  list(lower = stats::setNames(lower, unbounded),
       upper = stats::setNames(half, unbounded))
}

# The slowest rate the model's values resolve on a schedule. Where both
# rates are small (k t well below 1), the production over an interval of
# length D ending at shifted time t is the difference of two terms of
# about D, each good to about eps / k, and what is left of it is about
# r k D t, r the rates' relative separation: its relative rounding error
# is eps / (r k^2 D t). The fit library takes a form without that
# difference where the rates are within equal_rates_band of each other, so
# r is at least the band wherever the difference is taken; below
# k = sqrt(1e3 eps / (band D t)) the rounding error there exceeds a
# thousandth, and the likelihood follows rounding (on the shipped growth
# curves, at a tenth of this floor with rates just outside the band, the
# log-likelihood scatters by 0.2 to 0.7 over steps of 1e-6; at the floor
# by under 0.01, and within 0.003 of its value at rates 10 times faster).
# D is the shortest interval of the schedule and t its last time; a rate
# this slow is 0 on the schedule's time scale (k t below 1e-4 or so).
rate_floor <- function(times) {
  gaps <- diff(c(0, times))
  gaps <- gaps[gaps > 0]
  shortest <- if (length(gaps)) min(gaps) else 1
  last <- max(abs(times), shortest)
  sqrt(1e3 * .Machine$double.eps / (equal_rates_band * shortest * last))
}

# The relative separation of the rates within which the fit library
# evaluates the model by its form at equal rates (src/fit/equal_rates.h).
equal_rates_band <- 1e-2

# The grid of the default start, on the unbounded scale, one column per
# point: the long-run decay of the output sets the second rate, the total
# output the production scale (the second compartment's fraction
# integrates to 1 / secondRate), and rates, their ratio, offsets,
# fractions and the dispersion are spread about those; multipliers start
# at 1. The points come in classes (grid_points): the first (short
# offsets, fractions at 0.5, dispersion 1) gives the default start; the
# others (a long offset, fractions at 0.05, or both; a dispersion of
# 0.03) give the further grid starts. The likelihood of a few dozen
# observations often has one maximum with a long offset and another with
# a short one, one with the reservoir keeping half and another keeping
# little, and the best point of each class leads to its own.
start_grid <- function(series, layout, classes = 1L) {
  times <- series$times
  span <- max(times) - min(times)
  if (!(span > 0)) span <- 1
  observed_total <- sum(pmax(series$observed, 0)) *
    series$n / length(series$observed)
  keep <- grid_points$class %in% classes
  points <- lapply(grid_points, `[`, keep)
  k2 <- (3 / span) * points$k2
  fractions <- c(4L, 6L + seq_len(layout$retentionCount))
  grid <- matrix(0, 6L + layout$retentionCount + layout$multiplierCount,
                 length(k2))
  grid[1L, ] <- log(span * points$offset)
  grid[2L, ] <- log(points$ratio * k2)
  grid[3L, ] <- log(k2)
  grid[fractions, ] <- rep(log(-log(points$fraction)),
                           each = length(fractions))
  grid[5L, ] <- log(pmax(observed_total * k2 / 1.03, 1e-8))
  grid[6L, ] <- log(points$dispersion)
  rownames(grid) <- parameter_names(layout$multiplierCount,
                                    layout$retentionCount)
  structure(grid, class_of = points$class)
}

# The points of the grid, relative to the span of the times: the offset
# as a fraction of it, the first rate as a multiple of the second, the
# second rate in units of 3 / span, the fractions, the dispersion; and
# each point's class.
grid_points <- local({
  first <- expand.grid(offset = c(0.001, 0.02), ratio = c(2, 8, 32),
                       k2 = 2^(-2:2), fraction = 0.5)
  first$class <- 1L
  others <- expand.grid(offset = c(0.3, 0.001), ratio = c(3, 30),
                        k2 = 2^(-3:2), fraction = c(0.5, 0.05))
  others <- others[!(others$offset == 0.001 & others$fraction == 0.5), ]
  others$class <- 1L + match(paste(others$offset, others$fraction),
                             unique(paste(others$offset, others$fraction)))
  first$dispersion <- others$dispersion <- 1
  # A dispersion well below 1 leads to the maximum where production
  # varies a little beside its proportional part, which the others, from
  # 1, often miss for one at dispersion -> 0.
  quiet <- expand.grid(offset = c(0.001, 0.3), ratio = c(3, 30),
                       k2 = 2^(-3:2), fraction = c(0.05, 0.5))
  quiet$class <- max(others$class) + 1L
  quiet$dispersion <- 0.03
  as.list(rbind(first, others, quiet))
})

# The default start: the point of the first class of the grid with the
# highest log-likelihood.
default_start <- function(series, layout) {
  grid <- start_grid(series, layout)
  grid[, which.max(series_loglik_columns(series, grid))]
}

# The further grid starts of a fit from the default start, as a function
# that gives them when fit_starts() wants them: the best point of each
# other class of the grid, best first, as vectors over the free elements,
# with the held constants at their fixed values.
grid_others <- function(series, layout, held, free) {
  function() {
    if (grid_starts < 2L) return(list())
    grid <- start_grid(series, layout, unique(grid_points$class[-1L]))
    grid[names(held), ] <- held
    values <- series_loglik_columns(series, grid)
    class <- attr(grid, "class_of")
    order <- order(-values)
    order <- order[is.finite(values[order]) & !duplicated(class[order])]
    lapply(utils::head(order, grid_starts - 1L), function(k) grid[free, k])
  }
}

# How many grid points a default start tries: the best of each class.
grid_starts <- 5L

# The corners of the model: the limits where a short series often has its
# highest maximum (the first compartment passing its content on at once,
# no delay, a reservoir that keeps nothing, production varying no more
# than its proportional part), each as the element on the unbounded scale
# and the side of the box it runs to. An optimiser from the middle seldom
# gets there: the likelihood is flat on the way.
corner_limits <- c("log(firstRate)" = 1, "log(timeOffset)" = -1,
                   "log(-log(defaultRetention))" = 1, "log(dispersion)" = -1)

# How far inside the box a corner start puts its constants: far enough
# that the model is at its limit on schedules in any usual units (a rate
# of e^20 per unit of time, an offset or dispersion of e^-20, a fraction
# of exp(-e^20)), yet inside the box, so that the fit holds them at the
# limit (limit_hold()) or brings them back where the data want.
corner_depth <- 5

# Below this many observed values a fit tries the corners even from a
# proper maximum: such a fit costs milliseconds, and its likelihood often
# has a higher maximum at a corner than the one the default start leads
# to (bench/best-basin.R).
corner_always <- 30L

# How many starts a short series (corner_always) also takes spread about
# its first start, and how far: on the series of Remifentanil thinned to
# 9-27 values, the default and corner starts miss a maximum 0.1-1.2
# higher in 8 of 130 series, which 4 to 10 in 100 random starts of this
# spread reach; 10 such starts reach it in all 8, at a third of the cost
# of 40 (median evaluations of a default fit over bench/best-basin.R's
# 258 series: 1,530 with the corners alone, 2,354 with 10, 5,730 with 40).
spread_count <- 10L
spread_sd <- 3

# The spread of the starts about the first, count rows over size
# elements: normal quantiles of a Halton sequence (one prime base per
# element), times spread_sd. A fixed design, not random draws: a fit
# without 'starts' leaves the random numbers alone, and gives the same
# fit every time.
spread_points <- function(count, size) {
  primes <- first_primes(size)
  spread_sd * vapply(primes, function(base) {
    stats::qnorm(vapply(seq_len(count), function(i) {
      value <- 0
      scale <- 1
      while (i > 0) {
        scale <- scale / base
        value <- value + scale * (i %% base)
        i <- i %/% base
      }
      value
    }, 0))
  }, numeric(count))
}

first_primes <- function(count) {
  primes <- integer(0)
  k <- 2L
  while (length(primes) < count) {
    if (all(k %% primes[primes <= sqrt(k)] != 0L)) primes <- c(primes, k)
    k <- k + 1L
  }
  primes
}

# The corner starts of a fit, as a function that gives them from the
# first fit's end (par, over the free elements, named): for every subset
# of corner_limits whose constants are all free, par with them at their
# corner (corner_depth inside the box), and the same with the rates
# swapped (rates_swapped()) where firstRate is not among them (with it
# at its corner, the swap would move secondRate there instead and the
# production scale by e^20, to the edge of its box).
# always says whether the series is short enough (corner_always) that
# they are tried from a proper maximum too. A fixed constant's corners
# are not tried: the fit cannot move it there.
corner_others <- function(series, box) {
  always <- length(series$observed) < corner_always
  list(always = always, starts = function(par) {
    present <- names(corner_limits)[names(corner_limits) %in% names(par)]
    if (!length(present)) return(list(starts = list(), kinds = character()))
    edges <- ifelse(corner_limits[present] > 0,
                    box$upper[present] - corner_depth,
                    box$lower[present] + corner_depth)
    subsets <- unlist(lapply(seq_along(present), function(k)
      utils::combn(present, k, simplify = FALSE)), recursive = FALSE)
    starts <- kinds <- list()
    for (subset in subsets) {
      start <- par
      start[subset] <- edges[subset]
      starts[[length(starts) + 1L]] <- start
      kinds[[length(kinds) + 1L]] <- "corner"
      if ("log(firstRate)" %in% subset) next
      swapped <- rates_swapped(start, rep(TRUE, length(start)))
      if (is.null(swapped)) next
      starts[[length(starts) + 1L]] <- swapped
      kinds[[length(kinds) + 1L]] <- "corner swap"
    }
    list(starts = starts, kinds = unlist(kinds))
  })
}

# Two optima are the same when their log-likelihoods are this close.
same_optimum <- 0.01

# minimise() from the start theta0 and, when asked, from starts - 1
# jittered copies of it (normal, sd control$jitter on the unbounded
# scale). Where theta0 is the package's default start, and its fit is not
# a proper maximum (proper_run()), also from the others (a function giving
# the other grid points of the default start, grid_others()), from the
# first fit with its rates swapped (rates_swapped()), and from the first
# fit with its constants at a limit put back at their start, and from the
# corners of the model (corners, corner_others(): the first fit with
# constants at their limits, and with its rates swapped too). Where the
# series is short, the corners are tried even from a proper maximum, and
# so are starts spread widely about theta0 (spread_points()). Where
# theta0 is the user's start, default is the package's default start
# (over the same elements, the fixed ones held alike): the fit from it,
# with its further starts as above, is run too, so that a user's start
# cannot end at a lower maximum than the fit without it, unnoticed. The
# best is kept; every run is recorded, with where it came from ("start",
# "grid", "swap", "reset", "corner", "corner swap", "spread", the same
# with "default" before them, "default", or "jitter") and its count of
# evaluations.
#
# The other grid points are run by nlminb alone (no Hessian, no Newton
# polish), and one that ends above the best so far by more than
# same_optimum gets the polish and the Hessian. On the data sets that
# ship with R and suit the model, where almost no fit from the first
# start is a proper maximum, the best of the four grid starts is within
# 0.1 of the best of 20 starts in every series of concentrations over
# time (bench/real-data.R); a proper maximum, as fits of a few hundred
# observations usually are, costs no further start.
fit_starts <- function(fns, theta0, starts, control, hold, others = NULL,
                       box = NULL, default = NULL, corners = NULL) {
  inside <- function(theta)
    if (is.null(box)) theta else pmin(pmax(theta, box$lower), box$upper)
  whole <- function(from) {
    run <- if (!is.finite(fns$value(from)))
      list(par = from, objective = Inf, convergence = 1L,
           message = "undefined at this start", iterations = 0L,
           evaluations = c("function" = 1L, nlminb = 0L, gradient = 0L))
    else minimise(fns, from, control, hold, hessian = TRUE, box = box)
    run$from <- from
    run
  }
  first <- start_runs(fns, inside(theta0), control, hold, box, whole,
                      inside, if (is.null(default)) others,
                      if (is.null(default)) corners)
  runs <- first$runs
  kinds <- first$kinds
  if (!is.null(default)) {
    theirs <- start_runs(fns, inside(default), control, hold, box, whole,
                         inside, others, corners)
    runs <- c(runs, theirs$runs)
    kinds <- c(kinds, ifelse(theirs$kinds == "start", "default",
                             paste("default", theirs$kinds)))
  }
  for (k in seq_len(starts - 1L)) {
    runs[[length(runs) + 1L]] <- whole(inside(
      theta0 + stats::rnorm(length(theta0), sd = control$jitter)))
    kinds <- c(kinds, "jitter")
  }
  objective <- vapply(runs, function(r) r$objective, numeric(1))
  polished <- vapply(runs, function(r) !is.null(r$polish), logical(1))
  chosen <- which(polished)[which.min(objective[polished])]
  if (!length(chosen)) chosen <- 1L
  table <- data.frame(start = seq_along(runs), kind = kinds,
                      objective = objective,
                      convergence = vapply(runs, function(r)
                        as.integer(r$convergence), integer(1)),
                      message = vapply(runs, function(r) r$message, ""),
                      evaluations = vapply(runs, function(r)
                        as.integer(r$evaluations[[1]]), integer(1)))
  table$from <- lapply(runs, function(r) r$from)
  table$par <- lapply(runs, function(r) r$par)
  list(best = runs[[chosen]], table = table)
}

# The fit from one start (whole(), with the polish and the Hessian) and,
# where others is given and that fit is not a proper maximum, its further
# starts (see fit_starts()); where corners is given and the series is
# short (corners$always), the corners and starts spread about the first
# (spread_points()) even from a proper maximum: the runs and their kinds
# ("start", "grid", "swap", "reset", "corner", "corner swap", "spread").
start_runs <- function(fns, from, control, hold, box, whole, inside,
                       others, corners = NULL) {
  runs <- list(whole(from))
  kinds <- "start"
  proper <- is.null(others) || proper_run(runs[[1]], control)
  if (proper && !isTRUE(corners$always))
    return(list(runs = runs, kinds = kinds))
  best <- runs[[1]]$objective
  end <- stats::setNames(runs[[1]]$par, names(from))
  corner <- if (!is.null(corners)) corners$starts(end)
            else list(starts = list(), kinds = character())
  spread <- if (isTRUE(corners$always)) {
    points <- spread_points(spread_count, length(from))
    lapply(seq_len(spread_count), function(k) from + points[k, ])
  }
  corner$starts <- c(corner$starts, spread)
  corner$kinds <- c(corner$kinds, rep("spread", length(spread)))
  if (proper) {
    further <- corner$starts
    kind <- corner$kinds
  } else {
    swapped <- rates_swapped(end, rep(TRUE, length(from)))
    # Constants at a limit are where an optimiser stalls (the likelihood
    # is flat towards the limit): the first fit again with them put back
    # at their start.
    reset <- NULL
    if (any(runs[[1]]$held)) {
      reset <- runs[[1]]$par
      reset[runs[[1]]$held] <- from[runs[[1]]$held]
    }
    grid <- others()
    further <- c(grid, if (!is.null(swapped)) list(swapped),
                 if (!is.null(reset)) list(reset), corner$starts)
    kind <- c(rep("grid", length(grid)), if (!is.null(swapped)) "swap",
              if (!is.null(reset)) "reset", corner$kinds)
  }
  for (k in seq_along(further)) {
    start <- inside(further[[k]])
    run <- if (!is.finite(fns$value(start))) whole(start)
           else minimise_quick(fns, start, control, box)
    if (run$objective < best - same_optimum) {
      quick <- run
      run <- minimise(fns, quick$par, control, hold, hessian = TRUE,
                      box = box)
      run$evaluations <- run$evaluations + quick$evaluations
    }
    run$from <- start
    runs[[length(runs) + 1L]] <- run
    kinds <- c(kinds, kind[k])
    best <- min(best, run$objective)
  }
  list(runs = runs, kinds = kinds)
}

# Whether a run of minimise() (with its Hessian) ended at a proper
# maximum: converged, no constant at a limit of the model, a positive
# definite and well-conditioned Hessian, a negligible Newton decrement.
proper_run <- function(run, control) {
  if (is.null(run$hessian) || any(run$held)) return(FALSE)
  spectrum <- hessian_spectrum(run$hessian)
  run$convergence == 0L &&
    isTRUE(run$polish$decrement <= control$decrement) &&
    spectrum$positive && spectrum$condition <= control$condition
}

# nlminb alone from theta, in the box: where a further start leads.
minimise_quick <- function(fns, theta, control, box) {
  start <- fns$count()
  if (is.null(box))
    box <- list(lower = rep(-Inf, length(theta)),
                upper = rep(Inf, length(theta)))
  run <- nlminb_in_box(fns, theta, control, box, control$iter.max)
  list(par = run$par, objective = fns$value(run$par),
       convergence = as.integer(run$convergence), message = run$message,
       iterations = run$iterations,
       evaluations = c("function" = fns$count() - start,
                       nlminb = as.integer(run$evaluations[[1]]),
                       gradient = as.integer(run$evaluations[[2]])))
}

# x (unbounded, named) with the two rates swapped and the production scale
# moved by their ratio: the model is nearly the same there (the second
# compartment's content k1 / (k1 - k2) (exp(-k2 t) - exp(-k1 t)) takes a
# factor k2 / k1 when the rates swap, which the production scale makes
# up; only the variances differ), so the likelihood often has a second
# basin there, nearly as high. NULL when a rate or the production scale
# is not free (free: logical, named like x).
rates_swapped <- function(x, free) {
  rates <- c("log(firstRate)", "log(secondRate)")
  scale <- "log(productionScale)"
  if (!all(c(rates, scale) %in% names(x)) ||
      !all(free[match(c(rates, scale), names(x))])) return(NULL)
  swapped <- x
  swapped[rates] <- x[rev(rates)]
  swapped[[scale]] <- x[[scale]] + x[[rates[1]]] - x[[rates[2]]]
  swapped
}
