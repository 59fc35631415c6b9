# Maximum-likelihood fit of the model to one series; see ?trudavex_fit.
#
# The fit works on the unbounded scale of the parameter vector (log c, and
# log(-log f) for fractions), where nlminb needs no bounds and the Hessian
# is taken. The series is checked and converted once; every evaluation of
# the objective is then one .Call giving the log-likelihood and its exact
# gradient (minimise(), R/fit-minimise.R).
#
# The object is described in the \value section of ?trudavex_fit.
trudavex_fit <- function(observed, times, multiplier = 1L, retention = 0L,
                         rateTerm = FALSE, data = NULL, start = NULL,
                         fixed = NULL, starts = 1L, control = list()) {
  call <- match.call()
  columns <- data_columns(list(observed = substitute(observed),
                               times = substitute(times),
                               multiplier = substitute(multiplier),
                               retention = substitute(retention)),
                          data, parent.frame())
  check_starts(starts)
  control <- fit_control(control)
  prepared <- prepare_fit(columns, rateTerm, start, fixed)
  series <- prepared$series
  x0 <- prepared$start
  free <- prepared$free
  check_enough_values(series, free)

  fns <- objective_functions(series, x0, free)
  if (!is.finite(fns$value(x0[free])))
    fail(paste0("the model is undefined at the start (equal rates or a ",
                "variance that is not positive): give another 'start'"))
  # A user's start is compared with the package's own: the fit from the
  # default start (with the same constants fixed) runs too, and the
  # higher maximum is the fit (startsAgree says how far the two differ).
  default <- if (length(prepared$given))
    default_vector(x0, prepared$given, series, prepared$layout)[free]
  runs <- search_fit(fns, series, prepared$layout, x0, free, starts,
                     control, default)
  best <- runs$best
  x <- x0
  x[free] <- best$par
  checks <- fit_checks(series, x, free, best, control, runs$table)
  fit <- single_fit(
    call, columns, series,
    settings = list(control = control, rateTerm = rateTerm, start = x0,
                    fixed = x0[!free], starts = starts,
                    arguments = list(data = data, start = start,
                                     fixed = fixed, starts = starts,
                                     control = control,
                                     rateTerm = rateTerm)),
    optimizer = c(best[c("convergence", "message", "iterations",
                         "evaluations", "polish")],
                  list(starts = runs$table)),
    x = x, free = free, loglik = -best$objective, hessian = checks$hessian,
    vcov = checks$vcov, checks = checks$report, verdicts = checks$verdicts)
  line <- verdict_line(fit$verdicts)
  # Classed, so that trudavex_fit_many() can leave it out of the warnings
  # it keeps for a series (it keeps the checks' own statements).
  if (!is.null(line))
    warning(structure(class = c("trudavex_checks_warning", "warning",
                                "condition"),
                      list(message = line, call = NULL)))
  fit
}

# The start search of a single fit (fit_starts()) from x0 (the whole
# unbounded vector, the fixed elements at their values) over the free
# elements: the grid starts, the corners and the spread starts as the
# series calls for them, and the fit from default too where the user gave
# a start. trudavex_fit() and the confirmation of a profile's ends
# (fixed_search()) both search here, so that an end is checked by the very
# fit a user would make with the constant fixed there.
search_fit <- function(fns, series, layout, x0, free, starts, control,
                       default = NULL) {
  box <- fit_box(names(x0)[free], series)
  fit_starts(fns, x0[free], starts, control,
             limit_hold(series, x0, free, control$limit),
             grid_others(series, layout, x0[!free], free),
             box, default = default, corners = corner_others(series, box))
}

# The fit of a series with element j (unbounded) held at value and the
# other elements of free estimated, from the default start, as
# trudavex_fit(fixed =) makes it: list(nll, state = the whole vector at
# its optimum, convergence).
fixed_search <- function(series, free, j, value, control) {
  layout <- list(multiplierCount = series$multiplierCount,
                 retentionCount = series$retentionCount)
  unbounded <- parameter_names(layout$multiplierCount, layout$retentionCount)
  held <- stats::setNames(value, unbounded[j])
  free[j] <- FALSE
  x0 <- tryCatch(start_vector(numeric(0), held, series, layout),
                 trudavex_error = function(e) NULL)
  if (is.null(x0)) return(list(nll = Inf, state = NULL, convergence = 1L))
  fns <- objective_functions(series, x0, free)
  if (!is.finite(fns$value(x0[free])))
    return(list(nll = Inf, state = x0, convergence = 1L))
  best <- search_fit(fns, series, layout, x0, free, 1L, control)$best
  x0[free] <- best$par
  list(nll = undefined_as_inf(best$objective), state = x0,
       convergence = best$convergence)
}

# A single fit from its parts: the parameter table is made here from the
# vector, the covariance and the constants at a limit; the verdicts are
# the checks' own (fit_checks()), one row per check, part "".
single_fit <- function(call, data, series, settings, optimizer, x, free,
                       loglik, hessian, vcov, checks, verdicts) {
  new_fit("trudavex_fit", call = call,
          parameters = vector_parameters(x, free, checks$atLimit, vcov),
          verdicts = verdicts, data = data, series = series,
          settings = settings, optimizer = optimizer,
          report = list(loglik = loglik, nobs = length(series$observed),
                        hessian = hessian, vcov = vcov, checks = checks))
}

# The data arguments of a fit (observed, times, multiplier, retention), as
# expressions: each a column of data or a value (see data_column()).
data_columns <- function(expressions, data, frame) {
  if (!is.null(data) && !is.data.frame(data))
    fail("'data' must be a data frame")
  if (!is.null(data) && !nrow(data)) fail("'data' has no rows")
  stats::setNames(lapply(names(expressions), function(name)
    data_column(expressions[[name]], name, data, frame)), names(expressions))
}

# The data checked and converted once, with the start and what is held:
# the series the likelihood evaluates, the whole unbounded start vector
# and which of its elements are estimated. trudavex_fit() and
# trudavex_objective() both begin here.
prepare_fit <- function(columns, rateTerm, start, fixed) {
  # Said before the categories, which no observation would select.
  if (!length(columns$observed))
    fail("'observed' has no values: there is nothing to fit")
  layout <- category_layout(columns$multiplier, columns$retention,
                            length(columns$times))
  given <- constant_values(start, "start", layout)
  held <- constant_values(fixed, "fixed", layout, whole = FALSE)
  series <- likelihood_series(columns$observed, columns$times,
                              columns$multiplier, columns$retention,
                              layout$multiplierCount, layout$retentionCount,
                              rateTerm)
  x0 <- start_vector(given, held, series, layout)
  free <- fixed_mask(held, names(x0))
  if (!sum(free)) fail("'fixed' leaves no constant to estimate")
  list(series = series, start = x0, free = free, layout = layout,
       given = given, held = held)
}

# A data argument: a column of data named by a bare name or a string, else
# the value of the expression (looked up in data first, as lm() does).
data_column <- function(expr, name, data, frame) {
  if (is.null(data)) return(eval(expr, frame))
  check_column(expr, name, data, frame)
  if (is.character(expr) && length(expr) == 1L) return(data[[expr]])
  value <- eval(expr, data, frame)
  if (is.character(value) && length(value) == 1L && value %in% names(data))
    data[[value]]
  else value
}

# A data argument that names a column of data (a string, or a bare name
# that is no variable of the caller's either: a function such as t() is
# not data) must find it there, said of 'data' rather than as R's
# "object not found".
check_column <- function(expr, name, data, frame) {
  column <- if (is.character(expr) && length(expr) == 1L) expr
            else if (is.name(expr)) as.character(expr)
  if (is.null(column) || column %in% names(data)) return(invisible())
  if (is.name(expr)) {
    # Evaluated, not looked up: ..1 of a caller's '...' is a name too.
    value <- tryCatch(eval(expr, frame), error = function(e) NULL)
    if (!is.null(value) && !is.function(value)) return(invisible())
  }
  fail("'%s' names the column '%s', which 'data' does not have", name,
       column)
}

check_starts <- function(starts) check_count(starts, "starts", 1L)

fit_control <- function(control) {
  if (!is.list(control)) fail("'control' must be a list")
  defaults <- list(eval.max = 2000L, iter.max = 1000L, jitter = 1,
                   newton = 4L, decrement = 1e-8, condition = 1e10,
                   limit = 0.01, stallNotice = default_stall_notice)
  unknown <- setdiff(names(control), names(defaults))
  if (length(unknown))
    fail("'control' has unknown elements: %s (known: %s)", quoted(unknown),
         quoted(names(defaults)))
  control <- utils::modifyList(defaults, control)
  for (name in names(defaults)) {
    value <- control[[name]]
    whole <- name %in% c("eval.max", "iter.max", "newton")
    # The seconds of a stall notice may be Inf, for none.
    endless <- name == "stallNotice"
    if (!is.numeric(value) || length(value) != 1L || is.na(value) ||
        value < 0 ||
        (!whole && !(value > 0 && (endless || is.finite(value)))) ||
        (whole && value != round(value)))
      fail("'control$%s' must be a single %s", name,
           if (whole) "whole number, 0 or more"
           else if (endless) "positive number of seconds (Inf for no notice)"
           else "positive number")
  }
  control
}

# Table sizes of the fit, from the categories: one entry per level after
# the first, or up to the largest code. Every entry must be selected by an
# observation, so a code whose table would have more entries than there are
# observations is refused here, before anything is sized by it (a code of
# 1e9 would otherwise ask for gigabytes on the way to that error).
category_layout <- function(multiplier, retention, n) {
  size <- function(x, name, reference) {
    if (is.character(x) && !is.object(x)) x <- factor(x)
    if (is.factor(x)) return(max(0L, nlevels(x) - 1L))
    if (!is.numeric(x) || is.object(x) || !length(x) || anyNA(x)) return(0L)
    if (!all(is.finite(x))) {
      i <- which(!is.finite(x))[1]
      fail("%s: a category code must be a finite whole number",
           element(name, i, x[i]))
    }
    largest <- max(x)
    if (largest - reference > n) {
      i <- which(x == largest)[1]
      fail(paste0("%s: that code needs a table of %s entries, more than the ",
                  "%d observations, and every entry must be selected by ",
                  "one; to give categories any labels, use a factor"),
           element(name, i, x[i]),
           format(floor(largest - reference), digits = 15, big.mark = ""), n,
           kind = "trudavex_codes")
    }
    as.integer(max(0, largest - reference))
  }
  list(multiplierCount = size(multiplier, "multiplier", 1),
       retentionCount = size(retention, "retention", 0))
}

# The constants a start or fixed gives, as a named vector on the unbounded
# scale: some or all of the fit's elements, by their unbounded names. value
# may be
#   what coef() returns: natural names (timeOffset, retentionTable1, ...),
#     as a vector or a list;
#   a list of natural constants as trudavex_params() takes them, a table
#     given whole as a vector (retentionTable = c(0.9, 0.2));
#   unbounded values by their unbounded names, as coef(fit, scale =
#     "unbounded") and trudavex_params() give them;
#   for start only (whole = TRUE), the whole unbounded vector without
#     names, in the entry points' order.
# Names of both scales may be mixed; each constant may be given once.
constant_values <- function(value, name, layout, whole = TRUE) {
  natural <- natural_names(layout$multiplierCount, layout$retentionCount)
  if (is.null(value)) return(stats::setNames(numeric(0), character(0)))
  value <- printed_constants(value)
  if (is.list(value) && !is.object(value))
    value <- flatten_constants(value, name, layout)
  if (!is.numeric(value) || is.object(value))
    fail(paste0("'%s' must be a named list or vector of constants (as ",
                "coef() gives them)%s"), name,
         if (whole) ", or the whole unbounded parameter vector" else "")
  labels <- names(value)
  if (!is.null(labels) && anyNA(labels))
    fail("'%s' has no name at element %d (NA): name each constant it gives",
         name, which(is.na(labels))[1])
  if (is.null(labels)) {
    if (!whole)
      fail("'%s' must be a named list or vector of natural constants", name)
    if (length(value) != length(natural))
      fail(paste0("'%s' has no names, so it must be the whole unbounded ",
                  "vector: %d elements (6 + %d + %d for the categories of ",
                  "the data), not %d"), name, length(natural),
           layout$retentionCount, layout$multiplierCount, length(value))
    labels <- unbounded_names(natural)
  }
  constant <- natural_names_of(labels)
  on_unbounded <- labels != constant
  known <- constant %in% natural &
    (!on_unbounded | labels == unbounded_names(constant))
  if (!all(known))
    fail("'%s' names no constant of this fit: %s (the constants: %s)", name,
         quoted(labels[!known]), quoted(natural))
  if (anyDuplicated(constant))
    fail("'%s' gives '%s' more than once", name,
         constant[anyDuplicated(constant)])
  value <- as.double(value)
  bad <- which(ifelse(on_unbounded, !is.finite(value),
                      !in_domain(value, constant)))
  if (length(bad)) {
    k <- bad[1]
    fail("'%s' gives '%s' = %s, outside its domain (%s)", name, labels[k],
         format(value[k], digits = 15),
         if (on_unbounded[k]) "a finite number" else domain_text(constant[k]))
  }
  value[!on_unbounded] <- to_unbounded(value[!on_unbounded],
                                       constant[!on_unbounded])
  stats::setNames(value, unbounded_names(constant))
}

# The constants of a fit in the other forms its methods print them: a
# tidy() table (columns term and estimate) and a summary() table (a matrix
# with a column "Estimate", rows named by the constants), as a named
# vector; anything else as it is.
printed_constants <- function(value) {
  if (is.data.frame(value) && all(c("term", "estimate") %in% names(value)) &&
      is.numeric(value$estimate))
    return(stats::setNames(as.double(value$estimate),
                           as.character(value$term)))
  if (is.matrix(value) && is.numeric(value) &&
      "Estimate" %in% colnames(value) && !is.null(rownames(value)))
    return(stats::setNames(as.double(value[, "Estimate"]), rownames(value)))
  value
}

# A list of constants as one named vector: a table given whole becomes its
# numbered entries, and must have the length the categories of the data
# need; every other element is one number.
flatten_constants <- function(value, name, layout) {
  labels <- names(value)
  if (is.null(labels) || !all(nzchar(labels)))
    fail("'%s' as a list must name each of its elements", name)
  tables <- c(retentionTable = layout$retentionCount,
              multiplierTable = layout$multiplierCount)
  pieces <- lapply(seq_along(value), function(i) {
    k <- labels[i]
    v <- value[[i]]
    if (!is.numeric(v) || is.object(v))
      fail("'%s' gives '%s' as %s, not a number", name, k, class(v)[1])
    if (k %in% names(tables)) {
      if (length(v) != tables[[k]])
        fail(paste0("'%s' gives '%s' with %d entries, but the categories of ",
                    "the data need %d"), name, k, length(v), tables[[k]])
      return(stats::setNames(as.double(v), sprintf("%s%d", k, seq_along(v))))
    }
    if (length(v) != 1L)
      fail("'%s' gives '%s' with %d values: one is needed", name, k,
           length(v))
    stats::setNames(as.double(v), k)
  })
  unlist(pieces)
}

# The unbounded start: the constants start gives, those fixed holds, and
# the default start (worked out from the data) for the rest.
start_vector <- function(given, held, series, layout) {
  unbounded <- parameter_names(layout$multiplierCount, layout$retentionCount)
  x <- stats::setNames(rep(NA_real_, length(unbounded)), unbounded)
  x[names(given)] <- given
  x[names(held)] <- held
  if (anyNA(x)) {
    default <- default_start(series, layout)
    x[is.na(x)] <- default[is.na(x)]
  }
  rates <- c("log(firstRate)", "log(secondRate)")
  if (x[[rates[1]]] == x[[rates[2]]]) {
    from <- unique(ifelse(rates %in% names(held), "fixed",
                          ifelse(rates %in% names(given), "start",
                                 "the default start")))
    fail(paste0("in %s: 'firstRate' and 'secondRate' are both %s: the ",
                "model is undefined at equal rates"),
         paste(ifelse(from == "the default start", from,
                      paste0("'", from, "'")), collapse = " and "),
         format(exp(x[[rates[1]]]), digits = 15))
  }
  x
}

# The start a fit without 'start' takes, with the same constants fixed:
# x0 with the default start in place of the constants start gives.
default_vector <- function(x0, given, series, layout) {
  x0[names(given)] <- default_start(series, layout)[names(given)]
  x0
}

# Which elements are estimated: all but those fixed holds.
fixed_mask <- function(held, unbounded)
  stats::setNames(!unbounded %in% names(held), unbounded)

# More estimated constants than observed values leave the likelihood
# without a maximum to find.
check_enough_values <- function(series, free) {
  values <- length(series$observed)
  if (values < sum(free))
    fail(paste0("'observed' has %d observed value%s, fewer than the %d ",
                "constants the fit estimates: fix some ('fixed') or give ",
                "more data"), values, if (values == 1L) "" else "s",
         sum(free), kind = "trudavex_data")
}
