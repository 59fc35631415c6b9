# Methods of a joint fit (trudavex_fit_joint, see R/fit-joint.R).
#
# Parameters are named as the covariance and the intervals show them: a
# shared constant by its name ("timeOffset"), a constant of one series by
# the series and its name ("s01:firstRate"); on the unbounded scale the
# names are those of the vector ("log(timeOffset)", "s01:log(firstRate)").
# The order is the shared block, then the series in turn, each in the
# order of the vector.

# Above this many parameters vcov() wants the series named: the whole
# matrix is dense (every series is correlated with every other through the
# shared constants) and its size grows with the square of their number.
joint_vcov_limit <- 2000L

# The parameters: label, series (0 for shared), position in that series'
# vector (for shared: in the first series'), and index among the shared.
joint_parameters <- function(object, scale = "natural") {
  names <- names(object$coefficients)
  first <- object$coefficients[[1]]
  label <- function(i, at) {
    natural <- object$natural[[i]][at]
    if (scale == "natural") natural else unbounded_names(natural)
  }
  shared <- data.frame(label = label(1L, object$sharedAt[[1]]),
                       series = 0L, at = object$sharedAt[[1]],
                       shared = seq_along(object$shared))
  own <- lapply(seq_along(names), function(i) {
    x <- object$coefficients[[i]]
    at <- which(object$free[[i]])
    data.frame(label = if (length(at)) paste0(names[i], ":", label(i, at))
                       else character(0),
               series = rep(i, length(at)), at = at,
               shared = rep(NA_integer_, length(at)))
  })
  do.call(rbind, c(list(shared), own))
}

# The unbounded estimates in the order of joint_parameters().
joint_estimates <- function(object, parameters) {
  first <- object$coefficients[[1]]
  vapply(seq_len(nrow(parameters)), function(k) {
    i <- parameters$series[k]
    if (i == 0L) first[[parameters$at[k]]]
    else object$coefficients[[i]][[parameters$at[k]]]
  }, 1)
}

# The covariance on the unbounded scale of the shared block and the
# chosen series (indices), from the pieces of the block inverse:
#   V = blockdiag(0, H_ii^-1 ...) + U S^-1 U',  U = rbind(-I, W_i, ...).
joint_covariance <- function(object, chosen) {
  inverse <- object$inverse
  s <- length(object$shared)
  sizes <- vapply(chosen, function(i) sum(object$free[[i]]), 1L)
  U <- do.call(rbind, c(list(-diag(1, s)), lapply(chosen, function(i)
    inverse$weights[[i]])))
  V <- U %*% inverse$shared %*% t(U)
  offset <- s
  for (k in seq_along(chosen)) {
    at <- offset + seq_len(sizes[k])
    V[at, at] <- V[at, at] + inverse$own[[chosen[k]]]
    offset <- offset + sizes[k]
  }
  (V + t(V)) / 2
}

# series: names or positions to indices, all when NULL.
joint_series_arg <- function(object, series, name = "series") {
  names <- names(object$coefficients)
  if (is.null(series)) return(seq_along(names))
  if (is.numeric(series)) {
    if (!length(series) || anyNA(series) ||
        any(series < 1 | series > length(names) | series != round(series)))
      fail("'%s' must name series or give positions 1 to %d", name,
           length(names))
    return(as.integer(series))
  }
  if (!is.character(series) || !length(series) || anyNA(series))
    fail("'%s' must name series or give positions 1 to %d", name,
         length(names))
  unknown <- setdiff(series, names)
  if (length(unknown))
    fail("'%s' names '%s', which is not a series (the first: %s)", name,
         unknown[1], quoted(utils::head(names, 5L)))
  match(series, names)
}

coef.trudavex_fit_joint <- function(object,
                                    scale = c("natural", "unbounded"), ...) {
  no_dots(...)
  scale <- scale_arg(scale)
  values <- lapply(seq_along(object$coefficients), function(i) {
    x <- object$coefficients[[i]]
    natural <- object$natural[[i]]
    if (scale == "unbounded") stats::setNames(unname(x),
                                              unbounded_names(natural))
    else to_natural(unname(x), natural)
  })
  by_series(object, stats::setNames(values, names(object$coefficients)))
}

vcov.trudavex_fit_joint <- function(object, scale = c("natural", "unbounded"),
                                    series = NULL, ...) {
  no_dots(...)
  scale <- scale_arg(scale)
  chosen <- joint_series_arg(object, series)
  parameters <- joint_parameters(object, scale)
  rows <- which(parameters$series == 0L | parameters$series %in% chosen)
  parameters <- parameters[rows, ]
  # In the order of 'series' as given.
  parameters <- parameters[order(match(parameters$series, c(0L, chosen))), ]
  if (is.null(series) && nrow(parameters) > joint_vcov_limit)
    fail(paste0("the covariance of all %d parameters is a dense matrix of ",
                "%.0f MB: name the series wanted in 'series' (the shared ",
                "constants always come with them)"), nrow(parameters),
         8 * nrow(parameters)^2 / 1e6)
  if (is.null(object$inverse)) {
    warn("no covariance: %s", "the Hessian is not positive definite")
    v <- matrix(NA_real_, nrow(parameters), nrow(parameters))
  } else v <- joint_covariance(object, chosen)
  if (scale == "natural") {
    estimate <- joint_estimates(object, parameters)
    natural <- joint_natural_names(object, parameters)
    slope <- natural_slope(estimate, natural)
    v <- v * outer(slope, slope)
  }
  dimnames(v) <- list(parameters$label, parameters$label)
  v
}

# The natural constant of each parameter, without the series.
joint_natural_names <- function(object, parameters)
  vapply(seq_len(nrow(parameters)), function(k)
    object$natural[[max(1L, parameters$series[k])]][parameters$at[k]], "")

logLik.trudavex_fit_joint <- function(object, ...) {
  structure(object$loglik, df = joint_df(object), nobs = sum(object$nobs),
            class = "logLik")
}

joint_df <- function(object)
  length(object$shared) + sum(vapply(object$free, sum, 1L)) +
    sum(vapply(object$held, sum, 1L))

nobs.trudavex_fit_joint <- function(object, ...) sum(object$nobs)

# Unbounded standard errors of every parameter, without forming the whole
# covariance: its diagonal, series by series.
joint_standard_errors <- function(object, parameters) {
  if (is.null(object$inverse)) return(rep(NA_real_, nrow(parameters)))
  inverse <- object$inverse
  sharedVariance <- diag(inverse$shared)
  vapply(seq_len(nrow(parameters)), function(k) {
    i <- parameters$series[k]
    if (i == 0L) return(sqrt(sharedVariance[parameters$shared[k]]))
    j <- match(parameters$at[k], which(object$free[[i]]))
    w <- inverse$weights[[i]][j, ]
    sqrt(inverse$own[[i]][j, j] + sum(w * (inverse$shared %*% w)))
  }, 1)
}

# parm: labels of parameters (as vcov() names them on the natural scale) or
# positions; all when missing.
joint_parm <- function(object, parm, parameters) {
  if (missing(parm) || is.null(parm)) return(seq_len(nrow(parameters)))
  if (is.numeric(parm)) {
    if (!length(parm) || anyNA(parm) ||
        any(parm < 1 | parm > nrow(parameters) | parm != round(parm)))
      fail("'parm' must be positions 1 to %d of the parameters",
           nrow(parameters))
    return(as.integer(parm))
  }
  if (!is.character(parm) || !length(parm) || anyNA(parm))
    fail("'parm' must name parameters of the joint fit")
  k <- match(parm, parameters$label)
  if (anyNA(k))
    fail(paste0("'parm' names '%s', which is no estimated parameter of the ",
                "joint fit (shared: %s; per series as 'series:constant', ",
                "e.g. '%s')"), parm[is.na(k)][1], quoted(object$shared),
         parameters$label[length(object$shared) + 1L])
  k
}

confint.trudavex_fit_joint <- function(object, parm, level = 0.95,
                                       method = c("wald", "profile"),
                                       scale = c("natural", "unbounded"),
                                       cl = NULL, ...) {
  no_dots(...)
  method <- one_of(method, "method", c("wald", "profile"))
  scale <- scale_arg(scale)
  level <- level_arg(level)
  parameters <- joint_parameters(object, "natural")
  k <- joint_parm(object, parm, parameters)
  engine <- fit_engine(cl)
  estimate <- joint_estimates(object, parameters)[k]
  bounds <- if (method == "wald") {
    se <- joint_standard_errors(object, parameters[k, ])
    z <- stats::qnorm((1 + level) / 2)
    cbind(estimate - z * se, estimate + z * se)
  } else joint_profile_bounds(object, parameters[k, ], level, engine)
  natural <- joint_natural_names(object, parameters[k, ])
  if (scale == "natural") bounds <- natural_bounds(bounds, natural)
  labels <- if (scale == "natural") parameters$label[k]
            else joint_parameters(object, "unbounded")$label[k]
  percent <- paste(format(100 * c(1 - level, 1 + level) / 2, trim = TRUE,
                          scientific = FALSE, digits = 3), "%")
  bounds <- matrix(bounds, ncol = 2L, dimnames = list(labels, percent))
  bounds
}

# Profile intervals of joint parameters: each held on points stepping out
# from the optimum in units of the signed root z of the likelihood-ratio
# statistic (as profile() of a single fit steps), the whole joint model
# refitted at each point from the neighbouring one's optimum. An open
# side is NA with a warning.
joint_profile_bounds <- function(object, parameters, level, engine) {
  cutoff <- sqrt(stats::qchisq(level, 1))
  names <- names(object$coefficients)
  handle <- joint_rounds(engine, joint_prepared(object))
  on.exit(joint_close(handle))
  own <- lapply(object$free, which)
  sh <- object$sharedAt
  se <- joint_standard_errors(object, parameters)
  estimate <- joint_estimates(object, parameters)
  tolerance <- 1e-6 * max(1, abs(object$loglik))
  t(vapply(seq_len(nrow(parameters)), function(k) {
    i <- parameters$series[k]
    held <- if (i == 0L) {
      j <- parameters$shared[k]
      list(own = own, sh = lapply(sh, function(a) a[-j]),
           set = function(x, value) {
             for (m in seq_along(x)) x[[m]][sh[[m]][j]] <- value
             x
           })
    } else {
      at <- parameters$at[k]
      list(own = replace(own, i, list(setdiff(own[[i]], at))), sh = sh,
           set = function(x, value) {
             x[[i]][at] <- value
             x
           })
    }
    step <- if (is.finite(se[k]) && se[k] > 0) profile_growth * se[k]
            else profile_default_step
    vapply(c(-1, 1), function(direction) {
      side <- joint_profile_side(handle, object, held, names, estimate[k],
                                 direction, step, cutoff, tolerance)
      if (side$reason != "reached") {
        warn(paste0("the profile of '%s' does not reach the %s%% cutoff on ",
                    "its %s side (%s): that end of its interval is NA"),
             parameters$label[k], format(100 * level, digits = 4),
             if (direction < 0) "lower" else "upper",
             open_reason(side$reason))
        return(NA_real_)
      }
      crossing(abs(side$z), side$value, cutoff)
    }, 1)
  }, numeric(2)))
}

joint_profile_side <- function(handle, object, held, names, estimate,
                               direction, step, cutoff, tolerance) {
  x <- object$coefficients
  nll <- -object$loglik
  values <- estimate
  zs <- 0
  current <- estimate
  smallest <- step / 64
  for (attempt in seq_len(30L)) {
    value <- current + direction * step
    if (direction * value > profile_limit)
      return(list(reason = "limit"))
    point <- tryCatch(
      joint_newton(handle, held$set(x, value), held$own, held$sh, names,
                   object$control, checks = FALSE),
      error = function(e) NULL)
    if (is.null(point) || !is.finite(point$nll)) {
      if (step > smallest) {
        step <- step / 4
        next
      }
      return(list(reason = "undefined"))
    }
    if (point$nll < nll - tolerance)
      warn(paste0("the joint fit was not at its optimum: a profile point ",
                  "has log-likelihood %s, above the fit's %s; refit before ",
                  "relying on the intervals"),
           format(-point$nll, digits = 10), format(-nll, digits = 10))
    z <- sqrt(2 * max(0, point$nll - nll))
    growth <- z - abs(zs[length(zs)])
    if (growth > profile_jump && step > smallest) {
      step <- step / 2
      next
    }
    values <- c(values, value)
    zs <- c(zs, z)
    x <- point$x
    current <- value
    if (z >= cutoff) return(list(reason = "reached", z = zs, value = values))
    step <- min(profile_longest,
                step * min(2, max(0.5, profile_growth / max(growth, 1e-8))))
  }
  list(reason = "steps")
}

# The log-likelihood of each series fitted alone from the joint estimates
# (its own and the shared constants free, as in a separate fit), on the
# engine.
separate_from_joint <- function(object, engine) {
  names <- names(object$coefficients)
  handle <- joint_rounds(engine, joint_prepared(object))
  on.exit(joint_close(handle))
  done <- joint_round(handle, job_alone, lapply(seq_along(names), function(i)
    list(x = object$coefficients[[i]],
         own = sort(c(which(object$free[[i]] | object$held[[i]]),
                      object$sharedAt[[i]])),
         control = object$control)), names)
  vapply(done, function(r) r$loglik, 1)
}

job_alone <- function(series, payload) {
  x <- job_own_fit(series, payload)$x
  list(loglik = series_loglik(series, x, -Inf))
}

# Likelihood-ratio test of the shared constants: the joint fit against the
# separate fits of the same series (by default those it started from).
anova.trudavex_fit_joint <- function(object, ..., test = c("LR", "bootstrap"),
                                     nsim = 99L, cl = NULL) {
  test <- one_of(test, "test", c("LR", "bootstrap"))
  nsim <- check_count(nsim, "nsim", 1L)
  engine <- fit_engine(cl)
  others <- list(...)
  labels <- vapply(as.list(substitute(list(object, ...)))[-1L],
                   function(e) paste(deparse(e, width.cutoff = 500L),
                                     collapse = " "), "")
  if (length(others) > 1L)
    fail("anova() of a joint fit takes one fit of the separate series")
  if (length(others)) {
    separate <- others[[1]]
    if (!inherits(separate, "trudavex_fit_many"))
      fail("'%s' is not a trudavex_fit_many object (separate fits)",
           labels[2])
  } else {
    separate <- object$separate
    labels <- c(labels, "separate fits")
  }
  names <- names(object$coefficients)
  if (!identical(names(separate$fits), names))
    fail("'%s' and '%s' are not fits of the same series", labels[1],
         labels[2])
  failed <- which(vapply(separate$fits, is.null, TRUE))
  if (length(failed))
    fail("series '%s' has no fit in '%s'", names[failed[1]], labels[2])
  for (i in seq_along(names)) {
    a <- object$separate$fits[[i]]$data
    b <- separate$fits[[i]]$data
    if (!identical(a$observed, b$observed) || !identical(a$times, b$times))
      fail("series '%s' was not fitted to the same observed values and times in '%s' and '%s'",
           names[i], labels[1], labels[2])
  }
  problems <- joint_check_warnings(object$checks, names)
  if (length(problems))
    warn("'%s' cannot be trusted: see its summary()", labels[1])
  # A separate fit may stop short of its series' maximum (the delay
  # constants that sharing cures are the ones it cannot pin down), and the
  # test needs the maxima: each series is also refitted alone from the
  # joint estimates, and the better of the two is taken.
  alone <- separate_from_joint(object, engine)
  seriesLoglik <- vapply(seq_along(names), function(i)
    max(separate$fits[[i]]$loglik, alone[i]), 1)
  loglik <- c(object$loglik, sum(seriesLoglik))
  df <- c(joint_df(object),
          sum(vapply(separate$fits, function(f) sum(f$free), 1L)))
  nobs <- sum(object$nobs)
  chisq <- c(NA, 2 * diff(loglik))
  ddf <- c(NA, diff(df))
  if (isTRUE(chisq[2] < 0))
    warn(paste0("the separate fits '%s' have a lower log-likelihood than ",
                "the joint fit, which they contain: some did not reach ",
                "their maximum; no p-value"), labels[2])
  p <- ifelse(is.na(chisq) | chisq < 0, NA_real_,
              stats::pchisq(chisq, ddf, lower.tail = FALSE))
  table <- data.frame(npar = df, AIC = -2 * loglik + 2 * df,
                      BIC = -2 * loglik + log(nobs) * df, logLik = loglik,
                      deviance = -2 * loglik, Chisq = chisq, Df = ddf,
                      "Pr(>Chisq)" = p, check.names = FALSE,
                      row.names = labels)
  table <- structure(table, class = c("anova", "data.frame"),
            heading = c("Likelihood-ratio test of the shared constants\n",
                        sprintf("%s: %s shared by %d series\n%s: each series alone",
                                labels[1], paste(object$shared,
                                                 collapse = ", "),
                                length(names), labels[2]),
                        paste0("(each series' maximum alone is the better of ",
                               "its separate fit and its refit from the ",
                               "joint estimates)\n")))
  if (test == "bootstrap")
    table <- bootstrap_anova(table, bootstrap_test(object, separate, chisq[2],
                                                   nsim, engine), labels[1])
  table
}

summary.trudavex_fit_joint <- function(object, level = 0.95, ...) {
  no_dots(...)
  level <- level_arg(level)
  parameters <- joint_parameters(object, "natural")
  natural <- joint_natural_names(object, parameters)
  percent <- format(100 * level, trim = TRUE, digits = 3)
  table <- summary_rows(object, parameters, level)
  dimnames(table) <- list(parameters$label,
                          c("Estimate", "Std. Error",
                            paste0("lower ", percent, "%"),
                            paste0("upper ", percent, "%")))
  s <- length(object$shared)
  names <- names(object$coefficients)
  bySeries <- lapply(seq_along(names), function(i) {
    rows <- which(parameters$series == i)
    stats::setNames(table[rows, 1], natural[rows])
  })
  errors <- lapply(seq_along(names), function(i) {
    rows <- which(parameters$series == i)
    stats::setNames(table[rows, 2], natural[rows])
  })
  names(bySeries) <- names(errors) <- names
  estimates <- by_series(object, bySeries)
  ses <- by_series(object, errors)
  constants <- setdiff(names(estimates), object$by)
  flags <- joint_check_flags(object$checks, names)
  perSeries <- data.frame(object$series, nobs = unname(object$nobs),
                          logLik = unname(object$seriesLoglik),
                          estimates[constants],
                          stats::setNames(ses[constants],
                                          sprintf("%s.se", constants)),
                          flags[names, ], check.names = FALSE,
                          row.names = names)
  structure(list(call = object$call, shared = table[seq_len(s), ,
                                                     drop = FALSE],
                 table = perSeries, constants = constants,
                 by = object$by, engine = object$engine,
                 loglik = object$loglik, df = joint_df(object),
                 nobs = sum(object$nobs), optimizer = object$optimizer,
                 flags = flags,
                 warnings = joint_check_warnings(object$checks, names)),
            class = "summary.trudavex_fit_joint")
}

print.summary.trudavex_fit_joint <- function(x, digits = 3L, ...) {
  cat(sprintf("Joint fit of %d series by %s, %s\n", nrow(x$table),
              paste(x$by, collapse = ", "), x$engine))
  cat(sprintf(paste0("Log-likelihood %s (df = %d, %d observed values); ",
                     "Newton: %s after %d steps\n"),
              format(x$loglik, nsmall = 2L, digits = digits + 5L), x$df,
              x$nobs, x$optimizer$ending, x$optimizer$steps))
  cat("\nShared constants, natural scale:\n")
  stats::printCoefmat(x$shared, digits = digits + 1L, has.Pvalue = FALSE,
                      P.values = FALSE, na.print = "NA", cs.ind = 1:2,
                      tst.ind = integer(0))
  sharedFlags <- x$flags["shared", ]
  cat(sprintf("Shared block: %s\n", if (sharedFlags$trusted)
    "passes every check" else "FAILS a check (below)"))
  t <- x$table
  shown <- data.frame(logLik = format(t$logLik, nsmall = 2L,
                                      digits = digits + 3L),
                      row.names = rownames(t))
  shown[x$constants] <- estimates_with_errors(t, x$constants, digits)
  shown$trusted <- ifelse(t$trusted, "yes", "NO")
  cat("\nPer series: estimates (standard errors), natural scale:\n")
  print(utils::head(shown, 20L), right = TRUE)
  if (nrow(shown) > 20L)
    cat(sprintf("... and %d more series: see summary(x)$table\n",
                nrow(shown) - 20L))
  if (length(x$warnings)) {
    cat("\nWarning: these parts of the joint fit cannot be trusted as they stand:\n")
    for (part in names(x$warnings))
      cat(sprintf("  %s: %s\n", switch(part, joint = "the fit",
                                       shared = "shared block",
                                       paste("series", part)),
                  paste(x$warnings[[part]], collapse = "; ")))
  }
  invisible(x)
}

print.trudavex_fit_joint <- function(x, ...) {
  print(summary(x))
  invisible(x)
}

# tidy(): the shared constants first (their grouping columns NA), then
# each series' own constants.
tidy.trudavex_fit_joint <- function(x, conf.int = FALSE, conf.level = 0.95,
                                    ...) {
  no_dots(...)
  check_flag(conf.int, "conf.int")
  conf.level <- level_arg(conf.level, "conf.level")
  parameters <- joint_parameters(x, "natural")
  natural <- joint_natural_names(x, parameters)
  table <- summary_rows(x, parameters, conf.level)
  keys <- x$series[c(NA, seq_len(nrow(x$series)))[parameters$series + 1L], ,
                   drop = FALSE]
  out <- data.frame(keys, term = natural,
                    shared = parameters$series == 0L,
                    estimate = table[, 1], std.error = table[, 2],
                    check.names = FALSE)
  if (conf.int) {
    out$conf.low <- table[, 3]
    out$conf.high <- table[, 4]
  }
  rownames(out) <- NULL
  out
}

# Estimate, standard error and Wald interval (natural scale) of every
# parameter, in the order of joint_parameters().
summary_rows <- function(x, parameters, level) {
  estimate <- joint_estimates(x, parameters)
  se <- joint_standard_errors(x, parameters)
  natural <- joint_natural_names(x, parameters)
  z <- stats::qnorm((1 + level) / 2)
  bounds <- natural_bounds(cbind(estimate - z * se, estimate + z * se),
                           natural)
  cbind(to_natural(estimate, natural),
        abs(natural_slope(estimate, natural)) * se, bounds)
}

glance.trudavex_fit_joint <- function(x, ...) {
  no_dots(...)
  df <- joint_df(x)
  nobs <- sum(x$nobs)
  flags <- joint_check_flags(x$checks, names(x$coefficients))
  data.frame(logLik = x$loglik, AIC = -2 * x$loglik + 2 * df,
             BIC = -2 * x$loglik + log(nobs) * df, nobs = nobs, df = df,
             series = length(x$coefficients),
             shared = paste(x$shared, collapse = ", "),
             converged = x$checks$converged,
             trusted = x$checks$converged && all(flags$trusted))
}

# One series of the joint fit as a trudavex_fit for its predictions: its
# vector, its estimated elements (its own and the shared ones) and their
# covariance from the joint fit.
joint_series_fit <- function(object, i) {
  fit <- joint_part_fit(object, i)
  x <- object$coefficients[[i]]
  free <- object$free[[i]]
  free[object$sharedAt[[i]]] <- TRUE
  fit$coefficients <- x
  fit$free <- free
  fit$loglik <- object$seriesLoglik[[i]]
  fit$vcov <- if (!is.null(object$inverse)) {
    # joint_covariance() orders the shared block first, then the series'
    # own elements; a fit's covariance is in the order of its vector.
    v <- joint_covariance(object, i)
    at <- c(object$sharedAt[[i]], which(object$free[[i]]))
    o <- order(at)
    v <- v[o, o, drop = FALSE]
    dimnames(v) <- list(names(x)[free], names(x)[free])
    v
  }
  fit$hessian <- NULL
  fit$checks$hessianFinite <- object$checks$finiteOwn[i] &&
    object$checks$finiteShared
  fit
}

predict.trudavex_fit_joint <- function(object, series, newdata = NULL, ...) {
  if (missing(series) || length(series) != 1L)
    fail("'series' must name the one series to predict (or give its position)")
  i <- joint_series_arg(object, series)
  predict(joint_series_fit(object, i), newdata = newdata, ...)
}

fitted.trudavex_fit_joint <- function(object, series = NULL, ...) {
  no_dots(...)
  joint_by_series(object, series, function(fit) fitted(fit))
}

residuals.trudavex_fit_joint <- function(object, series = NULL,
                                         type = c("response", "pearson"),
                                         ...) {
  no_dots(...)
  type <- one_of(type, "type", c("response", "pearson"))
  joint_by_series(object, series, function(fit) residuals(fit, type = type))
}

# A function of each series' fit: a vector for one series, a list named by
# series for several (all when NULL).
joint_by_series <- function(object, series, f) {
  chosen <- joint_series_arg(object, series)
  out <- lapply(chosen, function(i) f(joint_series_fit(object, i)))
  names(out) <- names(object$coefficients)[chosen]
  if (!is.null(series) && length(chosen) == 1L) out[[1]] else out
}

# The checks of a joint fit as a data frame: one row per check of each
# part (each series, then the shared block), whether it passed, and the
# failed ones in words.
trudavex_checks.trudavex_fit_joint <- function(object, ...) {
  no_dots(...)
  names <- names(object$coefficients)
  flags <- joint_check_flags(object$checks, names)
  words <- joint_check_warnings(object$checks, names)
  checks <- setdiff(names(flags), "trusted")
  parts <- rownames(flags)
  out <- data.frame(part = rep(parts, each = length(checks)),
                    check = rep(checks, length(parts)),
                    ok = as.vector(t(as.matrix(flags[checks]))),
                    stringsAsFactors = FALSE)
  out$message <- vapply(seq_len(nrow(out)), function(k) {
    said <- words[[out$part[k]]]
    if (out$ok[k] || !out$check[k] %in% names(said)) ""
    else paste(said[names(said) == out$check[k]], collapse = "; ")
  }, "")
  converged <- data.frame(part = "joint", check = "converged",
                          ok = object$checks$converged,
                          message = if (object$checks$converged) ""
                                    else words$joint)
  rbind(converged, out)
}

str.trudavex_fit_joint <- function(object, ...) {
  cat("trudavex_fit_joint object: ")
  utils::str(unclass(object), ...)
}
