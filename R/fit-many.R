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
trudavex_fit_many <- function(data, by, ..., shared = NULL, cl = NULL) {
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
  # With shared constants the separate fits are the start of the joint
  # one (R/fit-joint.R).
  if (!is.null(shared))
    return(fit_joint(out, shared, engine, arguments$values$control))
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

# How to run the fits, from cl (the convention of pbapply and boot): NULL
# in turn, a number of forked workers, a cluster, or "future".
fit_engine <- function(cl) {
  if (is.null(cl)) return(list(kind = "turn", label = "in turn"))
  if (inherits(cl, "cluster")) {
    if (!length(cl)) fail("'cl' is a cluster with no workers")
    return(list(kind = "cluster", cluster = cl,
                label = sprintf("on a cluster of %d workers", length(cl))))
  }
  if (identical(cl, "future")) {
    if (!requireNamespace("future.apply", quietly = TRUE))
      fail(paste0("'cl' = \"future\" needs the package future.apply: ",
                  "install.packages(\"future.apply\")"))
    return(list(kind = "future", label = "under the future plan"))
  }
  if (is.numeric(cl) && length(cl) == 1L && !is.na(cl) && cl >= 1 &&
      cl == round(cl) && is.finite(cl)) {
    if (cl == 1) return(list(kind = "turn", label = "in turn"))
    if (.Platform$OS.type == "windows") {
      message("forked workers are not available on Windows: the series ",
              "are fitted in turn (give 'cl' a cluster from ",
              "parallel::makeCluster() to fit them in parallel)")
      return(list(kind = "turn", label = "in turn"))
    }
    return(list(kind = "fork", workers = as.integer(cl),
                label = sprintf("by %d forked workers", as.integer(cl))))
  }
  fail(paste0("'cl' must be NULL, a number of forked workers, a cluster ",
              "from parallel::makeCluster() or \"future\""))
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

# One L'Ecuyer-CMRG stream per series, each the next of the one before:
# the streams of parallel's mclapply and clusterSetRNGStream, whatever
# generator the caller uses. The normal and sample kinds are fixed too, so
# the caller's choice of them does not change the fits.
stream_seeds <- function(first, n) {
  set.seed(first, kind = "L'Ecuyer-CMRG", normal.kind = "Inversion",
           sample.kind = "Rejection")
  seeds <- vector("list", n)
  seed <- get(".Random.seed", envir = globalenv())
  for (i in seq_len(n)) {
    seeds[[i]] <- seed
    seed <- parallel::nextRNGStream(seed)
  }
  seeds
}

# Runs fit_series() over the tasks on the engine. A cluster's workers load
# the package first; fit_series() is a function of the namespace, so only
# a reference to it is sent, never the caller's environment.
#
# A fork per series costs about as much as a fit (the child's garbage
# collections copy the parent's heap page by page), so mclapply gives each
# worker its share at once. A cluster gets its series in a few chunks per
# worker, dealt out as workers finish: a message per series would wait on
# the socket's delayed acknowledgement about as long as a fit takes, and a
# few chunks per worker still let the fast ones take more.
run_series <- function(tasks, engine) {
  results <- switch(
    engine$kind,
    turn = lapply(tasks, fit_series),
    fork = parallel::mclapply(tasks, fit_series, mc.cores = engine$workers,
                              mc.preschedule = TRUE, mc.set.seed = FALSE),
    cluster = {
      load_on_cluster(engine$cluster)
      chunks <- split(seq_along(tasks),
                      rep_len(seq_len(3L * length(engine$cluster)),
                              length(tasks)))
      done <- tryCatch(
        parallel::clusterApplyLB(engine$cluster,
                                 lapply(chunks, function(k) tasks[k]),
                                 fit_chunk),
        error = function(e)
          fail("the cluster 'cl' failed while fitting the series: %s",
               conditionMessage(e)))
      unlist(done, recursive = FALSE)[order(unlist(chunks))]
    },
    future = future.apply::future_lapply(tasks, fit_series,
                                         future.seed = TRUE,
                                         future.packages = "TrudavexT"))
  # A forked worker that died leaves NULL or a try-error in its place.
  lapply(seq_along(tasks), function(i) {
    r <- results[[i]]
    if (is.list(r) && !is.null(r$name)) return(r)
    list(name = tasks[[i]]$name, fit = NULL, warnings = character(0),
         error = sprintf("the worker fitting series '%s' ended without a result%s",
                         tasks[[i]]$name,
                         if (inherits(r, "try-error"))
                           paste0(": ", conditionMessage(attr(r, "condition")))
                         else ""))
  })
}

# requireNamespace and getNamespaceVersion are sent as functions of base,
# so the workers need nothing but an installed package.
load_on_cluster <- function(cl) {
  loaded <- tryCatch(
    unlist(parallel::clusterCall(cl, requireNamespace, "TrudavexT",
                                 quietly = TRUE)),
    error = function(e) fail("the cluster 'cl' did not answer: %s",
                             conditionMessage(e)))
  if (!all(loaded))
    fail(paste0("worker%s %s of the cluster 'cl' cannot load TrudavexT: ",
                "install it there, or make its library known to them ",
                "(R_LIBS when the cluster starts, or .libPaths() on each)"),
         if (sum(!loaded) > 1) "s" else "",
         paste(which(!loaded), collapse = ", "))
  versions <- unlist(lapply(parallel::clusterCall(cl, getNamespaceVersion,
                                                  "TrudavexT"),
                            as.character))
  here <- as.character(getNamespaceVersion("TrudavexT"))
  if (any(versions != here))
    warn(paste0("workers of the cluster 'cl' have TrudavexT %s, this ",
                "session %s: their fits may differ from fits here"),
         paste(unique(versions[versions != here]), collapse = ", "), here)
}

# One series, in whichever process runs it: its stream is set first (and
# left set: a worker's generator is its own). An error or a warning is kept
# with the series; the other series go on. The call trudavex_fit() records
# here holds the data inline, so it is dropped; the caller sets a readable
# one.
fit_series <- function(task) {
  assign(".Random.seed", task$seed, envir = globalenv())
  warnings <- character(0)
  fit <- tryCatch(
    withCallingHandlers(
      do.call(trudavex_fit, c(task$columns, task$arguments), quote = TRUE),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      }),
    error = function(e) e)
  if (inherits(fit, "error"))
    return(list(name = task$name, fit = NULL, warnings = warnings,
                error = conditionMessage(fit)))
  fit$call <- NULL
  list(name = task$name, fit = fit, error = NA_character_,
       warnings = unique(c(warnings, check_warnings(fit$checks))))
}

fit_chunk <- function(tasks) lapply(tasks, fit_series)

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

# "ok", "checks failed" (fitted, with warnings) or "error", per series.
series_status <- function(x) {
  status <- ifelse(is.na(x$errors), "ok", "error")
  warned <- lengths(x$warnings) > 0L
  status[status == "ok" & warned] <- "checks failed"
  stats::setNames(status, names(x$fits))
}

# Series names or positions to series names.
series_names <- function(x, i, name) {
  labels <- names(x$fits)
  if (is.numeric(i)) {
    if (length(i) != 1L || is.na(i) || i < 1 || i > length(labels) ||
        i != round(i))
      fail("'%s' must be a series name or a position 1 to %d", name,
           length(labels))
    return(labels[i])
  }
  if (!is.character(i) || length(i) != 1L || is.na(i))
    fail("'%s' must be a series name or a position 1 to %d", name,
         length(labels))
  if (!i %in% labels)
    fail("'%s' is '%s', which is not a series (the first: %s)", name, i,
         quoted(utils::head(labels, 5L)))
  i
}

`[[.trudavex_fit_many` <- function(x, i, ...) {
  name <- series_names(x, i, "i")
  fit <- x$fits[[name]]
  if (is.null(fit))
    fail("series '%s' has no fit: %s", name, x$errors[[name]])
  fit
}

# str() walks a list with [[, which here picks series: show the list as
# it is stored.
str.trudavex_fit_many <- function(object, ...) {
  cat("trudavex_fit_many object: ")
  utils::str(unclass(object), ...)
}

# A data frame with the grouping columns and one column per entry of a
# named vector from each fit (NA where the fit failed or has no entry).
by_series <- function(x, values) {
  present <- values[!vapply(values, is.null, TRUE)]
  entries <- unique(unlist(lapply(present, names)))
  table <- vapply(values, function(v)
    if (is.null(v)) rep(NA_real_, length(entries))
    else unname(v[entries]), numeric(length(entries)))
  table <- matrix(table, nrow = length(values), byrow = TRUE,
                  dimnames = list(names(values), entries))
  cbind(x$series, as.data.frame(table, optional = TRUE))
}

coef.trudavex_fit_many <- function(object,
                                   scale = c("natural", "unbounded"), ...) {
  scale <- scale_arg(scale)
  by_series(object, lapply(object$fits, function(fit)
    if (!is.null(fit)) coef(fit, scale = scale)))
}

summary.trudavex_fit_many <- function(object, level = 0.95, ...) {
  level <- level_arg(level)
  status <- series_status(object)
  tables <- lapply(object$fits, function(fit)
    if (!is.null(fit)) coef_table(fit, "natural", level))
  estimates <- by_series(object, lapply(tables, function(t)
    if (!is.null(t)) t[, "Estimate"]))
  errors <- by_series(object, lapply(tables, function(t)
    if (!is.null(t)) t[, "Std. Error"]))
  constants <- setdiff(names(estimates), object$by)
  flags <- t(vapply(object$fits, function(fit)
    if (is.null(fit)) rep(NA, length(flag_names)) else check_flags(fit$checks),
    logical(length(flag_names))))
  colnames(flags) <- flag_names
  table <- data.frame(
    object$series, status = unname(status),
    nobs = vapply(object$fits, function(f) if (is.null(f)) NA_integer_
                  else as.integer(f$nobs), 1L),
    logLik = vapply(object$fits, function(f) if (is.null(f)) NA_real_
                    else f$loglik, 1),
    estimates[constants],
    stats::setNames(errors[constants], sprintf("%s.se", constants)),
    flags, check.names = FALSE, row.names = names(object$fits))
  structure(list(call = object$call, table = table, constants = constants,
                 by = object$by, engine = object$engine,
                 errors = object$errors, warnings = object$warnings,
                 status = status),
            class = "summary.trudavex_fit_many")
}

# The failed series and the fits that cannot be trusted, by name.
print_problems <- function(status, errors, warnings) {
  failed <- names(status)[status == "error"]
  if (length(failed)) {
    cat("\nFailed series:\n")
    cat(sprintf("  %s: %s\n", failed, errors[failed]), sep = "")
  }
  doubtful <- names(status)[status == "checks failed"]
  if (length(doubtful)) {
    cat("\nFits that cannot be trusted as they stand:\n")
    for (name in doubtful)
      cat(sprintf("  %s: %s\n", name,
                  paste(warnings[[name]], collapse = "; ")))
  }
}

print.summary.trudavex_fit_many <- function(x, digits = 3L, ...) {
  cat(sprintf("%d fits of trudavex_fit() by %s, %s\n", length(x$status),
              paste(x$by, collapse = ", "), x$engine))
  t <- x$table
  shown <- data.frame(status = t$status, logLik = format(t$logLik,
                                                         nsmall = 2L,
                                                         digits = digits + 3L),
                      row.names = rownames(t))
  for (constant in x$constants)
    shown[[constant]] <- ifelse(
      is.na(t[[constant]]), "",
      paste0(formatC(t[[constant]], digits = digits, format = "g"),
             ifelse(is.na(t[[paste0(constant, ".se")]]), "",
                    paste0(" (", formatC(t[[paste0(constant, ".se")]],
                                         digits = 2L, format = "g"), ")"))))
  cat("Estimates (standard errors), natural scale:\n")
  print(shown, right = TRUE)
  print_problems(x$status, x$errors, x$warnings)
  invisible(x)
}

print.trudavex_fit_many <- function(x, ...) {
  status <- series_status(x)
  cat(sprintf("%d fits of trudavex_fit() by %s, %s\n", length(status),
              paste(x$by, collapse = ", "), x$engine))
  cat(sprintf("%d fitted and passing every check, %d failing checks, %d failed\n",
              sum(status == "ok"), sum(status == "checks failed"),
              sum(status == "error")))
  estimates <- coef(x)
  constants <- setdiff(names(estimates), x$by)
  if (length(constants)) {
    cat("\nEstimates, natural scale:\n")
    shown <- utils::head(as.matrix(estimates[constants]), 10L)
    print(signif(shown, 4L))
    if (nrow(estimates) > 10L)
      cat(sprintf("... and %d more series: see coef() and summary()\n",
                  nrow(estimates) - 10L))
  }
  print_problems(status, x$errors, x$warnings)
  invisible(x)
}

# Each free constant across the series, with its Wald interval; fits that
# fail a check are drawn open. Rates and scales on a log axis, fractions
# on a linear one.
plot.trudavex_fit_many <- function(x, parm = NULL, level = 0.95, ...) {
  level <- level_arg(level)
  tables <- lapply(x$fits, function(fit)
    if (!is.null(fit)) coef_table(fit, "natural", level))
  constants <- unique(unlist(lapply(tables, rownames)))
  if (!length(constants)) fail("no series has a fit to plot")
  if (is.null(parm)) parm <- constants
  if (!is.character(parm) || !length(parm) || anyNA(parm) ||
      length(setdiff(parm, constants)))
    fail("'parm' must name constants estimated in the fits: %s",
         quoted(constants))
  status <- series_status(x)
  n <- length(tables)
  # Panels side by side (more columns than rows), axis labels upright.
  op <- graphics::par(mfrow = rev(grDevices::n2mfrow(length(parm))),
                      mar = c(5, 5, 2, 1), las = 1)
  on.exit(graphics::par(op))
  for (constant in parm) {
    column <- function(j) vapply(tables, function(t)
      if (is.null(t) || !constant %in% rownames(t)) NA_real_
      else t[constant, j], 1)
    estimate <- column(1L)
    low <- column(3L)
    high <- column(4L)
    values <- c(estimate, low, high)
    values <- values[is.finite(values)]
    logged <- !is_fraction_name(constant) && all(values > 0)
    graphics::plot(seq_len(n), estimate, type = "n", xaxt = "n",
                   xlim = c(0.5, n + 0.5), ylim = range(values),
                   log = if (logged) "y" else "", xlab = "", ylab = "",
                   main = constant, ...)
    graphics::axis(1, at = seq_len(n), labels = names(tables), las = 2,
                   cex.axis = 0.8)
    graphics::mtext("series", side = 1, line = 3.5, las = 0, cex = 0.8)
    graphics::segments(seq_len(n), low, seq_len(n), high, col = "grey40")
    graphics::points(seq_len(n), estimate,
                     pch = ifelse(status == "ok", 16, 1))
  }
  invisible(x)
}

# tidy(): one block of rows per series, the grouping columns first, with
# broom's column names; failed series have no rows.
tidy.trudavex_fit_many <- function(x, conf.int = FALSE, conf.level = 0.95,
                                   ...) {
  check_flag(conf.int, "conf.int")
  conf.level <- level_arg(conf.level, "conf.level")
  blocks <- lapply(seq_along(x$fits), function(i) {
    fit <- x$fits[[i]]
    if (is.null(fit)) return(NULL)
    t <- tidy_rows(coef_table(fit, "natural", conf.level), conf.int)
    data.frame(x$series[rep(i, nrow(t)), , drop = FALSE], t,
               check.names = FALSE)
  })
  # An empty block keeps the columns when no series was fitted.
  none <- data.frame(x$series[integer(0), , drop = FALSE],
                     tidy_rows(matrix(numeric(0), 0L, 4L), conf.int),
                     check.names = FALSE)
  out <- do.call(rbind, c(list(none), blocks))
  rownames(out) <- NULL
  out
}

# glance(): one row per series, failed series included with their error.
glance.trudavex_fit_many <- function(x, ...) {
  status <- series_status(x)
  shown <- c("logLik", "AIC", "BIC", "nobs", "df", "converged")
  rows <- lapply(x$fits, function(fit)
    if (is.null(fit)) NULL else glance.trudavex_fit(fit)[shown])
  empty <- data.frame(logLik = NA_real_, AIC = NA_real_, BIC = NA_real_,
                      nobs = NA_integer_, df = NA_integer_, converged = NA)
  values <- do.call(rbind, lapply(rows, function(r) if (is.null(r)) empty
                                                    else r))
  out <- data.frame(x$series, status = unname(status), values,
                    error = unname(x$errors), check.names = FALSE)
  rownames(out) <- NULL
  out
}
