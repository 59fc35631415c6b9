# The methods of a trudavex_fit_many: picking series, tables across the
# series, printing and plotting, tidiers.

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
