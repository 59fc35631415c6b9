# The verdict table: what says whether a fit can be trusted, one row per
# part of the fit and check, read by trudavex_checks(), print(),
# summary(), the fit-time warning and the status of the series of many
# fits, so that none of them can say other than the table.
#
#   part     "" in a single fit; the series' name in many and joint fits;
#            "shared" for a joint fit's shared block; "population" for a
#            population fit's population-level parameters
#   check    one of verdict_vocabulary$check
#   ok       TRUE passed, FALSE failed, NA not judged (why: in message)
#   value    the number the check judges, NA where there is none
#   message  the statement in plain words, the same for the same verdict
#            in every kind of fit
#
# A check's kind says what its failure makes of the part: "check" (it
# cannot be trusted), "limit" (a constant the data do not bound: the
# other constants are estimated conditional on it), "fitted" (the part
# was not fitted at all), "note" (worth saying, the fit stands).

verdict_vocabulary <- data.frame(
  check = c("fitted", "likelihoodBounded", "converged", "positiveDefinite",
            "smallGradient", "wellConditioned", "bounded", "startsAgree",
            "distinctRates", "inCovariance", "sdPositive", "warnings",
            "varianceScale"),
  kind = c("fitted", "check", "check", "check", "check", "check", "limit",
           "check", "check", "check", "check", "check", "note"),
  means = c(
    "the part was fitted (else why not)",
    "the log-likelihood has a maximum: no observation's mean and variance can go to 0 together at an observed 0",
    "the optimiser converged, or Newton steps after it reached the maximum",
    "the Hessian of the negative log-likelihood is positive definite",
    "the Newton decrement (the gain one more Newton step would bring) is negligible",
    "the ratio of the Hessian's extreme eigenvalues is below control$condition",
    "no constant is at a limit of the model",
    "no start other than the first reached a higher maximum on its own",
    "firstRate and secondRate differ by more than a relative 1e-4",
    "the part's block of the Hessian is positive definite, so it is in the covariance",
    "no standard deviation of a random effect is at 0",
    "the fit raised no warning beyond its checks",
    "the mean squared Pearson residual is between 0.5 and 2"),
  stringsAsFactors = FALSE)

# An empty table, and rows of one: the columns in their order and types.
# Built as a list with the data frame's class, since a fit makes a table
# each time and data.frame() would cost more than the checks.
verdict_rows <- function(part = character(0), check = character(0),
                         ok = logical(0), value = numeric(0),
                         message = character(0)) {
  n <- max(length(part), length(check), length(ok), length(value),
           length(message))
  check <- rep_len(as.character(check), n)
  if (!all(check %in% verdict_vocabulary$check))
    stop(sprintf("no check is called %s",
                 quoted(setdiff(check, verdict_vocabulary$check))),
         call. = FALSE)
  verdict_frame(rep_len(as.character(part), n), check,
                rep_len(as.logical(ok), n), rep_len(as.double(value), n),
                rep_len(as.character(message), n))
}

verdict_frame <- function(part, check, ok, value, message)
  structure(list(part = part, check = check, ok = ok, value = value,
                 message = message),
            class = "data.frame", row.names = .set_row_names(length(part)))

# The tables of several parts as one.
verdict_bind <- function(tables) {
  tables <- Filter(Negate(is.null), tables)
  if (!length(tables)) return(verdict_rows())
  column <- function(name) unlist(lapply(tables, `[[`, name),
                                  use.names = FALSE)
  verdict_frame(column("part"), column("check"), column("ok"),
                column("value"), column("message"))
}

verdict_kind <- function(check)
  verdict_vocabulary$kind[match(check, verdict_vocabulary$check)]

# The rows that fail, by kind: "check", "limit", "fitted" or "note".
verdict_failed <- function(verdicts, kind = "check")
  verdicts[!is.na(verdicts$ok) & !verdicts$ok &
             verdict_kind(verdicts$check) %in% kind, , drop = FALSE]

# Per part, in the order the parts first appear: "not fitted" (the part
# was not fitted), "cannot be trusted" (a check failed), "not bounded"
# (only the data's bounds on constants failed: the other constants are
# estimated conditional on their limits), else "trusted". Notes and
# checks not judged do not count.
verdict_status <- function(verdicts) {
  parts <- unique(verdicts$part)
  status <- vapply(parts, function(p) {
    rows <- verdicts[verdicts$part == p, , drop = FALSE]
    if (nrow(verdict_failed(rows, "fitted"))) "not fitted"
    else if (nrow(verdict_failed(rows, "check"))) "cannot be trusted"
    else if (nrow(verdict_failed(rows, "limit"))) "not bounded"
    else "trusted"
  }, "")
  stats::setNames(status, parts)
}

# The names of the checks of one part that fail, trust first, then the
# limits ("bounded (firstRate at a limit)"), as the short print and the
# warning name them. The failed bounded check names its constants through
# its value's row: the message of a limit row starts with what the data
# do not bound.
failed_labels <- function(rows) {
  failed <- rbind(verdict_failed(rows, "check"), verdict_failed(rows, "limit"))
  ifelse(failed$check == "bounded" & nzchar(limit_names(failed$message)),
         sprintf("bounded (%s at a limit)", limit_names(failed$message)),
         failed$check)
}

# "firstRate, dispersion" from a bounded row's message "the data do not
# bound firstRate, dispersion (...": the constants it names.
limit_names <- function(message)
  ifelse(startsWith(message, "the data do not bound "),
         sub(" \\(.*$", "", sub("^the data do not bound ", "", message)),
         "")

# The one-line warning of a fit when a check fails, or NULL: for a single
# fit (one part), the failed checks by name; for several parts, how many
# of each status.
verdict_line <- function(verdicts) {
  parts <- unique(verdicts$part)
  if (length(parts) == 1L && identical(parts, "")) {
    labels <- failed_labels(verdicts)
    if (!length(labels)) return(NULL)
    return(sprintf(
      "the fit fails the check%s %s: see summary() or trudavex_checks()",
      if (length(labels) > 1) "s" else "", paste(labels, collapse = ", ")))
  }
  status <- verdict_status(verdicts)
  counts <- c(
    if (sum(status == "not fitted"))
      sprintf("%d failed", sum(status == "not fitted")),
    if (sum(status == "cannot be trusted"))
      sprintf("%d %s that cannot be trusted", sum(status == "cannot be trusted"),
              if (sum(status == "cannot be trusted") > 1) "have fits"
              else "has a fit"),
    if (sum(status == "not bounded"))
      sprintf("%d %s a constant the data do not bound",
              sum(status == "not bounded"),
              if (sum(status == "not bounded") > 1) "have" else "has"))
  if (!length(counts)) return(NULL)
  sprintf("of %d series, %s: see summary()", length(status),
          paste(counts, collapse = " and "))
}

# The lines print() shows for one part: whether every check passed, or
# which failed checks mean it cannot be trusted; apart from them the
# constants the data do not bound; and the notes.
verdict_print_lines <- function(verdicts) {
  trust <- verdict_failed(verdicts, "check")
  limits <- verdict_failed(verdicts, "limit")
  notes <- verdict_failed(verdicts, "note")
  c(if (!nrow(trust) && !nrow(limits)) "Every check passed",
    if (nrow(trust))
      sprintf(paste0("Cannot be trusted as it stands: failed check%s %s; ",
                     "see summary() or trudavex_checks()"),
              if (nrow(trust) > 1) "s" else "",
              paste(trust$check, collapse = ", ")),
    if (nrow(limits))
      sprintf("Not bounded by the data: %s",
              paste(limit_names(limits$message), collapse = ", ")),
    if (nrow(notes))
      sprintf("Note%s: %s", if (nrow(notes) > 1) "s" else "",
              paste(notes$check, collapse = ", ")))
}

# The lines summary() shows for one part: the failed checks in words,
# the constants the data do not bound, and the notes. A check that a
# failed check makes meaningless says "not judged" in the table and is
# not repeated here.
verdict_summary_lines <- function(verdicts) {
  trust <- verdict_failed(verdicts, "check")
  limits <- verdict_failed(verdicts, "limit")
  notes <- verdict_failed(verdicts, "note")
  c(if (nrow(limits))
      c("", "Not bounded by the data (the likelihood is as high at the limit):",
        paste0("  * ", limits$message),
        "The other constants are estimated with it at the limit: their standard errors and intervals are conditional on it."),
    if (nrow(trust))
      c("", "Warning: this fit cannot be trusted as it stands:",
        paste0("  * ", unique(trust$message))),
    if (nrow(notes))
      c("", "Note:", paste0("  * ", unique(notes$message))))
}

# The statements of several parts, each said once: a statement that
# several parts share word for word is one line, with the parts it holds
# for ("  series s01, s03: the data do not bound dispersion ..."); the
# parts "" (a joint fit's optimiser) and "shared" are "the fit" and
# "shared block".
statement_lines <- function(parts, messages) {
  groups <- split(parts, factor(messages, levels = unique(messages)))
  vapply(names(groups), function(message) {
    who <- unique(groups[[message]])
    series <- setdiff(who, c("", "shared"))
    label <- c(if ("" %in% who) "the fit",
               if ("shared" %in% who) "shared block",
               if (length(series))
                 paste("series", paste(series, collapse = ", ")))
    sprintf("  %s: %s", paste(label, collapse = "; "), message)
  }, "", USE.NAMES = FALSE)
}

# The log-likelihood as print() and summary() show it: the number, or
# where the log-likelihood is unbounded, that word with where the
# optimiser stopped.
loglik_text <- function(loglik, verdicts, digits) {
  value <- format(loglik, digits = digits + 3)
  if (nrow(verdict_failed(verdicts[verdicts$check == "likelihoodBounded", ,
                                    drop = FALSE])))
    sprintf("unbounded (the optimiser stopped at %s)", value)
  else value
}

# Why a single fit has no covariance, in words: an unbounded
# log-likelihood (whose Hessian means nothing), else its Hessian.
covariance_reason <- function(object) {
  verdicts <- fit_verdicts(object)
  unbounded <- verdict_failed(verdicts[verdicts$check == "likelihoodBounded", ,
                                       drop = FALSE])
  if (nrow(unbounded)) "the log-likelihood is unbounded"
  else if (!isTRUE(object$checks$hessianFinite)) "its Hessian is not finite"
  else "the Hessian is not positive definite"
}

# The checks of a fit as the verdict table (see ?trudavex_checks).
trudavex_checks <- function(object, ...) UseMethod("trudavex_checks")

trudavex_checks.trudavex_fit <- function(object, ...) {
  no_dots(...)
  fit_verdicts(object)
}

# The verdicts of a single fit: those it keeps, or those worked out from
# the checks it keeps (a fit made before it kept them).
fit_verdicts <- function(object) {
  if (!is.null(object$verdicts)) return(object$verdicts)
  single_verdicts(object$checks)
}

# The verdicts of many fits: each fitted series' own rows under its name,
# a series whose fit failed as not fitted (with its error), and a series
# whose fit raised warnings beyond its checks with a failed "warnings"
# row.
many_verdicts <- function(x) {
  verdict_bind(lapply(names(x$fits), function(name) {
    fit <- x$fits[[name]]
    if (is.null(fit))
      return(verdict_rows(name, "fitted", FALSE, NA,
                          sprintf("the fit failed: %s", x$errors[[name]])))
    rows <- fit_verdicts(fit)
    rows$part <- rep(name, nrow(rows))
    others <- setdiff(x$warnings[[name]], rows$message)
    others <- others[!startsWith(others, "the fit fails the check")]
    verdict_bind(list(rows, verdict_rows(
      name, "warnings", !length(others), length(others),
      if (length(others)) paste("the fit warned:", paste(others, collapse = "; "))
      else "the fit raised no warning beyond its checks")))
  }))
}

# The verdict row of the log-likelihood of one series at x (its unbounded
# vector; free: the elements estimated, in a joint fit its own and the
# shared ones): passed, or failed with the observations that make it
# unbounded and the limit. For any kind of fit, per series.
likelihood_row <- function(part, series, x, free)
  unbounded_row(part, unbounded_likelihood(series, x, free))

# The same from what unbounded_likelihood() found (NULL: bounded).
unbounded_row <- function(part, unbounded) {
  if (is.null(unbounded))
    return(verdict_rows(part, "likelihoodBounded", TRUE, NA,
                        "the log-likelihood is bounded"))
  verdict_rows(part, "likelihoodBounded", FALSE,
               length(unique(unlist(lapply(unbounded$causes, `[[`, "rows")))),
               unbounded$message)
}

# The series of many fits whose log-likelihood is unbounded, with what
# makes it so: a named character vector (empty when there are none). A
# joint fit of those series has no maximum either.
unbounded_series <- function(x) {
  verdicts <- many_verdicts(x)
  rows <- verdict_failed(verdicts[verdicts$check == "likelihoodBounded", ,
                                  drop = FALSE])
  stats::setNames(rows$message, rows$part)
}
