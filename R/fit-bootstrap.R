# The parametric bootstrap of a likelihood-ratio test between two nested
# fits of the same series: data simulated from the null fit at its
# estimates, both fits made again on each simulated data set, and the
# observed statistic set against the statistics of the simulations,
#   p = (1 + #{LR* >= LR}) / (1 + nsim).
# The chi-square reference of the likelihood-ratio test holds only as the
# series grow long; for many short series its error adds up over the
# series (each series' part of the statistic runs a little above its
# share), while the bootstrap's reference is the statistic's own
# distribution under the null fit.
#
# Written once for every pair of fits: a class takes part through three
# methods on what it is refitted from (its bootstrap context):
#   bootstrap_context(fit)         the context of a fit: what its refits
#                                  need (the data columns and prepared
#                                  series, the estimates, the settings),
#                                  classed by the kind of fit
#   bootstrap_draw(context)        the null's: observed values drawn from
#                                  the model at its estimates, a list by
#                                  series as the data columns have them
#                                  (NA where they are missing)
#   bootstrap_refit(context, observed, from)
#                                  the fit made again on those observed
#                                  values, started from its estimates and,
#                                  for the alternative, from the null's
#                                  refit 'from' too (so that it is never
#                                  below it): list(loglik, names, x), x
#                                  the series' vectors at the maximum
# Joint fits (null) and separate fits (alternative) have theirs here;
# population fits add theirs to test a random effect against a joint fit.
#
# Each simulation is one task on the engine, with its own random stream
# (L'Ecuyer-CMRG, derived up front from one draw of the caller's
# generator), so that the result does not depend on where it ran.

# The bootstrap of the likelihood-ratio test of null against alternative
# (fits of the same series, null nested in alternative): statistic is
# the observed 2 (logLik(alternative) - logLik(null)) as the caller's
# test computed it; nsim simulations on engine (fit_engine()). A list:
# statistic, p.value, replicates (the simulated statistics, NA where a
# refit failed), nsim, failed (how many), errors (their messages), and
# engine (how the simulations ran, in words).
bootstrap_test <- function(null, alternative, statistic, nsim, engine) {
  nsim <- check_count(nsim, "nsim", 1L)
  contexts <- list(null = bootstrap_context(null),
                   alternative = bootstrap_context(alternative))
  # One draw from the caller's generator seeds the streams; the caller's
  # generator is back as it was after that draw once the simulations ran
  # (in turn they run in this process).
  first <- sample.int(.Machine$integer.max, 1L)
  rng <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", rng, envir = globalenv()))
  seeds <- stream_seeds(first, nsim)
  assign(".Random.seed", rng, envir = globalenv())
  tasks <- lapply(seq_len(nsim), function(k)
    list(name = sprintf("simulation %d", k), seed = seeds[[k]],
         contexts = contexts))
  done <- bootstrap_run(tasks, engine)
  replicates <- vapply(done, function(r)
    if (is.list(r) && is.numeric(r$statistic)) r$statistic else NA_real_, 1)
  errors <- unique(unlist(lapply(done, function(r)
    if (is.list(r) && is.character(r$error)) r$error)))
  ok <- !is.na(replicates)
  failed <- sum(!ok)
  if (!any(ok))
    fail("every simulation of the bootstrap failed: %s", errors[1])
  if (failed)
    warn(paste0("%d of the %d simulations of the bootstrap failed and are ",
                "left out of its p-value (%s)"), failed, nsim, errors[1])
  p <- if (is.na(statistic)) NA_real_
       else (1 + sum(replicates[ok] >= statistic)) / (1 + sum(ok))
  list(statistic = statistic, p.value = p, replicates = replicates,
       nsim = nsim, failed = failed, errors = errors, engine = engine$label)
}

# The simulations on the engine (engine_run()), in the order of the
# tasks: each the value of bootstrap_task(), or list(error = ) where it
# failed or its worker was lost (a lost simulation is run once more on the
# others).
bootstrap_run <- function(tasks, engine) {
  labels <- vapply(tasks, `[[`, "", "name")
  out <- engine_run(engine, bootstrap_task, tasks, labels = labels,
                    retry = TRUE)
  lapply(out, function(r) if (isTRUE(r$ok)) r$value else list(error = r$error))
}

# One simulation, in whichever process runs it: its stream is set, the
# data are drawn from the null, and both fits are made again on them.
bootstrap_task <- function(task) {
  assign(".Random.seed", task$seed, envir = globalenv())
  tryCatch({
    contexts <- task$contexts
    observed <- bootstrap_draw(contexts$null)
    null <- bootstrap_refit(contexts$null, observed, NULL)
    alternative <- bootstrap_refit(contexts$alternative, observed, null)
    list(statistic = 2 * (alternative$loglik - null$loglik),
         null = null$loglik, alternative = alternative$loglik)
  }, error = function(e) list(error = conditionMessage(e)))
}

bootstrap_context <- function(fit) UseMethod("bootstrap_context")
bootstrap_draw <- function(context) UseMethod("bootstrap_draw")
bootstrap_refit <- function(context, observed, from)
  UseMethod("bootstrap_refit")

bootstrap_context.default <- function(fit)
  fail("a parametric bootstrap cannot refit a %s", class(fit)[1])

# Observed values drawn at x for the observed rows of a series (data: its
# columns; series: prepared), NA where the data have none.
draw_series <- function(series, data, x) {
  model <- fitted_model(list(series = series, x = x))
  value <- rep(NA_real_, length(data$observed))
  at <- series$outputAt
  value[at] <- stats::rnorm(length(at), model$mean[at],
                            sqrt(model$variance[at]))
  value
}

# A series prepared again with other observed values (NA where missing),
# as its fit prepared it.
series_observed <- function(series, data, observed)
  likelihood_series(observed, data$times, data$multiplier, data$retention,
                    series$multiplierCount, series$retentionCount,
                    series$rateTerm)

# A joint fit: its series, their columns and estimates, and what its
# refit holds (the own, held and shared positions, the settings).
#
# The data are drawn from the joint fit at its estimates, but for the own
# constants it left at a limit of the model: those are drawn at the value
# the other series give them (their median), the series' other own
# constants refitted there, where its data do not reject that value (its
# log-likelihood within the 95% point of the chi-square of as many
# degrees of freedom of its part of the joint fit). A constant at a limit
# in a short series is mostly an accident of few observations, and data
# drawn at the limit would put it at the limit in every simulation: its
# fits would lose a constant there, and the simulated statistic would run
# low (in 30 series of 30-60 observations, its mean fell by about 1% of
# its degrees of freedom for each series with a constant at a limit). The
# refits of the simulations start from the values the data were drawn at.
bootstrap_context.trudavex_fit_joint <- function(fit) {
  series <- unname(joint_prepared(fit))
  x <- unname(fit$coefficients)
  own <- lapply(unname(fit$free), which)
  held <- lapply(unname(fit$held), which)
  natural <- unname(fit$natural)
  typical <- joint_typical(list(natural = natural), x, own, held)
  for (i in which(lengths(held) > 0L)) {
    at <- held[[i]]
    if (anyNA(typical[[i]][at])) next
    moved <- own_refit(series[[i]], replace(x[[i]], at, typical[[i]][at]),
                       own[[i]], fit$control)
    loss <- moved$nll + fit$seriesLoglik[[i]]
    if (is.finite(loss) && 2 * loss <= stats::qchisq(0.95, length(at))) {
      x[[i]] <- moved$x
      own[[i]] <- sort(c(own[[i]], at))
      held[[i]] <- integer(0)
    }
  }
  structure(list(names = names(fit$coefficients),
                 data = lapply(unname(fit$data), `[[`, "data"),
                 series = series, x = x, natural = natural, own = own,
                 held = held, sh = unname(fit$sharedAt),
                 control = fit$control),
            class = "bootstrap_joint")
}

bootstrap_draw.bootstrap_joint <- function(context)
  lapply(seq_along(context$x), function(i)
    draw_series(context$series[[i]], context$data[[i]], context$x[[i]]))

# The joint fit made again as trudavex_fit_many() makes it, from its
# estimates (the values the data were drawn at, when it is the null), in
# this process: the joint steps, and the restarts of every series from
# its default start and of the constants held at a limit.
bootstrap_refit.bootstrap_joint <- function(context, observed, from) {
  n <- length(context$x)
  series <- lapply(seq_len(n), function(i)
    series_observed(context$series[[i]], context$data[[i]], observed[[i]]))
  handle <- joint_rounds(fit_engine(NULL), series)
  parts <- list(names = context$names, x = context$x,
                own = context$own, held = context$held, sh = context$sh,
                natural = context$natural, refit = rep(FALSE, n),
                limited = context$held,
                seeds = vector("list", n))
  newton <- joint_maximise(handle, parts, context$control, 1L)
  list(loglik = -newton$nll, names = context$names, x = newton$x)
}

# Separate fits: each series alone, its columns, estimates and settings.
bootstrap_context.trudavex_fit_many <- function(fit) {
  fits <- fit$fits
  missing <- which(vapply(fits, is.null, TRUE))
  if (length(missing))
    fail("series '%s' has no fit of its own to make again",
         names(fits)[missing[1]])
  structure(list(names = names(fits),
                 data = lapply(unname(fits), `[[`, "data"),
                 series = lapply(unname(fits), `[[`, "series"),
                 x = lapply(unname(fits), `[[`, "coefficients"),
                 free = lapply(unname(fits), function(f) which(f$free)),
                 control = lapply(unname(fits), fit_settings)),
            class = "bootstrap_separate")
}

bootstrap_draw.bootstrap_separate <- function(context)
  lapply(seq_along(context$x), function(i)
    draw_series(context$series[[i]], context$data[[i]], context$x[[i]]))

# Each series fitted alone again: from its separate estimates, from its
# default start, and from its values in the null's refit (by name), each
# with the restarts of constants at a limit (job_own_fit()); the best of
# each series.
bootstrap_refit.bootstrap_separate <- function(context, observed, from) {
  at <- match(context$names, from$names)
  total <- 0
  xs <- context$x
  for (i in seq_along(context$x)) {
    series <- series_observed(context$series[[i]], context$data[[i]],
                              observed[[i]])
    x <- context$x[[i]]
    free <- context$free[[i]]
    layout <- list(multiplierCount = series$multiplierCount,
                   retentionCount = series$retentionCount)
    starts <- list(x, replace(x, free, default_start(series, layout)[free]))
    if (!is.na(at[i]) && length(from$x[[at[i]]]) == length(x))
      starts <- c(starts, list(replace(x, free, from$x[[at[i]]][free])))
    best <- list(nll = Inf)
    for (start in starts) {
      run <- job_own_fit(series, list(x = start, own = free,
                                      control = context$control[[i]]))
      if (run$nll < best$nll) best <- run
    }
    total <- total - best$nll
    xs[[i]] <- best$x
  }
  list(loglik = total, names = context$names, x = xs)
}

# The bootstrap's p-value beside the likelihood-ratio test in an anova
# table of the two fits (its second row), with how it was made.
bootstrap_anova <- function(table, boot, null) {
  table[["Pr(boot)"]] <- c(NA, boot$p.value)
  attr(table, "bootstrap") <- boot
  used <- boot$nsim - boot$failed
  attr(table, "heading") <- c(attr(table, "heading"), sprintf(paste0(
    "Pr(boot): parametric bootstrap, %d data set%s simulated from '%s' ",
    "at its estimates, both fits made again on each%s (%s)\n"),
    used, if (used == 1L) "" else "s", null,
    if (boot$failed) sprintf("; %d failed", boot$failed) else "",
    boot$engine))
  table
}
