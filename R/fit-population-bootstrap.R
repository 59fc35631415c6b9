# The parametric bootstrap of a likelihood-ratio test between two nested
# fits of many series: data simulated from the restricted fit, both models
# refitted to each simulated set on the engine (R/engine.R), and the
# p-value (1 + #{LR* >= LR}) / (1 + m) over the m replicates refitted.
# Written for any pair of fits of trudavex_fit_many(): a replicate only
# needs the series' schedules and the restricted fit's constants of each
# series (to draw from), and the arguments of the two fits (to refit).
# Where the reference distribution of the statistic is not a chi-square
# (an SD tested at its boundary 0, few series), this is the test that
# holds.

# spec: what every replicate needs (bootstrap_spec()); statistic: the
# observed LR; nsim replicates from the streams of seed (NULL: one draw
# from the caller's generator, as trudavex_fit_many() takes its seeds).
# Returns list(p, statistics (LR* of the replicates refitted, NA where a
# refit failed), errors (the failed replicates' messages), nsim, used).
bootstrap_test <- function(spec, statistic, nsim, seed, engine) {
  stream <- simulation_seed(seed)
  on.exit(stream$restore())
  first <- sample.int(.Machine$integer.max, 1L)
  rng <- get(".Random.seed", envir = globalenv())
  seeds <- stream_seeds(first, nsim)
  assign(".Random.seed", rng, envir = globalenv())
  items <- lapply(seeds, function(s) list(seed = s, spec = spec))
  results <- engine_run(engine, job_bootstrap, items,
                        labels = sprintf("bootstrap replicate %d",
                                         seq_len(nsim)))
  assign(".Random.seed", rng, envir = globalenv())
  ok <- vapply(results, function(r) isTRUE(r$ok), TRUE)
  statistics <- vapply(results, function(r)
    if (isTRUE(r$ok)) r$value else NA_real_, 1)
  used <- statistics[!is.na(statistics)]
  list(p = if (length(used))
         (1 + sum(used >= statistic)) / (1 + length(used))
       else NA_real_,
       statistics = statistics,
       errors = vapply(results[!ok], function(r) r$error, ""),
       nsim = nsim, used = length(used))
}

# What a replicate needs: series (per series its schedule's columns, its
# observed values' missing pattern, and the restricted fit's whole
# unbounded vector), the grouping columns' values, the arguments every
# series was fitted with, and the two models (arguments of
# trudavex_fit_many() that tell them apart: restricted first).
bootstrap_spec <- function(fits, x, series, by, arguments, models) {
  list(series = lapply(seq_along(fits), function(i)
         list(prepared = fits[[i]]$series, data = fits[[i]]$data,
              x = x[[i]])),
       groups = series, by = by, arguments = arguments, models = models)
}

# One replicate: draws from the restricted fit with the item's stream,
# the separate fits of the simulated series, and both models from them in
# turn, as trudavex_fit_many() fits them (a model with random constants a
# population fit, without the profile walks of its intervals; one with
# shared constants only a joint fit; one with neither the separate fits);
# the statistic 2 (l_general - l_restricted).
job_bootstrap <- function(item) {
  saved <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(if (is.null(saved)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", saved, envir = globalenv()))
  assign(".Random.seed", item$seed, envir = globalenv())
  spec <- item$spec
  frame <- bootstrap_frame(spec)
  separate <- suppressWarnings(do.call(trudavex_fit_many, c(
    list(data = frame, by = spec$by), bootstrap_columns(spec),
    spec$arguments)))
  engine <- fit_engine(NULL)
  control <- spec$arguments$control
  loglik <- vapply(spec$models, function(model) {
    fit <- suppressWarnings(
      if (length(model$random))
        fit_population(separate, model$random, model$shared,
                       isTRUE(model$correlated), engine, control,
                       upper = FALSE)
      else if (length(model$shared))
        fit_joint(separate, model$shared, engine, control)
      else separate)
    as.numeric(stats::logLik(fit))
  }, 1)
  2 * (loglik[[2]] - loglik[[1]])
}

# The simulated data of every series in one data frame: its grouping
# values, its schedule, and new observed values drawn at the restricted
# fit's constants where the series was observed (missing values stay
# missing).
bootstrap_frame <- function(spec) {
  blocks <- lapply(seq_along(spec$series), function(i) {
    s <- spec$series[[i]]
    m <- evaluate_series(s$prepared, s$x)
    data <- Filter(Negate(is.null), s$data)
    observed <- stats::rnorm(length(data$observed), m[, 1L], sqrt(m[, 9L]))
    observed[is.na(data$observed)] <- NA_real_
    data$observed <- observed
    data.frame(spec$groups[rep(i, length(observed)), , drop = FALSE],
               as.data.frame(data), check.names = FALSE)
  })
  out <- do.call(rbind, blocks)
  rownames(out) <- NULL
  out
}

# The schedule's columns as trudavex_fit_many() takes them, by name.
bootstrap_columns <- function(spec) {
  columns <- names(Filter(Negate(is.null), spec$series[[1]]$data))
  stats::setNames(as.list(columns), columns)
}

# The arguments every series of a fit of many series was fitted with,
# other than its data and schedule (control, fixed, rateTerm, ...), from
# the call of its first series, evaluated in frame (where anova() was
# called), as update() would.
bootstrap_arguments <- function(fit, frame) {
  call <- as.list(fit$call)[-1L]
  call <- call[setdiff(names(call), c("data", "observed", "times",
                                      "multiplier", "retention"))]
  lapply(stats::setNames(names(call), names(call)), function(name)
    tryCatch(eval(call[[name]], frame), error = function(e)
      fail(paste0("the bootstrap refits the series with their argument ",
                  "'%s', which cannot be found again: %s"), name,
           conditionMessage(e))))
}
