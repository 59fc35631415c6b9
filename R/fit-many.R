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
#   entries   named list: for a series fitted without a table entry (a
#             factor level of multiplier or retention that it lacks), its
#             table entries' names in the whole data, by the names they
#             have in its fit; NULL otherwise
#   notes     named list of character: what was left out of a series' fit
#   seeds     named list: the .Random.seed each series was fitted from
#   engine    how the fits ran, in words
trudavex_fit_many <- function(data, by, ..., shared = NULL, cl = NULL) {
  call <- match.call()
  frame <- parent.frame()
  if (missing(data) || !is.data.frame(data))
    fail("'data' must be a data frame")
  if (!nrow(data)) fail("'data' has no rows")
  if (missing(by)) fail("'by' must name one or more columns of 'data'")
  by <- by_columns(by_names(substitute(by), data, frame), data)
  engine <- fit_engine(cl)
  arguments <- fit_arguments(match.call(expand.dots = FALSE)$..., frame)
  groups <- series_groups(data, by)
  if (!is.null(shared)) {
    shared <- shared_arg(shared, arguments$values$fixed)
    if (length(groups$rows) < 2L)
      fail("'shared' needs two or more series, but 'by' gives one")
  }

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

  columns <- series_data(arguments$columns, data, groups, frame)
  levels <- NULL
  if (is.null(arguments$values$start) && is.null(arguments$values$fixed)) {
    columns <- common_levels(columns)
    levels <- lapply(columns, present_levels)
  }
  if (!is.null(levels))
    columns <- lapply(seq_along(columns), function(i)
      levels[[i]]$columns %||% columns[[i]])
  tasks <- lapply(seq_along(groups$rows), function(i)
    list(name = groups$names[i], seed = seeds[[i]], columns = columns[[i]],
         arguments = arguments$values))
  tick <- progress_ticker(length(tasks))
  results <- run_series(tasks, engine, tick)

  dataExpr <- substitute(data)
  if (!is.name(dataExpr) && !(is.call(dataExpr) &&
                              length(deparse(dataExpr)) == 1L))
    dataExpr <- quote(data)
  calls <- series_calls(arguments$expressions, dataExpr, groups$series)
  fits <- lapply(seq_along(results), function(i) {
    fit <- restore_fit(results[[i]]$fit, columns[[i]])
    if (!is.null(fit)) fit$call <- calls[[i]]
    fit
  })
  warnings <- lapply(results, function(r) r$warnings)
  out <- structure(list(
    call = call, by = by, series = groups$series,
    fits = stats::setNames(fits, groups$names),
    errors = stats::setNames(vapply(results, function(r) r$error, ""),
                             groups$names),
    warnings = stats::setNames(warnings, groups$names),
    entries = stats::setNames(lapply(levels, `[[`, "entries"),
                              if (!is.null(levels)) groups$names),
    notes = stats::setNames(lapply(levels, `[[`, "notes"),
                            if (!is.null(levels)) groups$names),
    seeds = seeds, engine = engine$label), class = "trudavex_fit_many")
  # With shared constants the separate fits are the start of the joint
  # one (R/fit-joint.R).
  if (!is.null(shared))
    return(fit_joint(out, shared, engine, arguments$values, columns))
  status <- series_status(out)
  failed <- sum(status == "error")
  doubtful <- sum(status == "checks failed")
  unbounded <- sum(status == "not bounded")
  if (failed || doubtful || unbounded)
    warn("of %d series, %s: see summary()", length(status),
         paste(c(if (failed) sprintf("%d failed", failed),
                 if (doubtful) sprintf("%d %s that cannot be trusted",
                                       doubtful,
                                       if (doubtful > 1) "have fits"
                                       else "has a fit"),
                 if (unbounded)
                   sprintf("%d %s a constant the data do not bound",
                           unbounded, if (unbounded > 1) "have" else "has")),
               collapse = " and "))
  out
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# 'by' as bare names (by = site, by = c(site, batch)) or as strings, or an
# expression giving the strings. A bare name that is no column of data but
# a variable of the caller is that variable's value.
by_names <- function(expr, data, frame) {
  is_part <- function(p) is.name(p) || (is.character(p) && length(p) == 1L)
  if (is.name(expr)) {
    name <- as.character(expr)
    if (name %in% names(data) || !exists(name, envir = frame)) return(name)
  }
  if (is.call(expr) && identical(expr[[1L]], as.name("c")) &&
      length(expr) > 1L && all(vapply(as.list(expr)[-1L], is_part, TRUE)))
    return(vapply(as.list(expr)[-1L], as.character, ""))
  tryCatch(eval(expr, frame), error = function(e)
    fail("'by': %s", conditionMessage(e)))
}

# Progress through progressr when it is installed: one step per finished
# series, shown by whatever handlers the user set (none are set here).
progress_ticker <- function(n) {
  if (!requireNamespace("progressr", quietly = TRUE))
    return(function(k) NULL)
  step <- progressr::progressor(steps = n, envir = parent.frame())
  function(k) if (k > 0L) step(amount = k)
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
# the order of the values (a factor's levels, else sorted). Values are
# told apart as R compares them (match()), not as they print: 0.1 + 0.2
# and 0.3 are two series. A series is named by its value, or by its values
# joined with "." for several columns; numbers that print alike are given
# the digits that tell them apart, and names that still coincide are made
# unique.
series_groups <- function(data, by) {
  n <- nrow(data)
  key <- rep(1, n)
  codes <- vector("list", length(by))
  labels <- vector("list", length(by))
  exact <- TRUE
  for (j in seq_along(by)) {
    x <- data[[by[j]]]
    if (is.factor(x)) {
      code <- as.integer(x)
      label <- levels(x)
    } else {
      values <- sort(unique(x))
      code <- match(x, values)
      label <- value_labels(values)
    }
    codes[[j]] <- code
    labels[[j]] <- label
    # Codes in mixed radix, the first column the most significant, while
    # the key stays exact in a double.
    exact <- exact && length(label) * max(key) < 2^52
    if (exact) key <- (key - 1) * length(label) + code
  }
  if (length(by) == 1L && !is.factor(data[[by]])) {
    # Every code of sorted distinct values occurs: they are the groups.
    group <- codes[[1L]]
    keys <- labels[[1L]]
  } else {
    if (!exact) {
      key <- do.call(paste, c(codes, sep = "\r"))
      ordered <- do.call(order, codes)
      keys <- unique(key[ordered])
    } else keys <- sort(unique(key))
    group <- match(key, keys)
  }
  firsts <- match(seq_along(keys), group)
  series <- data[firsts, by, drop = FALSE]
  names <- make.unique(do.call(paste, c(lapply(seq_along(by), function(j)
    labels[[j]][codes[[j]][firsts]]), sep = ".")))
  rownames(series) <- names
  list(series = series, names = names, group = group,
       rows = unname(split(seq_len(n), structure(
         group, levels = as.character(seq_along(keys)), class = "factor"))))
}

# Labels of distinct sorted values: as they print; numbers that print
# alike get the fewest digits that give each back exactly (at most 17, the
# digits that tell any two doubles apart).
value_labels <- function(values) {
  label <- as.character(values)
  if (!is.double(values)) return(label)
  same <- which(label %in% label[duplicated(label)])
  for (i in same) for (digits in 15:17) {
    label[i] <- sprintf("%.*g", digits, values[i])
    if (as.numeric(label[i]) == values[i]) break
  }
  label
}

# The data arguments of every series, evaluated in its rows as
# trudavex_fit() would with data = those rows. A column named by a bare
# name or a string is cut into the series' parts at once; a constant is
# passed as it is; any other expression is evaluated in each series' rows.
series_data <- function(expressions, data, groups, frame) {
  k <- length(groups$rows)
  parts <- lapply(names(expressions), function(argument) {
    expr <- expressions[[argument]]
    column <- if (is.name(expr)) as.character(expr)
              else if (is.character(expr) && length(expr) == 1L) expr
    if (!is.null(column) && column %in% names(data)) {
      x <- data[[column]]
      return(lapply(groups$rows, function(r) x[r]))
    }
    if (is.atomic(expr) && length(expr) == 1L && !is.character(expr))
      return(rep(list(expr), k))
    lapply(seq_len(k), function(i)
      tryCatch(data_column(expr, argument,
                           data[groups$rows[[i]], , drop = FALSE], frame),
               error = function(e)
                 fail("'%s' for series '%s': %s", argument, groups$names[i],
                      conditionMessage(e))))
  })
  lapply(seq_len(k), function(i)
    stats::setNames(lapply(parts, `[[`, i), names(expressions)))
}

# A factor level of multiplier or retention that a series lacks selects a
# constant its data cannot estimate: the series is fitted without that
# level (and its table entry), and the entries it keeps are mapped back to
# their names in the whole data. A character column is read as a factor
# of all its values, so that a level means the same in every series. The
# first level is kept even when it is lacking: it is the reference, and
# dropping it would change what the others mean. Lists, for one series:
# columns (NULL when nothing changed), entries and notes.
present_levels <- function(columns) {
  changed <- FALSE
  entries <- character(0)
  notes <- character(0)
  table <- c(multiplier = "multiplierTable", retention = "retentionTable")
  for (name in names(columns)[names(columns) %in% names(table)]) {
    x <- columns[[name]]
    if (!is.factor(x)) next
    all <- levels(x)
    counts <- tabulate(as.integer(x), length(all))
    if (all(counts[-1L] > 0L)) next
    used <- all[counts > 0L]
    keep <- all[all == all[1L] | all %in% used]
    lacking <- setdiff(all, keep)
    if (!length(lacking)) next
    columns[[name]] <- factor(x, levels = keep)
    changed <- TRUE
    local <- seq_len(length(keep) - 1L)
    entries <- c(entries, stats::setNames(
      sprintf("%s%d", table[[name]], match(keep[-1L], all) - 1L),
      sprintf("%s%d", table[[name]], local)))
    notes <- c(notes, sprintf(
      "no observation has level%s %s of '%s': %s not estimated",
      if (length(lacking) > 1L) "s" else "", quoted(lacking), name,
      paste(sprintf("'%s%d'", table[[name]], match(lacking, all) - 1L),
            collapse = ", ")))
  }
  list(columns = if (changed) columns, entries = if (changed) entries,
       notes = notes)
}

# Character categories as factors of the values of every series, so that
# a level selects the same table entry in each.
common_levels <- function(columns) {
  for (name in c("multiplier", "retention")) {
    values <- lapply(columns, `[[`, name)
    text <- vapply(values, function(v) is.character(v) && !is.object(v), TRUE)
    if (!any(text)) next
    all <- sort(unique(unlist(values[text])))
    for (i in which(text)) columns[[i]][[name]] <- factor(values[[i]], all)
  }
  columns
}

# trudavex_fit(<the user's arguments>, data = subset(data, by == value)),
# one per series, each a copy of the first with its own values.
series_calls <- function(expressions, dataExpr, series) {
  if (!nrow(series)) return(list())
  values <- lapply(series, function(v) if (is.factor(v)) as.character(v)
                                       else v)
  tests <- lapply(names(series), function(column)
    call("==", as.name(column), values[[column]][[1L]]))
  condition <- Reduce(function(a, b) call("&", a, b), tests)
  template <- as.call(c(list(as.name("trudavex_fit")), expressions,
                        list(data = call("subset", dataExpr, condition))))
  at <- length(template)
  m <- length(tests)
  lapply(seq_len(nrow(series)), function(i) {
    out <- template
    # The condition is ((test1 & test2) & test3) ...: test j > 1 is the
    # right side of the '&' m - j steps down the left sides, test 1 the
    # left side at the bottom; a test's value is its right side.
    for (j in seq_len(m)) {
      path <- if (m == 1L) c(at, 3L, 3L)
              else if (j == 1L) c(at, 3L, rep(2L, m - 1L), 3L)
              else c(at, 3L, rep(2L, m - j), 3L, 3L)
      out[[path]] <- values[[j]][[i]]
    }
    out
  })
}
