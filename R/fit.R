# Maximum-likelihood fit of the model to one series; see ?trudavex_fit.
#
# The fit works on the unbounded scale of the parameter vector (log c, and
# log(-log f) for fractions), where nlminb needs no bounds and the Hessian
# is taken. The series is checked and converted once; every evaluation of
# the objective is then one .Call giving the log-likelihood and its exact
# gradient (minimise(), R/fit-minimise.R).
#
# A trudavex_fit object is a list:
#   call          the matched call, for update()
#   coefficients  the whole unbounded vector, named, in the entry points'
#                 order; fixed elements hold their fixed values
#   free          logical, named like coefficients: estimated or fixed
#   start         the unbounded start the user's (or the default) start gave
#   loglik, nobs  the log-likelihood at the optimum and the number of
#                 observed (non-missing) values
#   hessian       Hessian of the negative log-likelihood over the free
#                 elements, on the unbounded scale, from exact gradients
#   vcov          the inverse of its block over the bounded constants when
#                 that is positive definite, with rows and columns of 0 for
#                 constants at a limit of the model (the covariance is
#                 conditional on them); else NULL
#   optimizer     nlminb's convergence code, message, iterations,
#                 evaluations (all, nlminb's values and gradients) and the
#                 Newton polish (steps, halvings, decrement, why it
#                 stopped) for the best start
#   starts        one row per start: where it began and ended
#   checks        what says whether the fit can be trusted (fit_checks())
#   control       the settings (fit_control()), used again by profile()
#   data          observed, times, multiplier, retention as fitted
#   rateTerm      which entry point was fitted
#   series        the prepared series (likelihood_series())
trudavex_fit <- function(observed, times, multiplier = 1L, retention = 0L,
                         rateTerm = FALSE, data = NULL, start = NULL,
                         fixed = NULL, starts = 1L, control = list()) {
  call <- match.call()
  frame <- parent.frame()
  if (!is.null(data) && !is.data.frame(data))
    fail("'data' must be a data frame")
  columns <- list(
    observed = data_column(substitute(observed), "observed", data, frame),
    times = data_column(substitute(times), "times", data, frame),
    multiplier = data_column(substitute(multiplier), "multiplier", data,
                             frame),
    retention = data_column(substitute(retention), "retention", data, frame))
  check_starts(starts)
  control <- fit_control(control)

  layout <- category_layout(columns$multiplier, columns$retention, start)
  series <- likelihood_series(columns$observed, columns$times,
                              columns$multiplier, columns$retention,
                              layout$multiplierCount, layout$retentionCount,
                              rateTerm)
  x0 <- if (is.null(start)) default_start(series, layout)
        else start_vector(start, layout)
  free <- fixed_mask(fixed, names(x0))
  x0[!free] <- unbounded_values(fixed, names(x0))[!free]
  if (!sum(free)) fail("'fixed' leaves no constant to estimate")

  fns <- objective_functions(series, x0, free)
  if (!is.finite(fns$value(x0[free])))
    fail(paste0("the model is undefined at the start (equal rates or a ",
                "variance that is not positive): give another 'start'"))
  runs <- fit_starts(fns, x0[free], starts, control,
                     limit_hold(series, x0, free, control$limit))
  best <- runs$best
  x <- x0
  x[free] <- best$par
  checks <- fit_checks(series, x, free, best, control)
  line <- check_line(checks$report)
  # Classed, so that trudavex_fit_many() can leave it out of the warnings
  # it keeps for a series (it keeps the checks' own statements).
  if (!is.null(line))
    warning(structure(class = c("trudavex_checks_warning", "warning",
                                "condition"),
                      list(message = line, call = NULL)))

  structure(list(
    call = call, coefficients = x, free = free, start = x0,
    loglik = -best$objective, nobs = length(series$observed),
    hessian = checks$hessian, vcov = checks$vcov,
    optimizer = best[c("convergence", "message", "iterations",
                       "evaluations", "polish")],
    starts = runs$table, checks = checks$report, control = control,
    data = columns, rateTerm = rateTerm, series = series),
    class = "trudavex_fit")
}

# A data argument: a column of data named by a bare name or a string, else
# the value of the expression (looked up in data first, as lm() does).
data_column <- function(expr, name, data, frame) {
  if (is.null(data)) return(eval(expr, frame))
  if (is.character(expr) && length(expr) == 1L) {
    if (!expr %in% names(data))
      fail("'%s' names the column '%s', which 'data' does not have", name,
           expr)
    return(data[[expr]])
  }
  value <- eval(expr, data, frame)
  if (is.character(value) && length(value) == 1L && value %in% names(data))
    data[[value]]
  else value
}

check_starts <- function(starts) {
  if (!is.numeric(starts) || length(starts) != 1L || is.na(starts) ||
      starts < 1 || starts != round(starts))
    fail("'starts' must be a single whole number, 1 or more")
}

fit_control <- function(control) {
  if (!is.list(control)) fail("'control' must be a list")
  defaults <- list(eval.max = 2000L, iter.max = 1000L, jitter = 1,
                   newton = 4L, decrement = 1e-8, condition = 1e10,
                   limit = 0.01)
  unknown <- setdiff(names(control), names(defaults))
  if (length(unknown))
    fail("'control' has unknown elements: %s (known: %s)", quoted(unknown),
         quoted(names(defaults)))
  control <- utils::modifyList(defaults, control)
  for (name in names(defaults)) {
    value <- control[[name]]
    whole <- name %in% c("eval.max", "iter.max", "newton")
    if (!is.numeric(value) || length(value) != 1L || is.na(value) ||
        value < 0 || (!whole && !(value > 0 && is.finite(value))) ||
        (whole && value != round(value)))
      fail("'control$%s' must be a single %s", name,
           if (whole) "whole number, 0 or more" else "positive number")
  }
  control
}

# Table sizes of the fit: from the start's names when it is a named vector,
# else from the categories (one entry per level after the first, or up to
# the largest code).
category_layout <- function(multiplier, retention, start) {
  size <- function(x, reference) {
    if (is.character(x) && !is.object(x)) x <- factor(x)
    if (is.factor(x)) return(max(0L, nlevels(x) - 1L))
    if (!is.numeric(x) || !length(x) || anyNA(x)) return(0L)
    as.integer(max(0, max(x) - reference))
  }
  if (is.numeric(start) && !is.null(names(start))) {
    x <- parameter_vector(start, NULL, NULL)
    return(list(multiplierCount = attr(x, "multiplierCount"),
                retentionCount = attr(x, "retentionCount")))
  }
  list(multiplierCount = size(multiplier, 1), retentionCount = size(retention, 0))
}

# The unbounded start from a named list of natural constants or a
# parameter vector, with the table sizes of the data.
start_vector <- function(start, layout) {
  nM <- layout$multiplierCount
  nR <- layout$retentionCount
  if (is.list(start)) {
    known <- c(constant_names, "retentionTable", "multiplierTable")
    unknown <- setdiff(names(start), known)
    if (is.null(names(start)) || length(unknown))
      fail("'start' as a list must name natural constants (%s); unknown: %s",
           quoted(known), quoted(unknown))
    x <- tryCatch(do.call(trudavex_params, start), error = function(e)
      fail("in 'start': %s", conditionMessage(e)))
  } else if (is.numeric(start)) {
    x <- start
  } else fail("'start' must be a named list of constants or a parameter vector")
  x <- parameter_vector(x, if (is.null(names(x))) nM,
                        if (is.null(names(x))) nR)
  if (attr(x, "multiplierCount") != nM || attr(x, "retentionCount") != nR)
    fail(paste0("'start' has %d multiplier and %d retention table entries, ",
                "but the categories of the data need %d and %d"),
         attr(x, "multiplierCount"), attr(x, "retentionCount"), nM, nR)
  stats::setNames(as.vector(x), parameter_names(nM, nR))
}

# Which elements are estimated: fixed names natural constants (numbered
# table entries, as coef() names them) with their values.
fixed_mask <- function(fixed, unbounded) {
  natural <- natural_names_of(unbounded)
  free <- stats::setNames(rep(TRUE, length(unbounded)), unbounded)
  if (is.null(fixed)) return(free)
  fixed <- unlist(fixed)
  if (!is.numeric(fixed) || is.null(names(fixed)))
    fail("'fixed' must be a named list or vector of natural constants")
  unknown <- setdiff(names(fixed), natural)
  if (length(unknown))
    fail("'fixed' names no constant of this fit: %s (the constants: %s)",
         quoted(unknown), quoted(natural))
  free[match(names(fixed), natural)] <- FALSE
  free
}

unbounded_values <- function(fixed, unbounded) {
  natural <- natural_names_of(unbounded)
  out <- stats::setNames(rep(NA_real_, length(unbounded)), unbounded)
  if (is.null(fixed)) return(out)
  fixed <- unlist(fixed)
  for (k in names(fixed)) {
    value <- fixed[[k]]
    fraction <- is_fraction_name(k)
    ok <- is.finite(value) && value > 0 && (!fraction || value < 1)
    if (!ok)
      fail("'fixed' gives '%s' = %s, outside its domain (%s)", k,
           format(value, digits = 15),
           if (fraction) "strictly between 0 and 1" else "positive")
    out[match(k, natural)] <- if (fraction) log(-log(value)) else log(value)
  }
  out
}

# "log(-log(retentionTable1))" -> "retentionTable1".
natural_names_of <- function(unbounded)
  sub("^log\\((-log\\()?([^()]*)\\)?\\)$", "\\2", unbounded)

# The negative log-likelihood over the free elements; +Inf where the model
# is undefined, so that nlminb steps back.
negloglik_function <- function(series, x, free) {
  force(series)
  if (all(free)) return(function(theta) -series_loglik(series, theta, -Inf))
  function(theta) {
    x[free] <- theta
    -series_loglik(series, x, -Inf)
  }
}

# A start worked out from the data, on the unbounded scale: the long-run
# decay of the output sets the second rate, the total output the production
# scale (the second compartment's fraction integrates to 1 / secondRate),
# and a small grid of rates and offsets is searched for the best
# log-likelihood. Fractions start at 0.5, multipliers at 1, dispersion at 1.
default_start <- function(series, layout) {
  times <- series$times
  span <- max(times) - min(times)
  if (!(span > 0)) span <- 1
  observed_total <- sum(pmax(series$observed, 0)) *
    series$n / length(series$observed)
  # The grid's vectors are written on the unbounded scale at once, as
  # trudavex_params() would write them, one column each, in the order
  # offset fastest, then ratio, then secondRate.
  template <- c(0, 0, 0, log(-log(0.5)), 0, log(1),
                rep(log(-log(0.5)), layout$retentionCount),
                rep(log(1), layout$multiplierCount))
  k2 <- rep((3 / span) * 2^(-2:2), each = 6L)
  ratio <- rep(rep(c(2, 8, 32), each = 2L), 5L)
  offset <- rep(span * c(0.001, 0.02), 15L)
  grid <- matrix(template, length(template), 30L)
  grid[1L, ] <- log(offset)
  grid[2L, ] <- log(ratio * k2)
  grid[3L, ] <- log(k2)
  grid[5L, ] <- log(pmax(observed_total * k2 / 1.03, 1e-8))
  values <- vapply(seq_len(30L), function(k)
    series_loglik(series, grid[, k], -Inf), numeric(1))
  stats::setNames(grid[, which.max(values)],
                  parameter_names(layout$multiplierCount,
                                  layout$retentionCount))
}

# minimise() from the start and, when asked, from starts - 1 jittered
# copies of it (normal, sd control$jitter on the unbounded scale). The best
# is kept; every run is recorded.
fit_starts <- function(fns, theta0, starts, control, hold) {
  runs <- vector("list", starts)
  for (k in seq_len(starts)) {
    from <- if (k == 1L) theta0
            else theta0 + stats::rnorm(length(theta0), sd = control$jitter)
    run <- if (is.finite(fns$value(from)))
      minimise(fns, from, control, hold, hessian = TRUE)
    else list(par = from, objective = Inf, convergence = 1L,
              message = "undefined at this start", iterations = 0L,
              evaluations = c("function" = 1L, nlminb = 0L, gradient = 0L))
    run$from <- from
    runs[[k]] <- run
  }
  objective <- vapply(runs, function(r) r$objective, numeric(1))
  best <- runs[[which.min(objective)]]
  table <- data.frame(start = seq_len(starts), objective = objective,
                      convergence = vapply(runs, function(r)
                        as.integer(r$convergence), integer(1)),
                      message = vapply(runs, function(r) r$message, ""))
  table$from <- lapply(runs, function(r) r$from)
  table$par <- lapply(runs, function(r) r$par)
  list(best = best, table = table)
}
