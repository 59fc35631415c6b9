# Calls of the fit library's registered routines, valid and malformed, for
# the table of refusals in test-fit-routines.R and the randomised run of
# tools/random-calls.R (under ASan in tools/check-asan.sh). Every call must
# return or give an R error that names an argument; none may write out of
# bounds or crash.

fit_routine <- function(name) getFromNamespace(name, "TrudavexT")

# The arguments the routines are named by in their errors.
fit_argument_names <- c("series", "x", "xs", "columns", "directions",
                        "random", "mean", "factor", "mode", "from", "what",
                        "a", "b")

# Whether an error message names one of the routines' arguments first.
names_fit_argument <- function(message)
  grepl(sprintf("^'(%s)'", paste(fit_argument_names, collapse = "|")),
        message)

# Valid arguments of routine at case (a native_series_case()), the
# elements kept small: m columns of xs, of the Hessian or of directions,
# q random positions for the Laplace routine.
valid_fit_args <- function(routine, case, m = 2L, q = 1L) {
  series <- case$series$native
  x <- case$x
  p <- length(x)
  switch(routine,
    C_seriesLoglik = , C_seriesLoglikGradient = , C_seriesMoments =
      list(series = series, x = x),
    C_seriesLoglikColumns =
      list(series = series, xs = matrix(rep(x, m), p, m) +
             stats::rnorm(p * m, sd = 0.1)),
    C_seriesLoglikHessian =
      list(series = series, x = x,
           columns = if (m == 0L && stats::runif(1) < 0.5) NULL
                     else sample.int(p, m, replace = TRUE)),
    C_seriesLoglikThird =
      list(series = series, x = x,
           directions = matrix(stats::rnorm(p * m), p, m)),
    C_laplaceSeries = {
      random <- sample.int(p, min(q, p))
      q <- length(random)
      list(series = series, x = x, random = random, mean = x[random],
           factor = diag(0.3, q),
           mode = if (stats::runif(1) < 0.5) NULL else stats::rnorm(q),
           from = NULL, what = c(sample(0:2, 1), sample(0:6, 1), 1e-8))
    },
    C_sameData = list(a = list(x, series), b = list(x, series)))
}

fit_routines <- c("C_seriesLoglik", "C_seriesLoglikColumns",
                  "C_seriesLoglikGradient", "C_seriesLoglikHessian",
                  "C_seriesLoglikThird", "C_laplaceSeries",
                  "C_seriesMoments", "C_sameData")

# A prepared series emptied: every row's element of no length, the layout
# and constant kept.
empty_series <- function(series) {
  for (k in c(1L, 2L, 3L, 5L)) series[[k]] <- series[[k]][0]
  series
}

# The routine (by name) on the list of its arguments, in order.
call_fit_routine <- function(routine, args)
  do.call(.Call, c(list(fit_routine(routine)), unname(args)))

# A way to break one argument: f gives the broken value (from the series
# and the case; from the value; for 'from', from its length), and expect
# says whether an error is certain ("error") or the routine may return
# ("either": memory-safe, and the values are the model's at any doubles).
broken <- function(expect, f) list(expect = expect, f = f)

# v with one element (at random) set to value.
set_row <- function(v, value)
  if (length(v)) replace(v, sample.int(length(v), 1), value) else v

series_breakages <- list(
  "no rows" = broken("error", function(s, case) empty_series(s)),
  "not a list" = broken("error", function(s, case)
    sample(list(NULL, unlist(s[c(1, 5)]), "series"), 1)[[1]]),
  "an element too many or too few" = broken("error", function(s, case)
    if (stats::runif(1) < 0.5) s[-sample.int(6, 1)] else c(s, list(1))),
  "an element of another type" = broken("error", function(s, case) {
    k <- sample.int(6, 1)
    s[k] <- list(if (is.integer(s[[k]])) as.double(s[[k]])
                 else if (stats::runif(1) < 0.5) as.integer(s[[k]])
                 else as.character(s[[k]]))
    s
  }),
  "an element of another length" = broken("error", function(s, case) {
    k <- sample(c(2L, 3L, 4L, 5L, 6L), 1)
    s[k] <- list(if (stats::runif(1) < 0.5) s[[k]][-1] else c(s[[k]], s[[k]][1]))
    s
  }),
  "a table size NA, negative or huge" = broken("error", function(s, case) {
    s[[4]][sample.int(2, 1)] <- sample(c(NA, -1L, -.Machine$integer.max,
                                         .Machine$integer.max, 2L^30L), 1)
    s
  }),
  "rateTerm neither 0 nor 1" = broken("error", function(s, case) {
    s[[4]][3] <- sample(c(NA, -1L, 2L), 1)
    s
  }),
  "a category NA, negative or beyond its table" = broken("error",
    function(s, case) {
      k <- sample(2:3, 1)
      limit <- if (k == 2L) case$nM + 1L else case$nR
      s[[k]] <- set_row(s[[k]], sample(c(NA, -1L, -.Machine$integer.max,
                                         limit + 1L, .Machine$integer.max), 1))
      s
    }),
  # Not likelihood data, but memory-safe: the values are the model's.
  "times not finite or out of order" = broken("either", function(s, case) {
    s[[1]] <- if (stats::runif(1) < 0.5) rev(s[[1]])
              else set_row(s[[1]], sample(c(NA, NaN, Inf, -Inf, -1), 1))
    s
  }),
  "observed none or infinite" = broken("either", function(s, case) {
    s[[5]] <- if (stats::runif(1) < 0.5) s[[5]] * NaN
              else set_row(s[[5]], sample(c(Inf, -Inf), 1))
    s
  }),
  "constant not finite" = broken("either", function(s, case) {
    s[[6]] <- sample(c(NA, Inf, -Inf), 1)
    s
  }))

# Breakages of the other arguments, by name; a routine breaks those it has.
number_breakages <- function(null = list(NULL)) list(
  "another type" = broken("error", function(v) sample(c(null, list(
    as.integer(v), as.character(v), as.list(v))), 1)[[1]]),
  "another length" = broken("error", function(v)
    if (length(v) > 1 && stats::runif(1) < 0.5) v[-1] else c(v, 0)),
  "NA or infinite elements" = broken("either", function(v)
    set_row(v, sample(c(NA, NaN, Inf, -Inf, 1e308), 1))))

as_integers <- function(v) {
  storage.mode(v) <- "integer"
  v
}

# The breakages of a double matrix, and more.
matrix_breakages <- function(...) c(list(
  "not a matrix" = broken("error", as.vector),
  "an integer matrix" = broken("error", as_integers)), list(...))

other_breakages <- list(
  x = number_breakages(),
  xs = matrix_breakages(
    "rows too many" = broken("error", function(v) rbind(v, 0)),
    "no columns" = broken("either", function(v) v[, 0, drop = FALSE]),
    "NA elements" = broken("either", function(v) set_row(v, NA))),
  columns = list(
    "doubles" = broken("error", function(v) as.double(c(v, 1L))),
    "NA, 0, negative or beyond p" = broken("error", function(v)
      c(v, sample(c(NA, 0L, -1L, .Machine$integer.max), 1))),
    "none" = broken("either", function(v) integer(0)),
    "strings" = broken("error", function(v) as.character(c(v, 1L)))),
  directions = matrix_breakages(
    "rows too few" = broken("error", function(v) v[-1, , drop = FALSE]),
    "no columns" = broken("either", function(v) v[, 0, drop = FALSE]),
    "NA elements" = broken("either", function(v) set_row(v, NA))),
  random = list(
    "NA, 0 or beyond p" = broken("error", function(v)
      set_row(v, sample(c(NA, 0L, -1L, 1000L, .Machine$integer.max), 1))),
    "a position twice" = broken("error", function(v) c(v, v[1])),
    "none" = broken("error", function(v) integer(0)),
    "doubles" = broken("error", function(v) as.double(v))),
  mean = number_breakages(),
  factor = matrix_breakages(
    "another shape" = broken("error", function(v) cbind(v, 0)),
    "NA or huge elements" = broken("either", function(v)
      set_row(v, sample(c(NA, Inf, 1e300, 0), 1)))),
  mode = number_breakages(list()),  # NULL is valid
  # Any doubles of the predictor's length are a warm start, if a poor one.
  from = list(
    "junk of the predictor's length" = broken("either", function(v, length)
      stats::rnorm(length) * sample(c(1, 1e300, NaN), 1)),
    "another length" = broken("error", function(v, length)
      stats::rnorm(length + sample(c(-1, 1), 1))),
    "integers" = broken("error", function(v, length) integer(length))),
  what = list(
    "another length" = broken("error", function(v) v[-1]),
    "a level beyond 2, steps negative or too many, tolerance infinite" =
      broken("error", function(v) {
        k <- sample.int(3, 1)
        v[k] <- switch(k, sample(c(3, -1, 0.5, NA), 1), sample(c(-1, 1e7, NA), 1),
                       sample(c(Inf, -1, NA), 1))
        v
      }),
    "integers" = broken("error", as_integers)),
  a = list(
    "not a list" = broken("error", function(v)
      sample(list(NULL, 1, "a", globalenv()), 1)[[1]]),
    "another list" = broken("either", function(v)
      sample(list(list(), v[-1], rev(v), list(globalenv()), list(list(v))), 1)[[1]])))
other_breakages$b <- other_breakages$a

# The length of the predictor of a Laplace call with p parameters and q
# random positions (laplace.cpp).
predictor_length <- function(p, q) p + 2 * q + 2 * q^2 + q * p + q^3

# One randomised call: a case, a routine and its valid arguments, then
# with probability 0.85 one or two breakages. Returns the routine, what
# broke, whether an error is certain, and the call's result or error.
random_fit_call <- function(cases) {
  case <- cases[[sample.int(length(cases), 1)]]
  routine <- sample(fit_routines, 1)
  args <- valid_fit_args(routine, case, m = sample(0:3, 1), q = sample(1:3, 1))
  if (routine == "C_laplaceSeries" && stats::runif(1) < 0.3)
    args$from <- stats::rnorm(predictor_length(length(case$x),
                                               length(args$random)))
  broke <- character(0)
  certain <- FALSE
  breakable <- intersect(names(args), c("series", names(other_breakages)))
  count <- if (stats::runif(1) < 0.85) sample(1:2, 1) else 0L
  for (name in breakable[sample.int(length(breakable), count)]) {
    ways <- if (name == "series") series_breakages else other_breakages[[name]]
    way <- sample(names(ways), 1)
    how <- ways[[way]]
    # A NULL mode is valid, and so would be most of its breakages.
    if (name == "mode" && is.null(args$mode))
      args$mode <- stats::rnorm(length(args$random))
    # [<- with a list: a NULL result stays an argument.
    # (Coercions of huge values to integers warn.)
    args[name] <- list(suppressWarnings(
      if (name == "series") how$f(args$series, case)
      else if (name == "from") how$f(args$from, predictor_length(
        length(case$x), length(args$random)))
      else how$f(args[[name]])))
    certain <- certain || how$expect == "error"
    broke <- c(broke, paste0(name, ": ", way))
  }
  result <- tryCatch(call_fit_routine(routine, args), error = function(e) e)
  list(routine = routine, broke = broke, certain = certain, result = result)
}

# calls randomised calls from seed; a call is wrong where it returned
# though an error was certain, or gave an error that names no argument, or
# an error where nothing broke. Returns the tallies and the first wrong
# calls.
run_fit_calls <- function(calls, seed, cases) {
  set.seed(seed)
  tally <- c(returned = 0, errors = 0, wrong = 0)
  wrong <- list()
  for (i in seq_len(calls)) {
    call <- random_fit_call(cases)
    failed <- inherits(call$result, "error")
    tally[if (failed) "errors" else "returned"] <-
      tally[if (failed) "errors" else "returned"] + 1
    bad <- if (failed) !names_fit_argument(conditionMessage(call$result)) ||
                         !length(call$broke)
           else call$certain
    if (bad) {
      tally["wrong"] <- tally["wrong"] + 1
      if (length(wrong) < 5)
        wrong[[length(wrong) + 1]] <- call[c("routine", "broke", "result")]
    }
  }
  list(tally = tally, wrong = wrong)
}
