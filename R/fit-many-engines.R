# The fits of trudavex_fit_many() on an engine of R/engine.R, each series
# from its own random-number stream.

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

# Runs fit_series() over the tasks on the engine (R/engine.R) and gives
# one result per task, in the order of the tasks: list(name, fit, error,
# warnings). Each series comes back as it finishes, so a worker that dies
# or is given up costs only the series it was fitting, kept as failed with
# the engine's words for what happened; the others are fitted by the
# other workers. tick(n) is called as n more series are done.
#
# Only in turn is the whole fit kept; the workers send back a fit without
# its data and prepared series (see fit_series()), which the caller
# already holds. keep(i, value) is the caller's own work on series i's
# result (restore_fit()), done as each comes back. With retry = TRUE a
# series whose worker was lost is fitted once more on the workers left
# (engine_run()); lost is TRUE in the result of one lost again.
run_series <- function(tasks, engine, tick = function(n) NULL,
                       keep = function(i, value) value, retry = FALSE) {
  labels <- sprintf("series '%s'", vapply(tasks, `[[`, "", "name"))
  fun <- if (engine$kind == "turn") fit_series_whole else fit_series
  out <- vector("list", length(tasks))
  engine_run(engine, fun, tasks, tick, labels, done = function(i, r) {
    out[i] <<- list(if (isTRUE(r$ok)) {
      if (!identical(r$value$name, tasks[[i]]$name))
        fail("a worker answered for series '%s' when asked for '%s'",
             as.character(r$value$name)[1], tasks[[i]]$name)
      keep(i, r$value)
    } else list(name = tasks[[i]]$name, fit = NULL, warnings = character(0),
                error = r$error, lost = isTRUE(r$lost)))
  }, retry = retry)
  out
}

fit_series_whole <- function(task) fit_series(task, slim = FALSE)

# One series, in whichever process runs it: its stream is set first (and
# left set: a worker's generator is its own). An error or a warning is kept
# with the series; the other series go on. The call trudavex_fit() records
# here holds the data inline, so it is dropped; the caller sets a readable
# one. slim drops what the caller already holds (the data) and packs the
# table of starts (pack_starts()). The prepared series is sent back: read
# from the reply it costs the calling process a tenth of building it again
# (3 and 30 microseconds for 12 observations, 17 and 40 for 400).
fit_series <- function(task, slim = TRUE) {
  assign(".Random.seed", task$seed, envir = globalenv())
  warnings <- character(0)
  fit <- tryCatch(
    withCallingHandlers(
      do.call(trudavex_fit, c(task$columns, task$arguments), quote = TRUE),
      warning = function(w) {
        # The fit's one-line summary of its failed checks: the series
        # keeps the checks' own statements below instead.
        if (!inherits(w, "trudavex_checks_warning"))
          warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      }),
    error = function(e) e)
  if (inherits(fit, "error"))
    return(list(name = task$name, fit = NULL, warnings = warnings,
                error = conditionMessage(fit)))
  fit$call <- NULL
  if (slim) {
    fit["data"] <- list(NULL)
    fit <- pack_starts(fit)
    fit["slim"] <- list(TRUE)
  }
  list(name = task$name, fit = fit, error = NA_character_,
       warnings = unique(c(warnings, verdict_statements(fit$verdicts))))
}

# The data of a fit sent back slim, from the columns the caller sent: the
# same conversion the worker made; its table of starts as it was; and its
# readable call.
restore_fit <- function(fit, columns, call) {
  if (is.null(fit)) return(fit)
  cls <- oldClass(fit)
  if (is.null(.subset2(fit, "slim"))) {
    fit <- unclass(fit)
    fit[["call"]] <- call
    class(fit) <- cls
    return(fit)
  }
  data <- list(observed = columns$observed, times = columns$times,
               multiplier = if (is.null(columns$multiplier)) 1L
                            else columns$multiplier,
               retention = if (is.null(columns$retention)) 0L
                           else columns$retention)
  # Set in the list itself: none of these is a field that the fit's own
  # `$<-` places elsewhere, and its checks cost the calling process a
  # little for each of a thousand series.
  fit <- unpack_starts(unclass(fit))
  fit[["data"]] <- data
  fit[["slim"]] <- NULL
  fit[["call"]] <- call
  class(fit) <- cls
  fit
}

# The table of starts a fit keeps holds, in its columns 'from' and 'par',
# a named vector per start, all with the same names: sent as they are,
# those names are most of a short series' reply, and reading them back
# (each string looked up anew) most of what the calling process spends on
# it. So the names go once, beside the table, and are put back on
# arrival, giving the same table.
start_columns <- c("from", "par")

pack_starts <- function(fit) {
  starts <- fit$optimizer$starts
  if (!is.data.frame(starts) || !nrow(starts) ||
      !all(start_columns %in% names(starts)))
    return(fit)
  names <- names(starts$from[[1L]])
  same <- function(column) all(vapply(column, function(v)
    is.double(v) && identical(names(v), names) &&
      identical(names(attributes(v)), "names"), TRUE))
  if (is.null(names) || !all(vapply(starts[start_columns], same, TRUE)))
    return(fit)
  starts <- on_columns(starts, unname)
  optimizer <- .subset2(fit, "optimizer")
  optimizer$starts <- starts
  fit["optimizer"] <- list(optimizer)
  fit["startNames"] <- list(names)
  fit
}

# The same table back: fit is a bare list.
unpack_starts <- function(fit) {
  names <- fit[["startNames"]]
  if (is.null(names)) return(fit)
  starts <- on_columns(fit[["optimizer"]][["starts"]], `names<-`, names)
  fit[["optimizer"]][["starts"]] <- starts
  fit[["startNames"]] <- NULL
  fit
}

# f(v, ...) on each vector of the start columns, the table set as a bare
# list: a data frame's own `[[<-` costs more than the rest of a series'
# restoring.
on_columns <- function(starts, f, ...) {
  cls <- oldClass(starts)
  starts <- unclass(starts)
  for (column in start_columns)
    starts[[column]] <- lapply(starts[[column]], f, ...)
  oldClass(starts) <- cls
  starts
}
