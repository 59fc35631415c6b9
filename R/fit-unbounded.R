# Likelihoods without a maximum. The variance of every observation is at
# least the proportional part (0.025 times its mean)^2, so an observation
# with an observed value other than 0 has a log-likelihood bounded above
# however the constants move. An observed 0 has not: where its mean and
# variance go to 0 together, its log-likelihood grows like
# -log(variance) / 2 without limit, and so does the series' while the
# other observations stay near their values. In this model that happens
#
#   - at an observation at time 0, the first, as timeOffset -> 0: the
#     second compartment has had no time to produce, so the mean goes
#     like timeOffset^2 and the variance with it;
#   - at the observations of a retention category, as its fraction -> 1,
#     when all of them are observed 0: the reservoir gives up nothing
#     there, and every variance of what it gives up has a factor 1 - f;
#   - everywhere, as productionScale -> 0, when every observed value is 0.
#
# An optimiser that finds such a limit runs to it, and the log-likelihood
# it reports, its Hessian and its standard errors mean nothing. Each case
# is confirmed by evaluating the likelihood along the way to the limit,
# with the other constants where the fit left them: where the
# log-likelihood grows steadily there, the fit's likelihood is unbounded.

# What makes the likelihood of a fit unbounded, or NULL: a list with one
# row per cause (constant, its limit, the observations: their rows,
# times and observed values) and the statement in words.
unbounded_likelihood <- function(series, x, free) {
  observed <- rep(NA_real_, series$n)
  observed[series$outputAt] <- series$observed
  zero <- !is.na(observed) & observed == 0
  if (!any(zero)) return(NULL)
  natural <- natural_names_of(names(x))
  causes <- list()
  add <- function(constant, rows, limit)
    causes[[length(causes) + 1L]] <<- list(constant = constant, rows = rows,
                                           limit = limit)
  if (free[["log(timeOffset)"]] && series$times[1] == 0 && zero[1])
    add("timeOffset", 1L, "0")
  fractions <- which(free & is_fraction_name(natural))
  for (j in fractions) {
    # Retention code 0 selects defaultRetention, code k entry k.
    code <- if (natural[j] == "defaultRetention") 0L
            else as.integer(sub("^retentionTable", "", natural[j]))
    rows <- which(series$retention == code & !is.na(observed))
    if (length(rows) && all(zero[rows])) add(natural[j], rows, "1")
  }
  if (free[["log(productionScale)"]] && all(zero | is.na(observed)))
    add("productionScale", which(zero), "0")
  confirmed <- Filter(function(cause)
    grows_to_limit(series, x, match(cause$constant, natural), cause$limit),
    causes)
  if (!length(confirmed)) return(NULL)
  list(causes = confirmed, message = unbounded_text(series, confirmed))
}

# Whether the log-likelihood grows steadily as constant j of x goes to
# its limit ("0" or "1", on the natural scale), the others held: at each
# of the last steps of a ladder towards the limit it gains at least a
# quarter of a unit per unit of the unbounded scale (a zero at time 0
# gains one unit, a retention category half a unit per observation).
# The ladder stays where the model's values are more than rounding: the
# offset between e^-3 and e^-12 times the inverse of the faster rate
# (closer to 0, the second compartment's content is the difference of
# two numbers equal to 12 digits and more).
grows_to_limit <- function(series, x, j, limit) {
  natural <- natural_names_of(names(x))
  ladder <- switch(
    natural[j],
    timeOffset = -log(max(exp(x[["log(firstRate)"]]),
                          exp(x[["log(secondRate)"]]))) - c(3, 6, 9, 12),
    productionScale = min(x[[j]], 0) - c(3, 6, 9, 12),
    # A fraction f -> 1 is log(-log(f)) -> -Inf.
    min(x[[j]], -2) - c(3, 6, 9, 12))
  values <- vapply(ladder, function(v) {
    y <- x
    y[j] <- v
    series_loglik(series, y, -Inf)
  }, numeric(1))
  gains <- diff(values)
  all(is.finite(values)) && all(gains[-1] >= 0.25 * 3)
}

# "the log-likelihood is unbounded: as timeOffset -> 0, the model's mean
# and variance at observation 1 (time 0, observed 0) go to 0 ...".
unbounded_text <- function(series, causes) {
  rows <- sort(unique(unlist(lapply(causes, `[[`, "rows"))))
  sprintf(paste0("the log-likelihood is unbounded: %s, and the ",
                 "log-likelihood grows without limit; drop %s or set %s to ",
                 "NA"),
          unbounded_causes_text(series, causes),
          if (length(rows) > 1) "these observations" else "that observation",
          if (length(rows) > 1) "them" else "it")
}

# "as timeOffset -> 0, the model's mean and variance at observation 1
# (time 0, observed 0) go to 0 together", for each cause.
unbounded_causes_text <- function(series, causes) {
  parts <- vapply(causes, function(cause) {
    rows <- cause$rows
    shown <- utils::head(rows, 5L)
    where <- paste(sprintf("%d (time %s, observed 0)", shown,
                           format(series$times[shown], digits = 6)),
                   collapse = ", ")
    if (length(rows) > length(shown))
      where <- sprintf("%s and %d more", where, length(rows) - length(shown))
    sprintf("as %s -> %s, the model's mean and variance at observation%s %s go to 0 together",
            cause$constant, cause$limit, if (length(rows) > 1) "s" else "",
            where)
  }, "")
  paste(parts, collapse = "; ")
}

# A joint or population fit (what) of series whose log-likelihood is
# unbounded has no maximum either: the shared constant, or the mean and
# SD of the random one, runs to the limit that series' likelihood grows
# towards while the others' stay bounded. Such a fit is refused before it
# starts, naming each series and its observations, rather than fitted
# without them: leaving series out would change the population the fit
# is of, and the remedy, those observations set to NA, is one line.
check_bounded_series <- function(separate, what) {
  unbounded <- unbounded_series(separate)
  if (!length(unbounded)) return(invisible())
  names <- names(unbounded)
  causes <- lapply(names, function(name)
    separate$fits[[name]]$report$checks$unbounded$causes)
  where <- vapply(seq_along(names), function(i) {
    rows <- sort(unique(unlist(lapply(causes[[i]], `[[`, "rows"))))
    sprintf("'%s' (observation%s %s)", names[i],
            if (length(rows) > 1) "s" else "", paste(rows, collapse = ", "))
  }, "")
  fail(paste0("the log-likelihood of %d of the %d series is unbounded, so ",
              "the %s fit has no maximum: series %s. In series '%s', %s, ",
              "and its log-likelihood grows without limit; drop these ",
              "observations or set them to NA"),
       length(names), length(separate$fits), what,
       paste(where, collapse = ", "), names[1],
       unbounded_causes_text(separate$fits[[names[1]]]$series, causes[[1]]),
       kind = "trudavex_unbounded")
}
