# The methods of a trudavex_fit_many: picking series, tables across the
# series, printing and plotting, tidiers.

# Per series: "ok" (every check passed), "not bounded" (a constant the
# data do not bound, every other check passed: the other constants are
# estimated, conditional on its limit), "checks failed" (another check
# failed, or the fit warned) or "error".
series_status <- function(x) {
  status <- verdict_status(many_verdicts(x))
  labels <- c(trusted = "ok", "not bounded" = "not bounded",
              "cannot be trusted" = "checks failed", "not fitted" = "error")
  stats::setNames(unname(labels[status[names(x$fits)]]), names(x$fits))
}

# Per series, the constants its fit leaves at a limit of the model, in
# words.
series_limits <- function(x)
  lapply(x$fits, function(fit) if (!is.null(fit)) fit$checks$limits$meaning)

# Series names or positions to series names.
series_names <- function(x, i, name) {
  labels <- names(x$fits)
  if (is.numeric(i)) {
    if (!is_whole(i) || i < 1 || i > length(labels))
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

# The names a series' fit gives its constants, as the whole data names
# them: a series fitted without a table entry numbers the entries it keeps
# in its own way (see present_levels()). Works on natural and unbounded
# names alike.
global_names <- function(x, name, labels) {
  map <- x$entries[[name]]
  if (is.null(map) || !length(labels)) return(labels)
  at <- regexpr("(retention|multiplier)Table[0-9]+", labels)
  tokens <- regmatches(labels, at)
  regmatches(labels, at) <- unname(ifelse(tokens %in% names(map),
                                          map[tokens], tokens))
  labels
}

# Each fit's coefficient table with the rows named as the whole data names
# them; NULL for a failed series.
series_tables <- function(x, scale, level) {
  stats::setNames(lapply(names(x$fits), function(name) {
    fit <- x$fits[[name]]
    if (is.null(fit)) return(NULL)
    table <- coef_table(fit, scale, level)
    rownames(table) <- global_names(x, name, rownames(table))
    table
  }), names(x$fits))
}

# A data frame with the grouping columns and one column per entry of a
# named vector from each fit (NA where the fit failed or has no entry).
# The entries are ordered as in the fit that has the most; a table entry
# that only some series estimate keeps its place by its number.
by_series <- function(x, values) {
  values <- stats::setNames(lapply(names(values), function(name) {
    v <- values[[name]]
    if (!is.null(v)) names(v) <- global_names(x, name, names(v))
    v
  }), names(values))
  present <- values[!vapply(values, is.null, TRUE)]
  entries <- unique(unlist(lapply(present, names)))
  if (length(x$entries) && length(entries)) {
    number <- suppressWarnings(as.numeric(
      sub("^.*(retention|multiplier)Table([0-9]+).*$", "\\2", entries)))
    kind <- ifelse(grepl("multiplierTable", entries), 2,
                   ifelse(grepl("retentionTable", entries), 1, 0))
    entries <- entries[order(kind, ifelse(is.na(number), 0, number))]
  }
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
  tables <- series_tables(object, "natural", level)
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
                 notes = object$notes, limits = series_limits(object),
                 marks = series_limit_labels(object), status = status),
            class = "summary.trudavex_fit_many")
}

# The failed series and the fits that cannot be trusted, by name, with the
# constants the data do not bound: at most `most` series of each kind
# (print() is short; summary() lists them all).
print_problems <- function(status, errors, warnings, notes, limits,
                           most = Inf) {
  block <- function(heading, names, text) {
    if (!length(names)) return(invisible())
    cat("\n", heading, "\n", sep = "")
    shown <- utils::head(names, most)
    cat(sprintf("  %s: %s\n", shown, vapply(shown, text, "")), sep = "")
    if (length(names) > length(shown))
      cat(sprintf("  ... and %d more: see summary()\n",
                  length(names) - length(shown)))
  }
  block("Constants some series cannot estimate:",
        names(notes)[lengths(notes) > 0L],
        function(name) paste(notes[[name]], collapse = "; "))
  block("Failed series:", names(status)[status == "error"],
        function(name) errors[[name]])
  block(paste0("Fits with a constant the data do not bound (the likelihood ",
               "is as high at its limit; the other constants are ",
               "conditional on it):"),
        names(status)[status == "not bounded"],
        function(name) paste(limits[[name]], collapse = "; "))
  block("Fits that cannot be trusted as they stand:",
        names(status)[status == "checks failed"],
        function(name) paste(warnings[[name]], collapse = "; "))
}

# Each constant of a table by series as "estimate (standard error)", from
# its columns <constant> and <constant>.se; "" where a series has none.
estimates_with_errors <- function(t, constants, digits)
  lapply(stats::setNames(constants, constants), function(constant) {
    se <- t[[paste0(constant, ".se")]]
    ifelse(is.na(t[[constant]]), "",
           paste0(formatC(t[[constant]], digits = digits, format = "g"),
                  ifelse(is.na(se), "",
                         paste0(" (", formatC(se, digits = 2L, format = "g"),
                                ")"))))
  })

print.summary.trudavex_fit_many <- function(x, digits = 3L, ...) {
  cat(sprintf("%d fits of trudavex_fit() by %s, %s\n", length(x$status),
              paste(x$by, collapse = ", "), x$engine))
  t <- x$table
  shown <- data.frame(status = t$status, logLik = format(t$logLik,
                                                         nsmall = 2L,
                                                         digits = digits + 3L),
                      row.names = rownames(t))
  shown[x$constants] <- estimates_with_errors(t, x$constants, digits)
  shown <- mark_limits(shown, x$marks)
  cat("Estimates (standard errors), natural scale:\n")
  print(shown, right = TRUE)
  print_problems(x$status, x$errors, x$warnings, x$notes, x$limits)
  invisible(x)
}

print.trudavex_fit_many <- function(x, ...) {
  status <- series_status(x)
  cat(sprintf("%d fits of trudavex_fit() by %s, %s\n", length(status),
              paste(x$by, collapse = ", "), x$engine))
  cat(sprintf(paste0("%d fitted and passing every check, %d with a constant ",
                     "the data do not bound, %d failing other checks, ",
                     "%d failed\n"),
              sum(status == "ok"), sum(status == "not bounded"),
              sum(status == "checks failed"), sum(status == "error")))
  estimates <- coef(x)
  constants <- setdiff(names(estimates), x$by)
  if (length(constants)) {
    cat("\nEstimates, natural scale:\n")
    shown <- utils::head(estimates[constants], 10L)
    shown[] <- lapply(shown, function(v) format(signif(v, 4L)))
    print(mark_limits(shown, series_limit_labels(x)), right = TRUE)
    if (nrow(estimates) > 10L)
      cat(sprintf("... and %d more series: see coef() and summary()\n",
                  nrow(estimates) - 10L))
  }
  print_problems(status, x$errors, x$warnings, x$notes, series_limits(x),
                 most = 10L)
  invisible(x)
}

# tidy(): one block of rows per series, the grouping columns first, with
# broom's column names; failed series have no rows.
tidy.trudavex_fit_many <- function(x, conf.int = FALSE, conf.level = 0.95,
                                   ...) {
  check_flag(conf.int, "conf.int")
  conf.level <- level_arg(conf.level, "conf.level")
  tables <- series_tables(x, "natural", conf.level)
  blocks <- lapply(seq_along(x$fits), function(i) {
    if (is.null(tables[[i]])) return(NULL)
    t <- tidy_rows(tables[[i]], conf.int)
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

# The likelihood of each series: a named vector (NA for a failed series)
# with the degrees of freedom and numbers of observations as attributes,
# from which AIC and BIC are taken per series.
logLik.trudavex_fit_many <- function(object, ...) {
  no_dots(...)
  per_fit <- function(f, default) vapply(object$fits, function(fit)
    if (is.null(fit)) default else as.double(f(fit)), 1)
  structure(per_fit(function(fit) fit$loglik, NA_real_),
            df = as.integer(per_fit(function(fit) sum(fit$free), NA_real_)),
            nobs = as.integer(per_fit(function(fit) fit$nobs, NA_real_)))
}

nobs.trudavex_fit_many <- function(object, ...) {
  no_dots(...)
  stats::setNames(attr(logLik(object), "nobs"), names(object$fits))
}

AIC.trudavex_fit_many <- function(object, ..., k = 2) {
  no_dots(...)
  if (!is.numeric(k) || length(k) != 1L || !is.finite(k))
    fail("'k' must be a single finite number")
  ll <- logLik(object)
  stats::setNames(-2 * as.vector(ll) + k * attr(ll, "df"), names(ll))
}

BIC.trudavex_fit_many <- function(object, ...) {
  no_dots(...)
  ll <- logLik(object)
  stats::setNames(-2 * as.vector(ll) + log(attr(ll, "nobs")) * attr(ll, "df"),
                  names(ll))
}

# The grouping columns of each series repeated for its rows, before the
# columns of a per-series data frame; failed series have no rows.
stack_series <- function(x, parts) {
  blocks <- lapply(seq_along(parts), function(i) {
    part <- parts[[i]]
    if (is.null(part)) return(NULL)
    data.frame(x$series[rep(i, nrow(part)), , drop = FALSE], part,
               check.names = FALSE)
  })
  blocks <- blocks[!vapply(blocks, is.null, TRUE)]
  if (!length(blocks)) return(NULL)
  out <- do.call(rbind, blocks)
  rownames(out) <- NULL
  out
}

# Intervals of every series, long: the grouping columns, parameter, lower,
# upper. parm names constants as coef() of the many fits names them; each
# series gives those it estimates.
confint.trudavex_fit_many <- function(object, parm = NULL, level = 0.95,
                                      method = c("wald", "profile"),
                                      scale = c("natural", "unbounded"),
                                      ...) {
  no_dots(...)
  method <- one_of(method, "method", c("wald", "profile"))
  scale <- scale_arg(scale)
  level <- level_arg(level)
  if (!is.null(parm) && (!is.character(parm) || anyNA(parm)))
    fail("'parm' must be NULL or names of constants")
  parts <- lapply(names(object$fits), function(name) {
    fit <- object$fits[[name]]
    if (is.null(fit)) return(NULL)
    local <- natural_names_of(names(fit$coefficients))[fit$free]
    global <- global_names(object, name, local)
    keep <- if (is.null(parm)) seq_along(local) else which(global %in% parm)
    if (!length(keep)) return(NULL)
    bounds <- confint(fit, parm = local[keep], level = level,
                      method = method, scale = scale)
    data.frame(parameter = global[keep], lower = unname(bounds[, 1]),
               upper = unname(bounds[, 2]))
  })
  out <- stack_series(object, parts)
  if (is.null(out))
    fail("no series has a fit with %s", if (is.null(parm)) "free constants"
         else sprintf("the constants %s", quoted(parm)))
  attr(out, "level") <- level
  out
}

# The fitted output and residuals at each series' own observations, one
# row per observation: the grouping columns, times, and the values.
fitted.trudavex_fit_many <- function(object, ...) {
  no_dots(...)
  stack_series(object, lapply(object$fits, function(fit)
    if (!is.null(fit))
      data.frame(times = fit$series$times, fitted = fitted(fit))))
}

residuals.trudavex_fit_many <- function(object,
                                        type = c("response", "pearson"),
                                        ...) {
  no_dots(...)
  type <- one_of(type, "type", c("response", "pearson"))
  stack_series(object, lapply(object$fits, function(fit)
    if (!is.null(fit))
      data.frame(times = fit$series$times,
                 residual = residuals(fit, type = type))))
}

# Predictions for each series: at its own schedule, or at the rows of
# newdata that carry its values of the grouping columns (each series' rows
# read as one schedule, in order).
predict.trudavex_fit_many <- function(object, newdata = NULL,
                                      interval = c("none", "confidence",
                                                   "prediction"),
                                      level = 0.95, columns = NULL, ...) {
  no_dots(...)
  predict_one <- function(fit, rows)
    predict(fit, newdata = rows, interval = interval, level = level,
            columns = columns)
  if (is.null(newdata))
    return(stack_series(object, lapply(object$fits, function(fit)
      if (!is.null(fit)) predict_one(fit, NULL))))
  if (!is.data.frame(newdata)) fail("'newdata' must be a data frame")
  missing <- setdiff(object$by, names(newdata))
  if (length(missing))
    fail("'newdata' must have the grouping columns; it lacks %s",
         quoted(missing))
  key <- function(frame) do.call(paste, c(lapply(object$by, function(b)
    { v <- frame[[b]]; if (is.double(v)) sprintf("%.17g", v)
                       else as.character(v) }), sep = "\r"))
  wanted <- match(key(newdata), key(object$series))
  if (anyNA(wanted)) {
    i <- which(is.na(wanted))[1]
    fail("'newdata' row %d belongs to no series of the fits", i)
  }
  parts <- vector("list", length(object$fits))
  for (k in unique(wanted)) {
    fit <- object$fits[[k]]
    if (is.null(fit))
      fail("'newdata' has rows of series '%s', which has no fit: %s",
           names(object$fits)[k], object$errors[[k]])
    parts[[k]] <- predict_one(fit, newdata[wanted == k, , drop = FALSE])
  }
  stack_series(object, parts)
}

# One row per series, as summary()'s table: the grouping columns, status,
# nobs, logLik, estimates, standard errors and the checks' flags.
as.data.frame.trudavex_fit_many <- function(x, row.names = NULL,
                                            optional = FALSE, ...) {
  no_dots(...)
  out <- summary(x)$table
  rownames(out) <- row.names
  out
}

# The checks of every series, long: the verdict table with the series as
# its parts (see trudavex_checks()).
trudavex_checks.trudavex_fit_many <- function(object, ...) {
  no_dots(...)
  many_verdicts(object)
}
