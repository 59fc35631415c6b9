# update() of every kind of fit: the call refitted with the arguments the
# user changes, evaluated where update() is called (as stats' update()
# evaluates them), and every other argument as the fit took it, from the
# values the fit keeps (settings$arguments): a variable that held 'fixed'
# or the data may have changed since, and a refit read from it again
# would silently be a fit of something else.
#
# The engine (cl, timeout) is read from the call again: it says where the
# fits run, which never changes a result, and a cluster kept in the fit
# would be stopped by then.
update.trudavex_fitted <- function(object, ..., evaluate = TRUE) {
  call <- stats::getCall(object)
  extras <- match.call(expand.dots = FALSE)$...
  for (name in names(extras)) call[name] <- list(extras[[name]])
  # stats' update(): an argument set to NULL is dropped from the call.
  call <- call[!vapply(as.list(call), is.null, TRUE)]
  if (!evaluate) return(call)
  kept <- refit_arguments(object, names(extras))
  run <- call
  for (name in intersect(names(kept), names(call)))
    run[name] <- list(kept[[name]])
  fit <- eval(run, parent.frame())
  readable_call(fit, call)
}

# The values a fit keeps for the arguments of its call that changed
# leaves as they were: the data, and the arguments the fit took as values
# (start, fixed, control, ...). A single fit's data columns (observed,
# times, ...) are its own columns as it took them, unless 'data' changed,
# where the call's expressions read them from the new data.
refit_arguments <- function(object, changed) {
  if (inherits(object, "trudavex_fit")) {
    settings <- .subset2(object, "settings")
    kept <- settings$arguments
    if (!"data" %in% changed) kept <- c(kept, .subset2(object, "data"))
  } else {
    separate <- if (inherits(object, "trudavex_fit_many")) object
                else object$separate
    settings <- separate$settings
    kept <- if (!is.null(settings))
      c(settings$arguments, list(data = settings$data, by = settings$by))
    # A population fit without shared constants keeps character(0),
    # which the call gave as NULL.
    for (name in intersect(c("shared", "random", "correlated"),
                           names(object)))
      kept[name] <- list(if (length(.subset2(object, name)))
        .subset2(object, name))
  }
  # A fit made before the fits kept their arguments has none (but a single
  # fit's columns): the rest of its call is evaluated as it stands.
  kept[setdiff(names(kept), changed)]
}

# The refit with the call as the user wrote it (the values it was
# evaluated with would print in full): the fit's own call and, for a fit
# of many series, its separate fits' (without shared, random and
# correlated, as trudavex_fit_many() sets them).
readable_call <- function(fit, call) {
  if (inherits(fit, "trudavex_fit")) {
    fit$call <- call
    return(fit)
  }
  separate <- call
  separate$shared <- separate$random <- separate$correlated <- NULL
  cls <- oldClass(fit)
  fit <- unclass(fit)
  if (is.null(fit$separate)) fit$call <- separate else {
    fit$call <- call
    if (inherits(object <- fit$separate, "trudavex_fit_many")) {
      object <- unclass(object)
      object$call <- separate
      fit$separate <- structure(object, class = oldClass(fit$separate))
    }
  }
  class(fit) <- cls
  fit
}
