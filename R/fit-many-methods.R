# The methods of a trudavex_fit_many: picking series, tables across the
# series, printing and plotting, tidiers.

# Per series, in the words every print uses (verdict_status()):
# "trusted", "not bounded" (a constant the data do not bound, every other
# check passed: the other constants are estimated, conditional on its
# limit), "cannot be trusted" (another check failed, or the fit warned)
# or "not fitted" (the fit failed). For every kind of fit by series.
series_status <- function(x) {
  names <- rownames(x$series)
  status <- verdict_status(x$verdicts)[names]
  stats::setNames(ifelse(is.na(status), "not fitted", status), names)
}

# Series names or positions to series names.
series_names <- function(x, i, name) {
  labels <- rownames(x$series)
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
global_names <- function(x, name, labels)
  global_entry_names(x$entries[[name]], labels)

global_entry_names <- function(map, labels) {
  if (is.null(map) || !length(labels)) return(labels)
  at <- regexpr("(retention|multiplier)Table[0-9]+", labels)
  tokens <- regmatches(labels, at)
  regmatches(labels, at) <- unname(ifelse(tokens %in% names(map),
                                          map[tokens], tokens))
  labels
}

# Each series' coefficient table (estimated constants; rows named as the
# whole data names them), from the parameter table; NULL for a series
# without a fit. In a joint fit the shared constants come first.
series_tables <- function(x, scale, level) {
  p <- x$parameters
  p <- p[estimated_rows(p), , drop = FALSE]
  # The whole table at once, then its rows by series.
  table <- parameter_matrix(p, scale, level)
  rownames(table) <- if (scale == "natural") p$constant else p$term
  by_part(x, p$part, function(rows) table[rows, , drop = FALSE])
}

# f of the row numbers of each series (its own rows and, in a joint fit,
# the shared block's first) among rows whose parts are part; NULL for a
# series with no rows of its own in a many fit (no fit).
by_part <- function(x, part, f) {
  names <- rownames(x$series)
  rows <- split(seq_along(part), factor(part, levels = names))
  joint <- inherits(x, "trudavex_fit_joint")
  shared <- which(part == "shared")
  stats::setNames(lapply(names, function(name) {
    own <- rows[[name]]
    if (!length(own) && !joint) return(NULL)
    f(c(shared, own))
  }), names)
}

# Each series' whole vector from the parameter table, named by the
# constants as the whole data names them (natural scale) or their terms;
# NULL for a series without a fit.
series_vectors <- function(x, scale) {
  p <- x$parameters
  value <- if (scale == "natural") unname(to_natural(p$estimate, p$constant))
           else p$estimate
  label <- if (scale == "natural") p$constant else p$term
  by_part(x, p$part, function(rows) stats::setNames(value[rows], label[rows]))
}

# The order of constants across series: the six scalars as the vector
# has them, then the retention table, then the multipliers, each by its
# number; natural and unbounded names alike.
constant_order <- function(labels) {
  natural <- natural_names_of(labels)
  number <- suppressWarnings(as.numeric(
    sub("^(retention|multiplier)Table([0-9]+)$", "\\2", natural)))
  kind <- ifelse(startsWith(natural, "multiplierTable"), 2,
                 ifelse(startsWith(natural, "retentionTable"), 1, 0))
  scalar <- match(natural, constant_names)
  order(kind, ifelse(is.na(scalar), 0, scalar),
        ifelse(is.na(number), 0, number))
}

# A data frame with the grouping columns and one column per entry of a
# named vector from each series (NA where the series has no fit or no such
# entry), the columns in the order of constant_order(). The names are
# those of the series' own fit, mapped to the whole data's (global_names()),
# unless mapped says they are the whole data's already.
by_series <- function(x, values, mapped = FALSE) {
  values <- stats::setNames(lapply(names(values), function(name) {
    v <- values[[name]]
    if (!is.null(v) && !mapped) names(v) <- global_names(x, name, names(v))
    v
  }), names(values))
  present <- values[!vapply(values, is.null, TRUE)]
  entries <- unique(unlist(lapply(present, names)))
  entries <- entries[constant_order(entries)]
  table <- vapply(values, function(v)
    if (is.null(v)) rep(NA_real_, length(entries))
    else unname(v[entries]), numeric(length(entries)))
  table <- matrix(table, nrow = length(values), byrow = TRUE,
                  dimnames = list(names(values), entries))
  cbind(x$series, as.data.frame(table, optional = TRUE))
}

coef.trudavex_fit_many <- function(object,
                                   scale = c("natural", "unbounded"), ...) {
  no_dots(...)
  by_series(object, series_vectors(object, scale_arg(scale)), mapped = TRUE)
}

# The covariance of the estimated constants of the series named (all by
# default) and, in a joint fit, the shared ones, on the unbounded scale
# unless natural: rows as the parameter table names them (a series' own
# as "series:constant"), constants at a limit NA. Series fitted apart are
# independent: their blocks are 0 across series.
vcov.trudavex_fit_many <- function(object, scale = c("natural", "unbounded"),
                                   series = NULL, ...) {
  no_dots(...)
  scale <- scale_arg(scale)
  chosen <- series_arg(object, series)
  p <- object$parameters
  rows <- lapply(chosen, function(name)
    which(p$part == name & estimated_rows(p)))
  all <- unlist(rows)
  vcov_size_check(object, series, length(all))
  v <- matrix(0, length(all), length(all))
  offset <- 0L
  missing <- character(0)
  for (k in seq_along(chosen)) {
    at <- offset + seq_along(rows[[k]])
    block <- object$fits[[chosen[k]]]$report$vcov
    if (is.null(block)) {
      block <- NA_real_
      missing <- c(missing, chosen[k])
    }
    v[at, at] <- block
    offset <- offset + length(rows[[k]])
  }
  if (length(missing))
    warn("no covariance of series %s: the Hessian is not positive definite",
         quoted(missing))
  covariance_matrix(p[all, , drop = FALSE], v, scale)
}

# The whole covariance of many series is wanted only when it is small.
vcov_size_check <- function(object, series, size) {
  if (is.null(series) && size > joint_vcov_limit)
    fail(paste0("the covariance of all %d parameters is a matrix of %.0f ",
                "MB: name the series wanted in 'series'%s"), size,
         8 * size^2 / 1e6,
         if (inherits(object, "trudavex_fit_joint"))
           " (the shared constants always come with them)" else "")
}

# series: names or positions of series, all when NULL; their names.
series_arg <- function(object, series, name = "series") {
  names <- rownames(object$series)
  if (is.null(series)) return(names)
  if (is.numeric(series)) {
    if (!length(series) || anyNA(series) ||
        any(series < 1 | series > length(names) | series != round(series)))
      fail("'%s' must name series or give positions 1 to %d", name,
           length(names))
    return(names[series])
  }
  if (!is.character(series) || !length(series) || anyNA(series))
    fail("'%s' must name series or give positions 1 to %d", name,
         length(names))
  unknown <- setdiff(series, names)
  if (length(unknown))
    fail("'%s' names '%s', which is not a series (the first: %s)", name,
         unknown[1], quoted(utils::head(names, 5L)))
  series
}

summary.trudavex_fit_many <- function(object, level = 0.95, ...) {
  no_dots(...)
  level <- level_arg(level)
  table <- series_table(object, level)
  structure(list(call = object$call, table = table,
                 constants = attr(table, "constants"), by = object$by,
                 engine = object$engine, errors = object$errors,
                 warnings = object$warnings, notes = object$notes,
                 status = stats::setNames(table$status, rownames(table)),
                 verdicts = object$verdicts,
                 labels = series_limit_labels(object)),
            class = "summary.trudavex_fit_many")
}

# One row per series: the grouping columns, status, nobs, logLik, the
# estimates and their standard errors (natural scale) and whether each
# check passed (NA where not judged or not fitted); attribute "constants".
series_table <- function(object, level) {
  status <- series_status(object)
  names <- names(status)
  tables <- series_tables(object, "natural", level)
  estimates <- by_series(object, lapply(tables, function(t)
    if (!is.null(t)) t[, "Estimate"]), mapped = TRUE)
  errors <- by_series(object, lapply(tables, function(t)
    if (!is.null(t)) t[, "Std. Error"]), mapped = TRUE)
  constants <- setdiff(names(estimates), object$by)
  v <- object$verdicts
  checks <- unique(v$check[v$part %in% names])
  flags <- vapply(checks, function(check)
    v$ok[v$part %in% names & v$check == check][
      match(names, v$part[v$part %in% names & v$check == check])],
    logical(length(names)))
  flags <- matrix(flags, length(names), length(checks),
                  dimnames = list(names, checks))
  table <- data.frame(
    object$series, status = unname(status),
    nobs = unname(series_counts(object)),
    logLik = unname(series_logliks(object)),
    estimates[constants],
    stats::setNames(errors[constants], sprintf("%s.se", constants)),
    flags, trusted = unname(status == "trusted"), check.names = FALSE,
    row.names = names)
  attr(table, "constants") <- constants
  table
}

# Observed values and log-likelihood of each series (NA without a fit); in
# a joint fit at the joint estimates.
series_counts <- function(object) {
  if (inherits(object, "trudavex_fit_joint")) return(object$report$nobs)
  vapply(object$fits, function(f) if (is.null(f)) NA_integer_
         else as.integer(f$report$nobs), 1L)
}

series_logliks <- function(object) {
  if (inherits(object, "trudavex_fit_joint"))
    return(object$report$seriesLoglik)
  vapply(object$fits, function(f) if (is.null(f)) NA_real_
         else f$report$loglik, 1)
}

# "-> Inf", "-> 0", "-> 1" for each series' constants at a limit: a named
# list by series of limit_labels().
series_limit_labels <- function(object) {
  limits <- object$report$limits
  names <- rownames(object$series)
  rows <- split(seq_len(nrow(limits)), factor(limits$part, levels = names))
  stats::setNames(lapply(names, function(name)
    if (length(rows[[name]])) limit_labels(limits[rows[[name]], ,
                                                  drop = FALSE])
    else stats::setNames(character(0), character(0))), names)
}

# What some series' fits leave out (constants no observation of theirs
# selects), by series: at most `most` series.
notes_lines <- function(notes, most = Inf) {
  named <- names(notes)[lengths(notes) > 0L]
  if (!length(named)) return(NULL)
  shown <- utils::head(named, most)
  c("", "Constants some series cannot estimate:",
    sprintf("  %s: %s", shown, vapply(shown, function(name)
      paste(notes[[name]], collapse = "; "), "")),
    if (length(named) > length(shown))
      sprintf("  ... and %d more: see summary()", length(named) - length(shown)))
}

# Each constant of a table by series as "estimate (standard error)", from
# its columns <constant> and <constant>.se; "" where a series has none,
# and where it went ("-> Inf") for a constant at a limit (labels: by
# series, as series_limit_labels() gives them).
estimates_with_errors <- function(t, constants, digits, labels = list())
  lapply(stats::setNames(constants, constants), function(constant) {
    se <- t[[paste0(constant, ".se")]]
    shown <- ifelse(is.na(t[[constant]]), "",
           paste0(formatC(t[[constant]], digits = digits, format = "g"),
                  ifelse(is.na(se), "",
                         paste0(" (", formatC(se, digits = 2L, format = "g"),
                                ")"))))
    at <- vapply(rownames(t), function(name) {
      label <- labels[[name]][constant]
      if (is.null(label) || is.na(label)) NA_character_ else label
    }, "")
    ifelse(is.na(at), shown, at)
  })

print.summary.trudavex_fit_many <- function(x, digits = 3L, ...) {
  cat(sprintf("%d fits of trudavex_fit() by %s, %s\n", length(x$status),
              paste(x$by, collapse = ", "), x$engine))
  t <- x$table
  shown <- data.frame(status = t$status, logLik = format(t$logLik,
                                                         nsmall = 2L,
                                                         digits = digits + 3L),
                      row.names = rownames(t))
  shown[x$constants] <- estimates_with_errors(t, x$constants, digits,
                                              x$labels)
  cat("Estimates (standard errors), natural scale:\n")
  print(shown, right = TRUE)
  cat(paste0(c(notes_lines(x$notes), verdict_parts_lines(x$verdicts)),
             "\n"), sep = "")
  invisible(x)
}

print.trudavex_fit_many <- function(x, ...) {
  status <- series_status(x)
  cat(sprintf("%d fits of trudavex_fit() by %s, %s\n", length(status),
              paste(x$by, collapse = ", "), x$engine))
  cat(sprintf(paste0("%d fitted and passing every check, %d with a constant ",
                     "the data do not bound, %d that cannot be trusted, ",
                     "%d failed\n"),
              sum(status == "trusted"), sum(status == "not bounded"),
              sum(status == "cannot be trusted"), sum(status == "not fitted")))
  print_estimates(x, 10L)
  cat(paste0(c(notes_lines(x$notes, 10L),
               verdict_parts_lines(x$verdicts, 10L)), "\n"), sep = "")
  invisible(x)
}

# The estimates of the first rows series, natural scale, 4 digits; a
# constant at a limit shows where it went ("-> Inf"), not where the
# optimiser stopped on its way there.
print_estimates <- function(x, rows) {
  estimates <- coef(x)
  constants <- setdiff(names(estimates), x$by)
  if (!length(constants)) return(invisible())
  cat("\nEstimates, natural scale:\n")
  shown <- utils::head(as.matrix(estimates[constants]), rows)
  text <- shown
  storage.mode(text) <- "character"
  text[] <- ""
  labels <- series_limit_labels(x)
  limit <- matrix(FALSE, nrow(shown), ncol(shown), dimnames = dimnames(shown))
  for (name in rownames(text)) {
    at <- labels[[name]]
    text[name, names(at)] <- at
    limit[name, names(at)] <- TRUE
  }
  # Each column formatted by the values that are results, not by where a
  # constant at a limit stopped.
  for (j in seq_len(ncol(shown))) {
    keep <- !is.na(shown[, j]) & !limit[, j]
    if (any(keep))
      text[keep, j] <- format(signif(shown[keep, j], 4L), digits = 4L)
  }
  print(noquote(text), right = TRUE)
  if (nrow(estimates) > rows)
    cat(sprintf("... and %d more series: see coef() and summary()\n",
                nrow(estimates) - rows))
}

# tidy(): one block of rows per series, the grouping columns first, then
# the columns every kind of fit's tidy() has (effect, term, estimate, ...;
# see tidy_rows()); failed series have no rows. In a joint fit the shared
# constants come first, their grouping columns NA, their effect "shared".
tidy.trudavex_fit_many <- function(x, conf.int = FALSE, conf.level = 0.95,
                                   scale = c("natural", "unbounded"), ...) {
  no_dots(...)
  check_flag(conf.int, "conf.int")
  conf.level <- level_arg(conf.level, "conf.level")
  scale <- scale_arg(scale)
  p <- x$parameters
  p <- p[estimated_rows(p), , drop = FALSE]
  # The shared block first, then the series in order.
  p <- p[order(match(p$part, c("shared", rownames(x$series)))), ,
         drop = FALSE]
  at <- match(p$part, rownames(x$series))
  out <- data.frame(x$series[at, , drop = FALSE],
                    tidy_rows(ifelse(p$part == "shared", "shared", "own"),
                              parameter_tidy(p, scale, conf.int, conf.level)),
                    check.names = FALSE)
  rownames(out) <- NULL
  out
}

# glance(): one row per series, the grouping columns first, then the
# columns every kind of fit's glance() has (glance_row()); a failed series
# has NA figures and the status "not fitted" (its error: x$errors).
glance.trudavex_fit_many <- function(x, ...) {
  no_dots(...)
  v <- x$verdicts
  names <- names(x$fits)
  # Split once: a look-up of each series' rows would scan the whole table.
  parts <- split(seq_len(nrow(v)), factor(v$part, levels = names))
  rows <- lapply(seq_along(names), function(k) {
    fit <- x$fits[[k]]
    own <- v[parts[[k]], , drop = FALSE]
    if (is.null(fit)) glance_row(NA_real_, NA_integer_, NA_integer_, own)
    else glance_row(fit$report$loglik, as.integer(fit$report$nobs),
                    fit_df(fit), own)
  })
  out <- data.frame(x$series, do.call(rbind, rows), check.names = FALSE)
  rownames(out) <- NULL
  out
}

# The likelihood of each series: a named vector (NA for a failed series)
# with the degrees of freedom and numbers of observations as attributes,
# from which AIC and BIC are taken per series.
logLik.trudavex_fit_many <- function(object, ...) {
  no_dots(...)
  df <- vapply(object$fits, function(fit) if (is.null(fit)) NA_integer_
               else fit_df(fit), 1L)
  structure(series_logliks(object), df = unname(df),
            nobs = unname(series_counts(object)))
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
# columns of a per-series data frame (parts, by series); series without a
# part have no rows.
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
# series gives those it estimates. Wald intervals come from the parameter
# table (NA ends for a constant at a limit), profile intervals from each
# series' profile.
confint.trudavex_fit_many <- function(object, parm = NULL, level = 0.95,
                                      method = c("wald", "profile"),
                                      scale = c("natural", "unbounded"),
                                      cl = NULL, ...) {
  no_dots(...)
  method <- one_of(method, "method", c("wald", "profile"))
  scale <- scale_arg(scale)
  level <- level_arg(level)
  many_parm(parm, "parm")
  engine <- object_engine(object, cl)
  p <- object$parameters
  rows <- lapply(names(object$fits), function(name)
    which(p$part == name & estimated_rows(p) &
            (is.null(parm) | p$constant %in% parm)))
  if (!length(unlist(rows)))
    fail("no series has a fit with %s", if (is.null(parm)) "free constants"
         else sprintf("the constants %s", quoted(parm)))
  prof <- if (method == "profile")
    many_profile(object, parm, level, 30L, engine)
  if (method == "wald") warn_uninformed(p[unlist(rows), , drop = FALSE])
  parts <- lapply(seq_along(rows), function(k) {
    if (!length(rows[[k]])) return(NULL)
    r <- rows[[k]]
    bounds <- if (method == "wald")
      wald_matrix(p[r, , drop = FALSE], level, scale)
    else profile_confint(prof, parameter_labels(p[r, , drop = FALSE]),
                         level, scale)
    data.frame(parameter = p$constant[r], lower = unname(bounds[, 1]),
               upper = unname(bounds[, 2]))
  })
  out <- stack_series(object, parts)
  attr(out, "level") <- level
  out
}

many_parm <- function(parm, name)
  if (!is.null(parm) && (!is.character(parm) || anyNA(parm)))
    fail("'%s' must be NULL or names of constants", name)

profile.trudavex_fit_many <- function(fitted, which = NULL, level = 0.95,
                                      maxSteps = 30L, cl = NULL, ...) {
  profile_dots(...)
  many_parm(which, "which")
  level <- level_arg(level)
  maxSteps <- check_count(maxSteps, "maxSteps", 1L)
  many_profile(fitted, which, level, maxSteps, object_engine(fitted, cl))
}

# The profiles of every fitted series' constants which (natural names as
# coef() of the many fits names them; all when NULL), each series' by
# its own fit's profile (profile_fit()), as one profile whose parameters
# are named "series:constant" (as vcov() names them).
many_profile <- function(object, which, level, maxSteps, engine) {
  names <- names(object$fits)
  profiles <- lapply(names, function(name) {
    fit <- object$fits[[name]]
    if (is.null(fit)) return(NULL)
    local <- free_parm(fit, NULL)
    global <- global_names(object, name, local)
    keep <- is.null(which) | global %in% which
    if (!any(keep)) return(NULL)
    prof <- tryCatch(profile_fit(fit, local[keep], level, maxSteps, engine),
                     trudavex_unbounded = function(e)
                       fail("series '%s' has %s", name,
                            conditionMessage(e), kind = "trudavex_unbounded"))
    list(profile = prof, labels = paste0(name, ":", global[keep]))
  })
  kept <- !vapply(profiles, is.null, TRUE)
  if (!any(kept))
    fail("no series has a fit with %s", if (is.null(which)) "free constants"
         else sprintf("the constants %s", quoted(which)))
  profile_join(profiles[kept], names[kept])
}

# Profiles of several fits (list(profile, labels) each; parts: their
# names) as one, each parameter under its label: the sides, walks and
# restarts relabelled; optimum and loglik by part.
profile_join <- function(profiles, parts) {
  relabel <- function(k, x) {
    if (is.null(x)) return(NULL)
    labels <- profiles[[k]]$labels
    x$parameter <- labels[match(x$parameter, names(profiles[[k]]$profile))]
    x
  }
  labels <- unlist(lapply(profiles, `[[`, "labels"))
  each <- function(what) unlist(lapply(profiles, function(p)
    unname(attr(p$profile, what))), recursive = FALSE)
  first <- profiles[[1]]$profile
  structure(
    stats::setNames(unlist(lapply(profiles, function(p) unclass(p$profile)),
                           recursive = FALSE), labels),
    class = c("profile.trudavex_fit_many", "profile.trudavex_fit", "profile"),
    level = attr(first, "level"), cutoff = attr(first, "cutoff"),
    sides = do.call(rbind, lapply(seq_along(profiles), function(k)
      relabel(k, attr(profiles[[k]]$profile, "sides")))),
    walks = stats::setNames(each("walks"), labels),
    constants = stats::setNames(unlist(lapply(profiles, function(p)
      unname(profile_constants(p$profile)))), labels),
    optimum = stats::setNames(lapply(profiles, function(p)
      attr(p$profile, "optimum")), parts),
    loglik = stats::setNames(vapply(profiles, function(p)
      attr(p$profile, "loglik"), 1), parts),
    restarts = do.call(rbind, lapply(seq_along(profiles), function(k)
      relabel(k, attr(profiles[[k]]$profile, "restarts")))))
}

# The part of series name (fit_part()): its own fit's, in a many fit; at
# the joint estimates in a joint fit; at a level in a population fit (1
# its conditional modes, 0 the population's medians); NULL for a series
# without one.
series_part <- function(object, name, level = 1L) {
  if (inherits(object, "trudavex_fit_joint")) return(joint_part(object, name))
  if (inherits(object, "trudavex_fit_population"))
    return(population_part(object, name, level))
  fit <- object$fits[[name]]
  if (!is.null(fit)) single_part(fit)
}

# The fitted output and residuals at the observations, one per row of the
# data, in the data's order (fitted_values()).
fitted.trudavex_fit_many <- function(object, series = NULL, ...) {
  no_dots(...)
  on_data_rows(object, series, function(part, ...) part_fitted(part))
}

residuals.trudavex_fit_many <- function(object,
                                        type = c("response", "pearson"),
                                        series = NULL, ...) {
  no_dots(...)
  type <- one_of(type, "type", c("response", "pearson"))
  on_data_rows(object, series, function(part, ...)
    part_residuals(part, type))
}

# Predictions for each series: at its own schedule, on the data's rows, or
# at the rows of newdata that carry its values of the grouping columns
# (each series' rows read as one schedule, in order), on newdata's rows.
predict.trudavex_fit_many <- function(object, newdata = NULL,
                                      interval = c("none", "confidence",
                                                   "prediction"),
                                      level = 0.95, columns = NULL,
                                      series = NULL, ...) {
  no_dots(...)
  predict_rows(object, newdata, series, function(part, newdata)
    predict_part(part, newdata, interval, level, columns))
}

# The series of each row of newdata, by its grouping columns.
newdata_rows <- function(object, newdata, name = "newdata") {
  if (!is.data.frame(newdata)) fail("'%s' must be a data frame", name)
  missing <- setdiff(object$by, names(newdata))
  if (length(missing))
    fail("'%s' must have the grouping columns; it lacks %s", name,
         quoted(missing))
  key <- function(frame) do.call(paste, c(lapply(object$by, function(b)
    { v <- frame[[b]]; if (is.double(v)) sprintf("%.17g", v)
                       else as.character(v) }), sep = "\r"))
  wanted <- match(key(newdata), key(object$series))
  if (anyNA(wanted)) {
    i <- which(is.na(wanted))[1]
    fail("'%s' row %d belongs to no series of the fits", name, i)
  }
  wanted
}

# The part of a series that newdata has rows of: it must have a fit.
newdata_part <- function(object, name, level = 1L) {
  part <- series_part(object, name, level)
  if (is.null(part))
    fail("'newdata' has rows of series '%s', which has no fit: %s", name,
         object$errors[[name]])
  part
}

# augment() by series: the observations (or the rows of data, the data
# frame the fits were made from, or of newdata), in their order.
augment.trudavex_fit_many <- function(x, data = NULL, newdata = NULL,
                                      se_fit = FALSE,
                                      interval = c("none", "confidence",
                                                   "prediction"),
                                      conf.level = 0.95, series = NULL,
                                      ...) {
  no_dots(...)
  augment_rows(x, data, newdata, series, function(part, data, newdata)
    augment_part(part, data, newdata, se_fit, interval, conf.level))
}

# One row per series, as summary()'s table: the grouping columns, status,
# nobs, logLik, estimates, standard errors and the checks' flags.
as.data.frame.trudavex_fit_many <- function(x, row.names = NULL,
                                            optional = FALSE, ...) {
  no_dots(...)
  out <- series_table(x, 0.95)
  attr(out, "constants") <- NULL
  rownames(out) <- row.names
  out
}

# Likelihood-ratio tests of the separate fits against a joint fit of the
# same series, in either order: the test of the joint fit (see
# anova.trudavex_fit_joint()), whose table has the joint fit first.
anova.trudavex_fit_many <- function(object, ..., test = c("LR", "bootstrap"),
                                    nsim = 99L, cl = NULL) {
  fits <- c(list(object), list(...))
  labels <- vapply(as.list(substitute(list(object, ...)))[-1L],
                   function(e) paste(deparse(e, width.cutoff = 500L),
                                     collapse = " "), "")
  joint <- which(vapply(fits, inherits, TRUE, "trudavex_fit_joint"))
  if (!length(joint))
    fail(paste0("anova() of separate fits tests them against a joint fit ",
                "of the same series (trudavex_fit_many(..., shared = )): ",
                "none was given"))
  joint_anova(fits[[joint[1]]], fits[-joint[1]],
              labels[c(joint[1], seq_along(fits)[-joint[1]])], cl, test,
              nsim)
}

# update() finds the call with getCall(), which would otherwise take "call"
# for the name of a series (`[[`).
getCall.trudavex_fit_many <- function(x, ...) .subset2(x, "call")
