# One constructor for every fit object, and the views its methods take of
# one series of it.
#
# A fit keeps its parts apart:
#   call        the matched call, for update()
#   data        what was fitted (a single fit: the columns observed, times,
#               multiplier, retention as it took them, and the prepared
#               series in $series; a joint fit: those of each series)
#   settings    how it was fitted (control, the entry point, starts, ...)
#   optimizer   what the optimiser did
#   report      what was worked out at the optimum (log-likelihood,
#               Hessian, covariance, the checks' figures)
#   parameters  the parameter table (R/parameter-table.R)
#   verdicts    one row per part and check: part, check, ok, value,
#               message
# and whatever else its class needs beside them. A many fit has no data,
# settings or optimiser of its own: it keeps the fit of each series (which
# has them) and what it knows of the series (by, series, fits, errors,
# warnings, entries, notes, seeds, engine; see R/fit-many.R). Every fit
# object has the parent class "trudavex_fitted", for the methods written
# once for all of them.
new_fit <- function(class, call, parameters, verdicts, ...) {
  if (!identical(names(parameters), parameter_columns))
    stop("a fit's parameter table must have the columns ",
         paste(parameter_columns, collapse = ", "))
  if (!identical(names(verdicts), verdict_columns))
    stop("a fit's verdict table must have the columns ",
         paste(verdict_columns, collapse = ", "))
  parts <- list(...)
  if (!all(nzchar(names(parts))))
    stop("every part of a fit must be named")
  # The check informed is judged here, from the parameter table, so that
  # every kind of fit has it for every part alike.
  structure(c(list(call = call), parts,
              list(parameters = parameters,
                   verdicts = with_informed(verdicts, parameters))),
            class = c(class, "trudavex_fitted"))
}

# One series of a fit, as its predictions, fitted values and residuals see
# it: the data as fitted (call, data, series, rateTerm), the whole
# unbounded vector x, which elements are estimated, and their covariance
# on the unbounded scale (over the estimated elements in the order of x,
# 0 in the rows of constants at a limit, so that predictions are
# conditional on them), or NULL with the reason in words. Built from the
# fit's own parts; nothing is copied into another fit's fields.
fit_part <- function(call, data, series, rateTerm, x, estimated, vcov,
                     reason = NULL) {
  list(call = call, data = data, series = series, rateTerm = rateTerm,
       x = x, estimated = estimated, vcov = vcov,
       reason = if (is.null(vcov)) reason)
}

# Until the checks and profiles of the verdicts engineer's branch read the
# parts, a single fit's former fields stay readable (and writable) under
# their old names, from the part that now holds them. Remove with them.
legacy_fields <- list(
  coefficients = function(x) {
    p <- .subset2(x, "parameters")
    stats::setNames(p$estimate, p$term)
  },
  free = function(x) {
    p <- .subset2(x, "parameters")
    stats::setNames(p$role != "fixed", p$term)
  },
  start = function(x) .subset2(x, "settings")$start,
  control = function(x) .subset2(x, "settings")$control,
  rateTerm = function(x) .subset2(x, "settings")$rateTerm,
  starts = function(x) .subset2(x, "optimizer")$starts,
  loglik = function(x) .subset2(x, "report")$loglik,
  nobs = function(x) .subset2(x, "report")$nobs,
  hessian = function(x) .subset2(x, "report")$hessian,
  vcov = function(x) .subset2(x, "report")$vcov,
  checks = function(x) .subset2(x, "report")$checks)

# Where a write to a former field goes.
legacy_store <- list(start = c("settings", "start"),
                     control = c("settings", "control"),
                     rateTerm = c("settings", "rateTerm"),
                     starts = c("optimizer", "starts"),
                     loglik = c("report", "loglik"),
                     nobs = c("report", "nobs"),
                     hessian = c("report", "hessian"),
                     vcov = c("report", "vcov"),
                     checks = c("report", "checks"))

`$.trudavex_fit` <- function(x, name) {
  value <- .subset2(x, name)
  if (is.null(value) && !is.null(legacy_fields[[name]]))
    legacy_fields[[name]](x)
  else value
}

`[[.trudavex_fit` <- function(x, i, ...) {
  if (is.character(i) && length(i) == 1L) return(`$.trudavex_fit`(x, i))
  .subset2(x, i, ...)
}

`$<-.trudavex_fit` <- function(x, name, value) {
  cls <- oldClass(x)
  x <- unclass(x)
  where <- legacy_store[[name]]
  if (!is.null(where) && is.null(x[[name]])) {
    part <- x[[where[1]]]
    part[where[2]] <- list(value)
    x[[where[1]]] <- part
  } else if (name == "coefficients" && is.null(x[[name]])) {
    x$parameters$estimate <- unname(as.double(value))
  } else if (name == "free" && is.null(x[[name]])) {
    p <- x$parameters
    p$role[!value] <- "fixed"
    p$role[value & p$role == "fixed"] <- "free"
    x$parameters <- p
  } else x[[name]] <- value
  class(x) <- cls
  # The verdicts and the constants at a limit are the checks' own.
  if (name == "checks") x <- refresh_from_checks(x)
  x
}

# A single fit's parameter roles and verdicts made again from its checks.
refresh_from_checks <- function(x) {
  p <- .subset2(x, "parameters")
  report <- .subset2(x, "report")
  x <- unclass(x)
  x$parameters <- vector_parameters(stats::setNames(p$estimate, p$term),
                                    p$role != "fixed", report$checks$atLimit,
                                    report$vcov)
  x$verdicts <- with_informed(check_rows(report$checks), x$parameters)
  class(x) <- c("trudavex_fit", "trudavex_fitted")
  x
}
