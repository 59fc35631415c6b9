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
# A trudavex_fit_many object is a list (new_fit(), R/fit-constructor.R):
#   call        the matched call
#   by          the names of the grouping columns
#   series      one row per series: its values of the grouping columns; the
#               row names are the series names
#   fits        named list: the trudavex_fit of each series, NULL where the
#               fit failed
#   errors      named character: the error of a failed series, NA otherwise
#   warnings    named list of character: the warnings raised while fitting
#               a series and the statements of its failed checks
#               (verdict_statements())
#   entries     named list: for a series fitted without a table entry (a
#               factor level of multiplier or retention that it lacks), its
#               table entries' names in the whole data, by the names they
#               have in its fit; NULL otherwise
#   notes       named list of character: what was left out of a series' fit
#   seeds       named list: the .Random.seed each series was fitted from
#   engine      how the fits ran, in words
#   report      limits: the constants at a limit of the model, by series
#               (part, parameter, side, meaning)
#   parameters  every series' parameter table, part the series' name and
#               the constants named as the whole data names them
#   verdicts    every series' verdicts, part the series' name, with a row
#               "fitted" for a series whose fit failed and a row
#               "warnings" for each fitted one (many_verdicts())
#   settings    what the series were fitted from, as the call gave it: data
#               (the data frame), by, and arguments (the values of the
#               arguments in '...' other than the data columns), from which
#               update() and the bootstrap refit them
trudavex_fit_many <- function(data, by, ..., shared = NULL, random = NULL,
                              correlated = FALSE, cl = NULL, timeout = Inf) {
  call <- match.call()
  frame <- parent.frame()
  if (missing(data) || !is.data.frame(data))
    fail("'data' must be a data frame")
  if (!nrow(data)) fail("'data' has no rows")
  # A tibble or a data.table is read as the data frame it holds: their
  # own ways of taking rows and naming them are not needed here.
  if (!identical(class(data), "data.frame")) data <- as.data.frame(data)
  if (missing(by)) fail("'by' must name one or more columns of 'data'")
  by <- by_columns(by_names(substitute(by), data, frame), data)
  arguments <- fit_arguments(match.call(expand.dots = FALSE)$..., frame)
  engine <- fit_engine(cl, timeout, fit_control(
    arguments$values$control %||% list())$stallNotice)
  groups <- series_groups(data, by)
  given <- list(
    start = by_series_values(arguments$values[["start"]], groups, by, "start"),
    fixed = by_series_values(arguments$values[["fixed"]], groups, by, "fixed"))
  if (!is.null(shared)) shared <- shared_arg(shared)
  random <- random_arg(random, shared, correlated)
  check_not_fixed(list(shared = shared, random = random),
                  fixed_constants(given$fixed))
  if ((!is.null(shared) || !is.null(random)) && length(groups$rows) < 2L)
    fail("'by' gives one series, and a %s fit needs two or more",
         if (is.null(random)) "joint" else "population")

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
  check_data_types(columns, arguments$columns, names(data))
  check_series_order(columns, groups$names)
  columns <- common_levels(columns)
  levels <- lapply(columns, present_levels)
  columns <- lapply(seq_along(columns), function(i)
    levels[[i]]$columns %||% columns[[i]])
  tasks <- lapply(seq_along(groups$rows), function(i) {
    values <- arguments$values
    for (name in names(given)) if (!is.null(given[[name]]))
      values[name] <- list(local_constants(given[[name]][[i]],
                                           levels[[i]]$entries,
                                           levels[[i]]$tables))
    list(name = groups$names[i], seed = seeds[[i]], columns = columns[[i]],
         arguments = values)
  })
  dataExpr <- substitute(data)
  if (!is.name(dataExpr) && !(is.call(dataExpr) &&
                              length(deparse(dataExpr)) == 1L))
    dataExpr <- quote(data)
  calls <- series_calls(arguments$expressions, dataExpr, groups$series)
  tick <- progress_ticker(length(tasks))
  # The separate fits a joint or population fit starts from are all
  # needed: a series whose worker was lost is fitted again, and one lost
  # twice ends the fit as a series lost in its rounds does
  # (joint_round()).
  together <- if (!is.null(random)) "population fit"
              else if (!is.null(shared)) "joint fit"
  results <- run_series(tasks, engine, tick, keep = function(i, value) {
    value["fit"] <- list(restore_fit(value$fit, columns[[i]], calls[[i]]))
    value
  }, retry = !is.null(together))
  lost <- which(vapply(results, function(r) isTRUE(r$lost), TRUE))
  if (!is.null(together) && length(lost))
    fail("the %s failed in series '%s', fitted alone first: %s", together,
         results[[lost[1]]]$name, results[[lost[1]]]$error)
  fits <- lapply(results, `[[`, "fit")
  warnings <- lapply(results, function(r) r$warnings)
  # The separate fits a joint or population fit starts from are the call
  # without 'shared' and 'random' (update() of them refits them alone);
  # the joint fit's call has 'shared' back (joint_object()), the
  # population fit's is the whole call.
  whole <- call
  call$shared <- call$random <- call$correlated <- NULL
  out <- many_fit(call, by, groups$series,
                  fits = stats::setNames(fits, groups$names),
                  errors = stats::setNames(vapply(results, function(r)
                    r$error, ""), groups$names),
                  warnings = stats::setNames(warnings, groups$names),
                  entries = stats::setNames(lapply(levels, `[[`, "entries"),
                                            groups$names),
                  notes = stats::setNames(lapply(levels, `[[`, "notes"),
                                          groups$names),
                  seeds = seeds, engine = engine$label,
                  settings = list(data = data, by = by,
                                  rows = stats::setNames(groups$rows,
                                                         groups$names),
                                  arguments = arguments$values))
  if (!is.null(random) || !is.null(shared))
    check_bounded_series(out, if (is.null(random)) "joint" else "population")
  # With random constants the separate fits are the start of the
  # population fit (R/fit-population.R).
  if (!is.null(random))
    return(fit_population(out, random, shared, correlated, engine,
                          arguments$values$control, whole))
  # With shared constants the separate fits are the start of the joint
  # one (R/fit-joint.R).
  if (!is.null(shared))
    return(fit_joint(out, shared, engine, arguments$values, columns))
  line <- verdict_line(out$verdicts)
  if (!is.null(line)) warn("%s", line)
  out
}

# A many fit from the fits of its series: their parameter tables and
# verdicts stacked (part the series' name, constants named as the whole
# data names them), and the constants at a limit.
many_fit <- function(call, by, series, fits, errors, warnings, entries,
                     notes, seeds, engine, settings) {
  # By position: a look-up by name scans the list, which over every
  # series grows with the square of their number (3.5 s at 20,000).
  kept <- fits[!vapply(fits, is.null, TRUE)]
  fitted <- names(kept)
  # Column by column: a data frame per series, bound together, would cost
  # the calling process about a millisecond a series.
  stack <- function(tables, columns) {
    rows <- vapply(tables, function(t) length(.subset2(t, 1L)), 1L)
    c(list(part = rep(fitted, rows)),
      stats::setNames(lapply(columns, function(k)
        unlist(lapply(tables, .subset2, k), use.names = FALSE)), columns))
  }
  own <- lapply(kept, .subset2, "parameters")
  p <- stack(own, setdiff(parameter_columns, "part"))
  # Table entries a series numbers its own way, named as the whole data
  # names them.
  mapped <- fitted[!vapply(entries[fitted], is.null, TRUE)]
  rows_of <- function(part) split(seq_along(part), factor(part, fitted))
  at <- rows_of(p$part)
  for (name in mapped) {
    k <- at[[name]]
    p$constant[k] <- global_entry_names(entries[[name]], p$constant[k])
    p$term[k] <- unbounded_names(p$constant[k])
  }
  parameters <- do.call(parameter_table, p[parameter_columns])
  verdicts <- many_verdicts(fits, errors, warnings)
  l <- stack(lapply(kept, function(fit)
    .subset2(fit, "report")$checks$limits),
    c("parameter", "side", "meaning"))
  at <- rows_of(l$part)
  for (name in mapped) {
    k <- at[[name]]
    l$meaning[k] <- global_entry_names(entries[[name]], l$meaning[k])
    l$parameter[k] <- global_entry_names(entries[[name]], l$parameter[k])
  }
  limits <- limit_rows(l$part, l)
  new_fit("trudavex_fit_many", call = call, parameters = parameters,
          verdicts = verdicts, by = by, series = series, fits = fits,
          errors = errors, warnings = warnings, entries = entries,
          notes = notes, seeds = seeds, engine = engine,
          settings = settings, report = list(limits = limits))
}

# The constants at a limit of one part, as every class keeps them in
# report$limits: part, parameter (natural name), side ("lower" or
# "upper", natural) and meaning.
limit_rows <- function(part, limits) {
  if (is.null(limits) || !length(.subset2(limits, 1L)))
    return(data.frame(part = character(0), parameter = character(0),
                      side = character(0), meaning = character(0),
                      stringsAsFactors = FALSE))
  data.frame(part = part, limits[c("parameter", "side", "meaning")],
             stringsAsFactors = FALSE)
}

# Rows of many series must each be in order of time. When they are not,
# it is nearly always the whole data that is out of order (sorted by
# something else), so this is said once, before any fit, for the first
# series, rather than as the same failure of every series.
check_series_order <- function(columns, names) {
  for (i in seq_along(columns)) {
    times <- columns[[i]]$times
    if (is.numeric(times) && !is.object(times) && !anyNA(times) &&
        is.unsorted(times)) {
      k <- which(diff(times) < 0)[1] + 1L
      fail(paste0("the rows of series '%s' are not in order of time (its ",
                  "row %d has time %s, after %s): order the rows by time ",
                  "within each series"), names[i], k,
           format(times[k], digits = 15), format(times[k - 1L], digits = 15))
    }
  }
}

# The data arguments' types, checked in every series once before any
# fit, by a single fit's checks and in its words, with the column named:
# a column of the wrong type is the data's fault, said once, not a
# failure of every series in turn.
check_data_types <- function(columns, expressions, columnNames) {
  for (name in names(expressions)) {
    check <- if (name %in% c("observed", "times")) check_numeric_data
             else check_category_type
    expr <- expressions[[name]]
    column <- if (is.name(expr)) as.character(expr)
              else if (is.character(expr) && length(expr) == 1L) expr
    for (i in seq_along(columns)) {
      x <- columns[[i]][[name]]
      tryCatch(check(x, name), trudavex_error = function(e)
        fail("%s: %s is %s", conditionMessage(e),
             if (!is.null(column) && column %in% columnNames)
               sprintf("the column '%s' of 'data'", column)
             else "it", data_type(x)))
    }
  }
}

# What a value is, in a word: its first class ("character", "Date").
data_type <- function(x) class(x)[1L]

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
    check_column(expr, argument, data, frame)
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

# start or fixed of many fits, one element per series: the value itself
# for every series, or each series' own row of a data frame by series.
# A data frame is read in the forms coef() and tidy() give:
#   one row per series, the grouping columns and one column per constant
#     (coef() of many and joint fits, on either scale; NA where a series
#     has no such constant);
#   the columns term and estimate, with the grouping columns for the rows
#     of one series (tidy() of many and joint fits; a row whose grouping
#     values are all NA, a shared constant's, is for every series) or
#     without them (tidy() of a single fit: for every series).
# NULL stays NULL.
by_series_values <- function(value, groups, by, name = "start") {
  if (is.null(value)) return(NULL)
  k <- length(groups$names)
  if (!is.data.frame(value)) return(rep(list(value), k))
  keys <- function(frame) do.call(paste, c(lapply(by, function(b) {
    v <- frame[[b]]
    if (is.double(v)) sprintf("%.17g", v) else as.character(v)
  }), sep = "\r"))
  own <- keys(groups$series)
  has_by <- all(by %in% names(value))
  if (all(c("term", "estimate") %in% names(value))) {
    if (!is.numeric(value$estimate))
      fail("'%s' as a tidy() table must have numeric estimates", name)
    common <- if (has_by) Reduce(`&`, lapply(by, function(b)
      is.na(value[[b]]))) else rep(TRUE, nrow(value))
    at <- if (has_by) match(keys(value), own) else rep(NA_integer_,
                                                       nrow(value))
    stray <- which(!common & is.na(at))
    if (length(stray))
      fail("'%s' row %d belongs to no series of the data", name, stray[1])
    return(lapply(seq_len(k), function(i) {
      rows <- common | (!is.na(at) & at == i)
      stats::setNames(as.double(value$estimate[rows]),
                      as.character(value$term[rows]))
    }))
  }
  constants <- setdiff(names(value), by)
  numeric_columns <- vapply(value[constants], is.numeric, TRUE)
  if (!all(numeric_columns))
    fail(paste0("'%s' as a data frame by series must hold numbers in its ",
                "columns other than the grouping ones: '%s' does not"),
         name, constants[!numeric_columns][1])
  at <- if (has_by) match(own, keys(value))
        else match(groups$names, rownames(value))
  if (anyNA(at))
    fail(paste0("'%s' as a data frame by series needs a row for every ",
                "series (matched by the grouping columns %s%s): series ",
                "'%s' has none"), name, quoted(by),
         if (has_by) "" else ", which it lacks, or else by row names",
         groups$names[which(is.na(at))[1]])
  lapply(seq_len(k), function(i) {
    v <- unlist(value[at[i], constants, drop = FALSE], use.names = FALSE)
    keep <- !is.na(v)
    stats::setNames(as.double(v[keep]), constants[keep])
  })
}

# The natural names of the constants that 'fixed' holds in any series,
# one of by_series_values()' results, in every form it takes them
# (natural or unbounded names, a list with a table given whole, a tidy()
# or summary() table): the names constant_values() reads them by.
fixed_constants <- function(values) {
  tables <- c("retentionTable", "multiplierTable")
  unique(unlist(lapply(values, function(v) {
    v <- printed_constants(v)
    labels <- names(v)
    if (is.list(v) && !is.object(v))
      labels <- unlist(lapply(seq_along(v), function(i)
        if (labels[i] %in% tables && length(v[[i]]) != 1L)
          sprintf("%s%d", labels[i], seq_along(v[[i]]))
        else if (labels[i] %in% tables) paste0(labels[i], "1")
        else labels[i]))
    natural_names_of(labels)
  })))
}

# A shared or random constant is estimated, so 'fixed' cannot hold it:
# each of constants (shared, random) checked against the natural names
# fixed holds.
check_not_fixed <- function(constants, held) {
  why <- c(shared = paste0("a shared constant is estimated once for all ",
                           "series"),
           random = "a random constant varies between series")
  for (role in names(constants)) {
    both <- intersect(constants[[role]], held)
    if (length(both))
      fail("'%s' is both %s and fixed: %s; drop it from '%s' or from 'fixed'",
           both[1], role, why[[role]], role)
  }
}

# start or fixed for one series fitted without some table entries of the
# whole data (entries: its own entry names to the whole data's, for the
# tables renumbered; see present_levels()): entries of those tables it has
# are renamed to its own numbering, on the scale they were given on, and
# those it lacks are left out. A table given whole in a list
# (retentionTable = c(0.9, 0.2)) is numbered first. Unchanged when the
# series has every entry.
local_constants <- function(value, entries, tables) {
  if (!length(tables) || is.null(value) || is.null(names(value)))
    return(value)
  if (is.list(value) && !is.object(value)) {
    whole <- names(value) %in% tables
    numbered <- lapply(which(whole), function(i) {
      v <- value[[i]]
      if (!is.numeric(v)) return(value[i])
      stats::setNames(as.list(v), sprintf("%s%d", names(value)[i],
                                          seq_along(v)))
    })
    value <- c(value[!whole], unlist(numbered, recursive = FALSE))
  }
  labels <- names(value)
  constant <- natural_names_of(labels)
  entry <- sub("[0-9]+$", "", constant) %in% tables &
    grepl("Table[0-9]+$", constant)
  local <- match(constant, entries)
  keep <- !entry | !is.na(local)
  renamed <- ifelse(entry & !is.na(local),
                    names(entries)[local], constant)
  labels <- ifelse(labels == constant, renamed, unbounded_names(renamed))
  value <- value[keep]
  names(value) <- labels[keep]
  value
}

# A factor level of multiplier or retention that a series lacks selects a
# constant its data cannot estimate: the series is fitted without that
# level (and its table entry), and the entries it keeps are mapped back to
# their names in the whole data. A character column is read as a factor
# of all its values, so that a level means the same in every series. The
# first level is kept even when it is lacking: it is the reference, and
# dropping it would change what the others mean. Lists, for one series:
# columns (NULL when nothing changed), entries, the tables renumbered
# ("retentionTable", "multiplierTable") and notes.
present_levels <- function(columns) {
  changed <- FALSE
  renumbered <- character(0)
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
    renumbered <- c(renumbered, table[[name]])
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
       tables = renumbered,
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
