# A population fit's part in the parametric bootstrap of R/fit-bootstrap.R:
# the test of its random constants against the joint fit in which they
# are shared. The data are drawn from the joint fit (the null); each
# simulated set is fitted again as trudavex_fit_many() fits it, the
# separate fits first and the population fit from them (without the
# profile walks of its intervals, which the statistic does not need).

# The population fit's context for its refits: the grouping values and
# data columns of its series, the arguments every series was fitted with
# (as the fit kept them, bootstrap_arguments()), and its
# random, shared and correlated constants.
bootstrap_population <- function(fit, arguments) {
  structure(list(by = fit$by, groups = fit$series,
                 data = lapply(unname(fit$separate$fits), function(f)
                   Filter(Negate(is.null), f$data)),
                 arguments = arguments, random = fit$random,
                 shared = fit$shared, correlated = isTRUE(fit$correlated)),
            class = c("bootstrap_population", "bootstrap_context"))
}

# A context made already is its own.
bootstrap_context.bootstrap_context <- function(fit) fit

bootstrap_refit.bootstrap_population <- function(context, observed, from) {
  frame <- population_frame(context, observed)
  separate <- suppressWarnings(do.call(trudavex_fit_many, c(
    list(data = frame, by = context$by), bootstrap_columns(context$data[[1]]),
    context$arguments)))
  fit <- suppressWarnings(fit_population(
    separate, context$random, context$shared, context$correlated,
    fit_engine(NULL), context$arguments$control, upper = FALSE))
  list(loglik = as.numeric(stats::logLik(fit)),
       names = names(separate$fits), x = NULL)
}

# The simulated data of every series in one data frame: its grouping
# values, its schedule, and the observed values drawn for it.
population_frame <- function(context, observed) {
  blocks <- lapply(seq_along(context$data), function(i) {
    data <- context$data[[i]]
    data$observed <- observed[[i]]
    data.frame(context$groups[rep(i, length(data$observed)), , drop = FALSE],
               as.data.frame(data), check.names = FALSE)
  })
  out <- do.call(rbind, blocks)
  rownames(out) <- NULL
  out
}

# The schedule's columns as trudavex_fit_many() takes them, by name.
bootstrap_columns <- function(data) {
  columns <- names(data)
  stats::setNames(as.list(columns), columns)
}

# The arguments every series of a fit of many series was fitted with,
# other than its data and schedule (control, fixed, rateTerm, ...), as the
# fit kept them: never read again from the call, whose variables may have
# changed since.
bootstrap_arguments <- function(fit) {
  if (is.null(fit$settings))
    fail(paste0("the fit was made by an earlier version of the package, ",
                "which kept no arguments to refit its series with: fit it ",
                "again"))
  fit$settings$arguments
}
