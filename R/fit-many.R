# Fits of many series at once: one trudavex_fit() per level of the grouping
# columns of a data frame. Series share nothing, so the fits are spread over
# R's own engines (in turn, forked workers, a cluster from
# parallel::makeCluster(), or the user's future plan); the package starts no
# worker the user did not ask for.
#
# Each series is fitted from its own L'Ecuyer-CMRG stream, derived up front
# in the calling process and set by the worker just before the fit, so a
# result never depends on which process fitted it, or on the engine.
#
# A trudavex_fit_many object is a list:
#   call      the matched call
#   by        the names of the grouping columns
#   series    one row per series: its values of the grouping columns; the
#             row names are the series names
#   fits      named list: the trudavex_fit of each series, NULL where the
#             fit failed
#   errors    named character: the error of a failed series, NA otherwise
#   warnings  named list of character: the warnings raised while fitting a
#             series and those of its checks (check_warnings())
#   seeds     named list: the .Random.seed each series was fitted from
#   engine    how the fits ran, in words
trudavex_fit_many <- function(data, by, ..., cl = NULL) {
  call <- match.call()
  frame <- parent.frame()
  if (missing(data) || !is.data.frame(data))
    fail("'data' must be a data frame")
  if (!nrow(data)) fail("'data' has no rows")
  if (missing(by)) fail("'by' must name one or more columns of 'data'")
  by <- by_columns(by, data)
  engine <- fit_engine(cl)
  arguments <- fit_arguments(match.call(expand.dots = FALSE)$..., frame)
  groups <- series_groups(data, by)

  # One draw from the caller's generator (which makes its state if there
  # is none yet) seeds the streams, so that consecutive calls differ unless
  # the user sets the seed. The caller's generator is back before any
  # worker starts, and again once the fits ran in this process.
  first <- sample.int(.Machine$integer.max, 1L)
  rng <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", rng, envir = globalenv()))
  seeds <- stream_seeds(first, length(groups$rows))
  assign(".Random.seed", rng, envir = globalenv())

  names(seeds) <- groups$names
  tasks <- lapply(seq_along(groups$rows), function(i) {
    rows <- data[groups$rows[[i]], , drop = FALSE]
    list(name = groups$names[i], seed = seeds[[i]],
         columns = series_columns(arguments$columns, rows, frame,
                                  groups$names[i]),
         arguments = arguments$values)
  })
  results <- run_series(tasks, engine)

  dataExpr <- substitute(data)
  if (!is.name(dataExpr) && !(is.call(dataExpr) &&
                              length(deparse(dataExpr)) == 1L))
    dataExpr <- quote(data)
  fits <- lapply(seq_along(results), function(i) {
    fit <- results[[i]]$fit
    if (!is.null(fit))
      fit$call <- series_call(arguments$expressions, dataExpr,
                              groups$series[i, , drop = FALSE])
    fit
  })
  out <- structure(list(
    call = call, by = by, series = groups$series,
    fits = stats::setNames(fits, groups$names),
    errors = stats::setNames(vapply(results, function(r) r$error, ""),
                             groups$names),
    warnings = stats::setNames(lapply(results, function(r) r$warnings),
                               groups$names),
    seeds = seeds, engine = engine$label), class = "trudavex_fit_many")
  status <- series_status(out)
  failed <- sum(status == "error")
  doubtful <- sum(status == "checks failed")
  if (failed || doubtful)
    warn("of %d series, %s: see summary()", length(status),
         paste(c(if (failed) sprintf("%d failed", failed),
                 if (doubtful) sprintf("%d %s that cannot be trusted",
                                       doubtful,
                                       if (doubtful > 1) "have fits"
                                       else "has a fit")),
               collapse = " and "))
  out
}

# The grouping columns: names of columns of data whose values are all
# there. Any atomic column serves (factors, characters, numbers).
by_columns <- function(by, data) {
  if (!is.character(by) || !length(by) || anyNA(by) || any(!nzchar(by)))
    fail("'by' must name one or more columns of 'data'")
  missing <- setdiff(by, names(data))
  if (length(missing))
    fail("'by' names %s, which 'data' does not have", quoted(missing))
  if (anyDuplicated(by))
    fail("'by' names the column '%s' twice", by[anyDuplicated(by)])
  for (column in by) {
    x <- data[[column]]
    if (!is.atomic(x) || !is.null(dim(x)))
      fail("'by' column '%s' must be a vector (factor, character or numbers)",
           column)
    if (anyNA(x)) {
      i <- which(is.na(x))[1]
      fail("'by' column '%s' has no value in row %d: every row needs its series",
           column, i)
    }
  }
  by
}

# The arguments for trudavex_fit() given in '...', matched to its formals.
# The data arguments stay expressions, evaluated per series in its rows;
# the others are evaluated once here. rateTerm, starts and control are
# checked before any fit; start and fixed depend on a series' categories
# and are checked by each fit.
fit_arguments <- function(dots, frame) {
  # 'data' is taken by trudavex_fit_many() itself: each fit gets its
  # series' rows of it.
  known <- setdiff(names(formals(trudavex_fit)), "data")
  given <- names(dots)
  unknown <- setdiff(given[nzchar(given)], known)
  if (length(unknown))
    fail("'...' gives %s, which trudavex_fit() does not take (it takes %s)",
         quoted(unknown), quoted(known))
  matched <- tryCatch(
    match.call(trudavex_fit, as.call(c(list(quote(trudavex_fit)), dots))),
    error = function(e) fail("'...' does not match trudavex_fit(): %s",
                             conditionMessage(e)))
  expressions <- as.list(matched)[-1L]
  columns <- c("observed", "times", "multiplier", "retention")
  needed <- setdiff(c("observed", "times"), names(expressions))
  if (length(needed))
    fail("'...' must give %s for trudavex_fit()", quoted(needed))
  others <- expressions[setdiff(names(expressions), columns)]
  values <- lapply(names(others), function(name)
    tryCatch(eval(others[[name]], frame), error = function(e)
      fail("'%s': %s", name, conditionMessage(e))))
  names(values) <- names(others)
  if (!is.null(values$rateTerm)) check_flag(values$rateTerm, "rateTerm")
  if (!is.null(values$starts)) check_starts(values$starts)
  if (!is.null(values$control)) fit_control(values$control)
  list(expressions = expressions,
       columns = expressions[intersect(columns, names(expressions))],
       values = values)
}

# The series: one per combination of the grouping values that occurs, in
# the order of the values (a factor's levels, else sorted). A series is
# named by its value, or by its values joined with "." for several columns,
# made unique where two joins coincide.
series_groups <- function(data, by) {
  keys <- data[by]
  codes <- unname(lapply(keys, function(x) as.integer(factor(x))))
  key <- do.call(paste, c(codes, sep = "\r"))
  ordered <- do.call(order, codes)
  firsts <- ordered[!duplicated(key[ordered])]
  group <- match(key, key[firsts])
  series <- keys[firsts, , drop = FALSE]
  labels <- do.call(paste, c(lapply(series, as.character), sep = "."))
  labels <- make.unique(labels)
  rownames(series) <- labels
  list(series = series, names = labels,
       rows = unname(split(seq_len(nrow(data)),
                           factor(group, levels = seq_along(firsts)))))
}

# The data arguments of one series, evaluated in its rows as trudavex_fit()
# would with data = those rows. Only these values go to the worker.
series_columns <- function(expressions, rows, frame, name) {
  out <- lapply(names(expressions), function(argument)
    tryCatch(data_column(expressions[[argument]], argument, rows, frame),
             error = function(e) fail("'%s' for series '%s': %s", argument,
                                      name, conditionMessage(e))))
  stats::setNames(out, names(expressions))
}

# trudavex_fit(<the user's arguments>, data = subset(data, by == value)).
series_call <- function(expressions, dataExpr, key) {
  tests <- lapply(names(key), function(column) {
    value <- key[[column]]
    if (is.factor(value)) value <- as.character(value)
    call("==", as.name(column), value)
  })
  condition <- Reduce(function(a, b) call("&", a, b), tests)
  as.call(c(list(as.name("trudavex_fit")), expressions,
            list(data = call("subset", dataExpr, condition))))
}

