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
# cannot be trusted), "limit" (a constant the data do not bound, or
# barely inform: the other constants are estimated conditional on it),
# "fitted" (the part
# was not fitted at all), "note" (worth saying, the fit stands).
#
# Every kind of fit makes its rows with the builders of the checks
# (check_rows(), R/fit-checks.R, from a report of what a part's optimum
# is like), and every print, summary, status and warning reads the table
# through the functions here.

verdict_columns <- c("part", "check", "ok", "value", "message")

verdict_vocabulary <- data.frame(
  check = c("fitted", "likelihoodBounded", "converged", "positiveDefinite",
            "smallGradient", "wellConditioned", "bounded", "informed",
            "startsAgree", "distinctRates", "inCovariance", "sdPositive",
            "warnings", "varianceScale", "aboveNested"),
  # An SD at 0 is where the data put it (its interval is [0, upper]): a
  # result the fit reports, not a failure. A constant the data barely
  # inform is one they do not bound in all but name: the others are
  # estimated, and it has no interval worth the name but its profile's.
  kind = c("fitted", "check", "check", "check", "check", "check", "limit",
           "limit", "check", "check", "check", "note", "check", "note",
           "check"),
  means = c(
    "the part was fitted (else why not)",
    "the log-likelihood has a maximum: no observation's mean and variance can go to 0 together at an observed 0",
    "the optimiser converged, or Newton steps after it reached the maximum",
    "the Hessian of the negative log-likelihood is positive definite",
    "the Newton decrement (the gain one more Newton step would bring) is negligible",
    "the ratio of the Hessian's extreme eigenvalues is below control$condition",
    "no constant is at a limit of the model",
    "no estimated constant's Wald interval spans more than 10 orders of magnitude, nor its standard error (unbounded scale) the model's range for it",
    "no start other than the first reached a higher maximum on its own",
    "firstRate and secondRate differ by more than a relative 1e-4",
    "the part's block of the Hessian is positive definite, so it is in the covariance",
    "no standard deviation of a random effect is at 0",
    "the fit raised no warning beyond its checks",
    "the mean squared Pearson residual is between 0.5 and 2",
    "a population fit's log-likelihood is at least that of the joint fit with its random constants shared, the same model with the SDs at 0"),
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
  column <- function(name) unlist(lapply(tables, .subset2, name),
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
# (only the data's bounds on constants failed, or a constant the data
# barely inform: the other constants are estimated conditional on them),
# else "trusted". Notes and
# checks not judged do not count.
verdict_status <- function(verdicts) {
  parts <- unique(verdicts$part)
  at <- match(verdicts$part, parts)
  failed <- !is.na(verdicts$ok) & !verdicts$ok
  kind <- verdict_kind(verdicts$check)
  count <- function(k) tabulate(at[failed & kind == k], length(parts))
  status <- ifelse(count("fitted") > 0L, "not fitted",
                   ifelse(count("check") > 0L, "cannot be trusted",
                          ifelse(count("limit") > 0L, "not bounded",
                                 "trusted")))
  stats::setNames(status, parts)
}

# The names of the checks of one part that fail, trust first, then the
# limits ("bounded (firstRate at a limit)", "informed (secondRate)"), as
# the short print and the warning name them. The failed limit checks
# name their constants through their rows' messages: the message of a
# limit row starts with what the data do not bound or barely inform.
failed_labels <- function(rows) {
  failed <- rbind(verdict_failed(rows, "check"), verdict_failed(rows, "limit"))
  names <- limit_names(failed$message)
  ifelse(failed$check == "bounded" & nzchar(names),
         sprintf("bounded (%s at a limit)", names),
         ifelse(failed$check == "informed" & nzchar(names),
                sprintf("informed (%s)", names), failed$check))
}

# "firstRate, dispersion" from a bounded row's message "the data do not
# bound firstRate, dispersion (..." or an informed row's "the data barely
# inform firstRate, dispersion: ...": the constants it names.
limit_names <- function(message)
  ifelse(startsWith(message, "the data do not bound "),
         sub(" \\(.*$", "", sub("^the data do not bound ", "", message)),
         ifelse(startsWith(message, "the data barely inform "),
                sub(":.*$", "", sub("^the data barely inform ", "", message)),
                ""))

# The failed limit rows of a table that the check informed makes (TRUE)
# or that bounded makes (FALSE): each has its own heading.
failed_limits <- function(verdicts, informed) {
  rows <- verdict_failed(verdicts, "limit")
  rows[(rows$check == "informed") == informed, , drop = FALSE]
}

# The parts of a fit that are not series: a joint fit's optimiser (""),
# its shared block, a population fit's population-level parameters.
whole_parts <- c("", "shared", "population")

# How statements name a part.
part_label <- function(part)
  ifelse(part == "", "the fit",
         ifelse(part == "shared", "shared block",
                ifelse(part == "population", "population",
                       paste("series", part))))

# The one-line warning of a fit when a check fails, or NULL: the failed
# checks by name of each part that is not a series (a single fit's one
# part ""), and how many series have each status.
verdict_line <- function(verdicts) {
  parts <- unique(verdicts$part)
  whole <- parts[parts %in% whole_parts]
  said <- unlist(lapply(whole, function(part) {
    labels <- failed_labels(verdicts[verdicts$part == part, , drop = FALSE])
    if (length(labels))
      sprintf("%s fails the check%s %s",
              c("the fit", "the shared block", "the population")[
                match(part, whole_parts)],
              if (length(labels) > 1) "s" else "",
              paste(labels, collapse = ", "))
  }))
  status <- verdict_status(verdicts)
  status <- status[!names(status) %in% whole_parts]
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
  if (length(counts))
    said <- c(said, sprintf("of %d series, %s", length(status),
                            paste(counts, collapse = " and ")))
  if (!length(said)) return(NULL)
  sprintf("%s: see summary()%s", paste(said, collapse = "; "),
          if (length(status)) "" else " or trudavex_checks()")
}

# The lines print() shows for one part: whether every check passed, or
# which failed checks mean it cannot be trusted; apart from them the
# constants the data do not bound; and the notes.
verdict_print_lines <- function(verdicts) {
  trust <- verdict_failed(verdicts, "check")
  limits <- failed_limits(verdicts, FALSE)
  vague <- failed_limits(verdicts, TRUE)
  notes <- verdict_failed(verdicts, "note")
  c(if (!nrow(trust) && !nrow(limits) && !nrow(vague)) "Every check passed",
    if (nrow(trust))
      sprintf(paste0("Cannot be trusted as it stands: failed check%s %s; ",
                     "see summary() or trudavex_checks()"),
              if (nrow(trust) > 1) "s" else "",
              paste(trust$check, collapse = ", ")),
    if (nrow(limits))
      sprintf("Not bounded by the data: %s",
              paste(limit_names(limits$message), collapse = ", ")),
    if (nrow(vague))
      sprintf(paste0("Barely informed by the data (Wald intervals not ",
                     "shown; see the profile's): %s"),
              paste(limit_names(vague$message), collapse = ", ")),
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
  limits <- failed_limits(verdicts, FALSE)
  vague <- failed_limits(verdicts, TRUE)
  notes <- verdict_failed(verdicts, "note")
  c(if (nrow(limits))
      c("", "Not bounded by the data (the likelihood is as high at the limit):",
        paste0("  * ", limits$message),
        "The other constants are estimated with it at the limit: their standard errors and intervals are conditional on it."),
    if (nrow(vague))
      c("", "Barely informed by the data:", paste0("  * ", vague$message)),
    if (nrow(trust))
      c("", "Warning: this fit cannot be trusted as it stands:",
        paste0("  * ", unique(trust$message))),
    if (nrow(notes))
      c("", "Note:", paste0("  * ", unique(notes$message))))
}

# The statements of several parts, each said once: a statement that
# several parts share word for word is one line, with the parts it holds
# for ("  series s01, s03: the data do not bound dispersion ..."; the
# parts that are not series by part_label()).
statement_lines <- function(parts, messages) {
  groups <- split(parts, factor(messages, levels = unique(messages)))
  vapply(names(groups), function(message) {
    who <- unique(groups[[message]])
    series <- setdiff(who, whole_parts)
    label <- c(part_label(intersect(whole_parts, who)),
               if (length(series))
                 paste("series", paste(series, collapse = ", ")))
    sprintf("  %s: %s", paste(label, collapse = "; "), message)
  }, "", USE.NAMES = FALSE)
}

# The lines print() and summary() of a fit of several parts (many, joint
# and population fits) show of its verdicts: by kind of failure, a
# heading and the statements of the parts that fail, each said once; at
# most `most` lines of each kind; with passed, "Every check passed" when
# every part is trusted.
verdict_parts_lines <- function(verdicts, most = Inf, passed = FALSE) {
  block <- function(heading, rows) {
    if (!nrow(rows)) return(NULL)
    lines <- statement_lines(rows$part, rows$message)
    shown <- utils::head(lines, most)
    c("", heading, shown,
      if (length(lines) > length(shown))
        sprintf("  ... and %d more: see summary() or trudavex_checks()",
                length(lines) - length(shown)))
  }
  c(if (passed && all(verdict_status(verdicts) == "trusted"))
      c("", "Every check passed"),
    block("Failed series:", verdict_failed(verdicts, "fitted")),
    block(paste0("Not bounded by the data (the likelihood is as high at ",
                 "the limit; the other constants are estimated ",
                 "conditional on it):"), failed_limits(verdicts, FALSE)),
    block("Barely informed by the data (Wald intervals not shown):",
          failed_limits(verdicts, TRUE)),
    block("Cannot be trusted as they stand:",
          verdict_failed(verdicts, "check")),
    block("Notes:", verdict_failed(verdicts, "note")))
}

# The statements of the failed checks and limits of one part (notes
# left out), as a fit keeps them among its warnings.
verdict_statements <- function(verdicts)
  unname(c(verdict_failed(verdicts, "check")$message,
           verdict_failed(verdicts, "limit")$message))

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

# Why a fit has no covariance, in words: an unbounded log-likelihood
# (whose Hessian means nothing), else its Hessian.
covariance_reason <- function(verdicts, hessianFinite = TRUE) {
  unbounded <- verdict_failed(verdicts[verdicts$check == "likelihoodBounded", ,
                                       drop = FALSE])
  if (nrow(unbounded)) "the log-likelihood is unbounded"
  else if (!isTRUE(hessianFinite)) "its Hessian is not finite"
  else "the Hessian is not positive definite"
}

# The checks of a fit as the verdict table (see ?trudavex_checks): the
# table every fit keeps, whatever its class.
trudavex_checks <- function(object, ...) UseMethod("trudavex_checks")

trudavex_checks.trudavex_fitted <- function(object, ...) {
  no_dots(...)
  .subset2(object, "verdicts")
}

# The verdicts of many fits from the fits of their series: each fitted
# series' own rows under its name, a series whose fit failed as not
# fitted (with its error), and for each fitted series whether it raised
# warnings beyond its checks (a "warnings" row).
many_verdicts <- function(fits, errors, warnings) {
  names <- names(fits)
  tables <- lapply(fits, function(fit)
    if (!is.null(fit)) .subset2(fit, "verdicts"))
  failed <- vapply(tables, is.null, TRUE)
  # The last row of each series: "fitted" (failed) or "warnings".
  others <- lapply(seq_along(names), function(i) {
    if (failed[i]) return(character(0))
    said <- setdiff(warnings[[i]], tables[[i]]$message)
    said[!startsWith(said, "the fit fails the check")]
  })
  count <- lengths(others)
  last <- ifelse(failed, sprintf("the fit failed: %s", errors[names]),
                 ifelse(count > 0L,
                        paste("the fit warned:", vapply(others, paste, "",
                                                        collapse = "; ")),
                        "the fit raised no warning beyond its checks"))
  rows <- vapply(tables, function(t) length(t$part), 1L)
  # Each series' rows, then its last row: column by column.
  order <- order(c(rep(seq_along(names), rows), seq_along(names)))
  column <- function(k, extra)
    unname(c(unlist(lapply(tables, .subset2, k), use.names = FALSE),
             extra)[order])
  verdict_frame(c(rep(names, rows), names)[order],
                column("check", ifelse(failed, "fitted", "warnings")),
                column("ok", ifelse(failed, FALSE, count == 0L)),
                column("value", ifelse(failed, NA_real_, as.double(count))),
                column("message", last))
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
  verdicts <- x$verdicts
  rows <- verdict_failed(verdicts[verdicts$check == "likelihoodBounded", ,
                                  drop = FALSE])
  stats::setNames(rows$message, rows$part)
}
