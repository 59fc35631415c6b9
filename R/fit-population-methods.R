# Methods of a population fit (trudavex_fit_population, R/fit-population.R):
# its estimates and their covariance, intervals, likelihood, printing and
# the tidiers. They read the parameter table ($parameters) and the verdict
# table ($verdicts).
#
# Population parameters are named as vcov() names them: a shared constant
# and the mean of a random constant by the constant ("timeOffset",
# "productionScale"), an SD "sd(productionScale)", a correlation
# "cor(productionScale,secondRate)". On the unbounded scale a mean is the
# constant's unbounded value, an SD its log, a correlation its atanh (for
# three or more random constants, the atanh of a partial correlation:
# see ?trudavex_fit_population).

population_rows <- function(object)
  object$parameters[object$parameters$part == "population", ]

# Natural-scale estimates, standard errors and Wald intervals of the
# population parameters (an SD at 0: [0, upper], from its profile), one
# row per parameter, and the unbounded estimates and errors.
population_estimates <- function(object, level = 0.95) {
  rows <- population_rows(object)
  theta <- rows$estimate
  se <- rows$std.error
  role <- object$population$roles
  constant <- ifelse(role %in% c("shared", "mean"), rows$constant, "")
  z <- stats::qnorm((1 + level) / 2)
  estimate <- error <- low <- high <- rep(NA_real_, nrow(rows))
  constants <- which(role %in% c("shared", "mean"))
  if (length(constants)) {
    k <- constants
    estimate[k] <- to_natural(theta[k], constant[k])
    error[k] <- abs(natural_slope(theta[k], constant[k])) * se[k]
    bounds <- natural_bounds(cbind(theta[k] - z * se[k], theta[k] + z * se[k]),
                             constant[k])
    low[k] <- bounds[, 1]
    high[k] <- bounds[, 2]
  }
  sds <- which(role == "sd")
  estimate[sds] <- exp(theta[sds])
  error[sds] <- estimate[sds] * se[sds]
  low[sds] <- exp(theta[sds] - z * se[sds])
  high[sds] <- exp(theta[sds] + z * se[sds])
  zero <- sds[theta[sds] == -Inf]
  low[zero] <- 0
  high[zero] <- object$upper[rows$constant[zero]]
  # An SD above 0 whose objective at 0 (the others held) is within the
  # cutoff: the data do not exclude 0, and the Wald interval on its log
  # could not reach it.
  gain <- object$zeroGain[rows$constant[sds]]
  low[sds[is.finite(gain) & 2 * gain <= stats::qchisq(level, 1)]] <- 0
  cors <- which(role == "cor")
  if (length(cors)) {
    s <- length(object$shared)
    q <- length(object$random)
    factor <- covariance_factor(theta[s + q + seq_len(q)], theta[cors])
    correlations <- covariance_correlations(factor)
    estimate[cors] <- correlations$value
    free <- object$population$free
    if (!is.null(object$vcov) && any(free[cors])) {
      at <- match(rows$constant[cors][free[cors]], colnames(object$vcov))
      J <- correlations$jacobian[free[cors], free[cors], drop = FALSE]
      v <- J %*% object$vcov[at, at, drop = FALSE] %*% t(J)
      k <- cors[free[cors]]
      error[k] <- sqrt(diag(v))
      # Wald on atanh of the correlation, as Fisher's z.
      spread <- z * error[k] / (1 - estimate[k]^2)
      low[k] <- tanh(atanh(estimate[k]) - spread)
      high[k] <- tanh(atanh(estimate[k]) + spread)
    }
    estimate[cors][!free[cors] & is.finite(theta[cors])] <- NA_real_
  }
  limited <- rows$role == "limit" & role != "sd"
  low[limited] <- high[limited] <- error[limited] <- NA_real_
  uninformed <- uninformed_rows(rows)
  low[uninformed] <- high[uninformed] <- NA_real_
  data.frame(constant = rows$constant, term = rows$term, role = rows$role,
             kind = role, estimate = estimate, std.error = error,
             lower = low, upper = high, unbounded = theta,
             unboundedError = se)
}

coef.trudavex_fit_population <- function(object,
                                         scale = c("natural", "unbounded"),
                                         ...) {
  no_dots(...)
  scale <- scale_arg(scale)
  fits <- object$separate$fits
  values <- lapply(seq_along(fits), function(i) {
    local <- natural_names_of(names(fits[[i]]$coefficients))
    x <- unname(object$coefficients[[i]])
    if (scale == "unbounded") stats::setNames(x, unbounded_names(local))
    else to_natural(x, local)
  })
  by_series(object$separate, stats::setNames(values, names(fits)))
}

# Shared constants and the population medians of the random constants
# (natural scale), or the means on the unbounded scale.
fixef.trudavex_fit_population <- function(object,
                                          scale = c("natural", "unbounded"),
                                          ...) {
  no_dots(...)
  scale <- scale_arg(scale)
  rows <- population_rows(object)
  k <- which(object$population$roles %in% c("shared", "mean"))
  if (scale == "unbounded")
    return(stats::setNames(rows$estimate[k], rows$constant[k]))
  to_natural(rows$estimate[k], rows$constant[k])
}

# The conditional modes as deviations from the population mean, on the
# unbounded scale, one row per series; with se = TRUE their standard
# errors (conditional on the population parameters, or with their
# uncertainty added when uncertainty = TRUE).
ranef.trudavex_fit_population <- function(object, se = FALSE,
                                          uncertainty = FALSE, ...) {
  no_dots(...)
  check_flag(se, "se")
  check_flag(uncertainty, "uncertainty")
  modes <- object$modes$mode
  mean <- fixef(object, scale = "unbounded")[object$random]
  out <- data.frame(object$series,
                    sweep(modes, 2L, mean, check.margin = FALSE),
                    check.names = FALSE)
  if (se) {
    covariances <- if (uncertainty) object$modes$unconditional
                   else object$modes$conditional
    errors <- t(vapply(covariances, function(v)
      if (is.null(v)) rep(NA_real_, ncol(modes)) else sqrt(diag(v)),
      numeric(ncol(modes))))
    if (ncol(modes) == 1L) errors <- matrix(errors, ncol = 1L)
    colnames(errors) <- sprintf("se(%s)", object$random)
    out <- cbind(out, errors)
  }
  rownames(out) <- rownames(object$series)
  out
}

# One row per random constant: its SD and variance on its unbounded
# scale, whether the SD is at 0, and (correlated) the correlations.
VarCorr.trudavex_fit_population <- function(x, sigma = 1, ...) {
  no_dots(...)
  e <- population_estimates(x)
  sds <- which(x$population$roles == "sd")
  out <- data.frame(sd = e$estimate[sds], variance = e$estimate[sds]^2,
                    atZero = e$unbounded[sds] == -Inf,
                    row.names = x$random)
  if (x$correlated) {
    s <- length(x$shared)
    q <- length(x$random)
    theta <- x$population$theta
    factor <- covariance_factor(theta[s + q + seq_len(q)],
                                theta[s + 2L * q + seq_len(q * (q - 1) / 2)])
    R <- factor$correlation
    R[out$atZero, ] <- NA_real_
    R[, out$atZero] <- NA_real_
    diag(R) <- 1
    dimnames(R) <- list(x$random, x$random)
    out <- cbind(out, as.data.frame(R, optional = TRUE))
  }
  out
}

# The covariance of the population parameters, unbounded scale, with a
# row and column of NA for each one not estimated (an SD at 0, a
# correlation of its constant, a constant at a limit of the model).
vcov.trudavex_fit_population <- function(object, ...) {
  no_dots(...)
  rows <- population_rows(object)
  names <- rows$constant
  v <- matrix(NA_real_, length(names), length(names),
              dimnames = list(names, names))
  if (is.null(object$vcov)) {
    warn("no covariance: %s", covariance_reason(object$verdicts))
    return(v)
  }
  at <- colnames(object$vcov)
  v[at, at] <- object$vcov
  limited <- rows$role == "limit"
  v[limited, ] <- NA_real_
  v[, limited] <- NA_real_
  v
}

confint.trudavex_fit_population <- function(object, parm, level = 0.95,
                                            method = c("wald", "profile"),
                                            cl = NULL, ...) {
  no_dots(...)
  method <- one_of(method, "method", c("wald", "profile"))
  level <- level_arg(level)
  if (method == "profile") {
    which <- population_which(object, if (missing(parm)) NULL else parm,
                              "parm")
    prof <- population_profile(object, which, level, 30L,
                               object_engine(object, cl))
    return(profile_confint(prof, which, level, "natural"))
  }
  e <- population_estimates(object, level)
  k <- if (missing(parm) || is.null(parm)) seq_len(nrow(e)) else {
    if (!is.character(parm) || anyNA(parm) || !length(parm) ||
        !all(parm %in% e$constant))
      fail("'parm' must name population parameters: %s", quoted(e$constant))
    match(parm, e$constant)
  }
  warn_uninformed(population_rows(object)[k, , drop = FALSE])
  if (any(object$upper[e$constant[k]] == Inf, na.rm = TRUE))
    warn("the profile of %s does not reach its cutoff: its upper end is Inf",
         quoted(names(object$upper)[object$upper == Inf]))
  percent <- paste(format(100 * c(1 - level, 1 + level) / 2, trim = TRUE,
                          scientific = FALSE, digits = 3), "%")
  matrix(c(e$lower[k], e$upper[k]), ncol = 2L,
         dimnames = list(e$constant[k], percent))
}

logLik.trudavex_fit_population <- function(object, ...)
  structure(object$loglik, df = object$df, nobs = sum(object$nobs),
            class = "logLik")

nobs.trudavex_fit_population <- function(object, ...) sum(object$nobs)

# An estimate as it prints: a constant at a limit of the model as where
# it went, an SD at 0 as "0 (boundary)" and a correlation at -1 or 1 as
# "1 (boundary)" (the fit sets both there exactly), a correlation of
# a constant whose SD is 0 as not estimated.
population_shown <- function(e, digits) {
  shown <- formatC(e$estimate, digits = digits, format = "g")
  limited <- e$role == "limit"
  constant <- limited & e$kind %in% c("shared", "mean")
  up <- e$unbounded > 0
  fraction <- is_fraction_name(e$constant)
  shown[constant] <- ifelse(up[constant],
                            ifelse(fraction[constant], "-> 0", "-> Inf"),
                            ifelse(fraction[constant], "-> 1", "-> 0"))
  correlation <- limited & e$kind == "cor"
  shown[correlation] <- ifelse(up[correlation], "1 (boundary)",
                               "-1 (boundary)")
  shown[limited & e$kind == "sd"] <- "0 (boundary)"
  shown[e$role == "fixed"] <- "(SD at 0)"
  shown
}

population_table_lines <- function(e, digits, level) {
  percent <- format(100 * level, trim = TRUE, digits = 3)
  number <- function(v) ifelse(is.na(v), "NA",
                               formatC(v, digits = digits, format = "g"))
  label <- ifelse(e$kind == "mean", sprintf("%s (median)", e$constant),
                  e$constant)
  shown <- data.frame(population_shown(e, digits), number(e$std.error),
                      number(e$lower), number(e$upper),
                      row.names = label)
  names(shown) <- c("Estimate", "Std. Error", sprintf("lower %s%%", percent),
                    sprintf("upper %s%%", percent))
  shown
}

summary.trudavex_fit_population <- function(object, level = 0.95, ...) {
  no_dots(...)
  level <- level_arg(level)
  e <- population_estimates(object, level)
  p <- object$parameters[object$parameters$part != "population", ]
  modes <- p[p$role == "random", ]
  structure(list(call = object$call, by = object$by, engine = object$engine,
                 random = object$random, shared = object$shared,
                 correlated = object$correlated, estimates = e,
                 level = level, loglik = object$loglik, df = object$df,
                 nobs = sum(object$nobs), series = length(object$nobs),
                 modes = modes, own = p[p$role %in% c("free", "limit"), ],
                 verdicts = object$verdicts, optimizer = object$optimizer,
                 notes = object$notes),
            class = "summary.trudavex_fit_population")
}

print_population_heading <- function(x) {
  cat(sprintf("Population fit of %d series by %s (Laplace approximation), %s\n",
              x$series, paste(x$by, collapse = ", "), x$engine))
  cat(sprintf("Random between series: %s (%s)\n",
              paste(x$random, collapse = ", "),
              if (x$correlated) "correlated" else "independent"))
  if (length(x$shared))
    cat(sprintf("Shared: %s\n", paste(x$shared, collapse = ", ")))
  cat(sprintf(paste0("Log-likelihood %s (Laplace marginal; df = %d, ",
                     "%d observed values)\n"),
              format(x$loglik, nsmall = 2L, digits = 10L), x$df, x$nobs))
}

print.summary.trudavex_fit_population <- function(x, digits = 4L, ...) {
  print_population_heading(x)
  cat(sprintf(paste0("Outer problem: nlminb %s after %d iterations, ",
                     "%d Newton step%s; %d rounds over the series\n"),
              x$optimizer$message, as.integer(x$optimizer$iterations),
              x$optimizer$polish$steps,
              if (x$optimizer$polish$steps == 1L) "" else "s",
              x$optimizer$rounds))
  cat(paste0("\nPopulation parameters (natural scale; a random constant's ",
             "median,\nand its SD and correlations on its unbounded scale):\n"))
  print(population_table_lines(x$estimates, digits, x$level), right = TRUE)
  m <- x$modes
  if (nrow(m)) {
    cat(paste0("\nConditional modes (standard errors given the population ",
               "parameters), natural scale:\n"))
    constants <- x$random
    parts <- unique(m$part)
    shown <- data.frame(row.names = parts)
    for (constant in constants) {
      r <- m[m$constant == constant, ]
      value <- to_natural(r$estimate, r$constant)
      error <- abs(natural_slope(r$estimate, r$constant)) * r$std.error
      shown[[constant]] <- paste0(formatC(value, digits = 3L, format = "g"),
                                  " (", formatC(error, digits = 2L,
                                                format = "g"), ")")
    }
    print(utils::head(shown, 20L), right = TRUE)
    if (nrow(shown) > 20L)
      cat(sprintf("... and %d more series: see ranef() and coef()\n",
                  nrow(shown) - 20L))
  }
  cat(paste0(verdict_parts_lines(x$verdicts, passed = TRUE), "\n"),
      sep = "")
  if (length(x$notes)) cat(sprintf("Note: %s\n", x$notes))
  invisible(x)
}

print.trudavex_fit_population <- function(x, ...) {
  s <- summary(x)
  print_population_heading(s)
  cat("\nPopulation parameters (natural scale):\n")
  shown <- population_table_lines(s$estimates, 4L, 0.95)
  print(shown[, 1:2], right = TRUE)
  cat(paste0(verdict_parts_lines(s$verdicts, 10L, passed = TRUE), "\n"),
      sep = "")
  invisible(x)
}

str.trudavex_fit_population <- function(object, ...) {
  cat("trudavex_fit_population object: ")
  utils::str(unclass(object), ...)
}

# tidy(): the shared constants ("shared") and medians ("fixed"), the SDs
# and correlations ("ran_pars"), and on request each series' conditional
# modes as deviations from the mean ("ran_vals", with the series'
# grouping values; NA in the other rows), in the columns every kind of
# fit's tidy() has (tidy_rows()). effects = "fixed" gives the shared
# constants and the medians.
tidy.trudavex_fit_population <- function(x,
                                         effects = c("fixed", "ran_pars"),
                                         conf.int = FALSE, conf.level = 0.95,
                                         ...) {
  no_dots(...)
  check_flag(conf.int, "conf.int")
  conf.level <- level_arg(conf.level, "conf.level")
  known <- c("fixed", "ran_pars", "ran_vals")
  if (!is.character(effects) || !length(effects) ||
      !all(effects %in% known))
    fail("'effects' must be some of %s", quoted(known))
  e <- population_estimates(x, conf.level)
  roles <- x$population$roles
  blocks <- list()
  add <- function(effect, at, term, estimate, std.error, low, high) {
    if (!length(term)) return()
    rows <- data.frame(term = term, estimate = estimate,
                       std.error = std.error, stringsAsFactors = FALSE)
    if (conf.int) {
      rows$conf.low <- low
      rows$conf.high <- high
    }
    blocks[[length(blocks) + 1L]] <<- data.frame(
      x$series[at, , drop = FALSE], tidy_rows(effect, rows),
      check.names = FALSE)
  }
  pick <- function(effect, k)
    add(effect, rep(NA_integer_, length(k)), e$constant[k], e$estimate[k],
        e$std.error[k], e$lower[k], e$upper[k])
  if ("fixed" %in% effects) {
    k <- which(roles %in% c("shared", "mean"))
    pick(ifelse(roles[k] == "shared", "shared", "fixed"), k)
  }
  if ("ran_pars" %in% effects) pick("ran_pars", which(roles %in% c("sd", "cor")))
  if ("ran_vals" %in% effects) {
    r <- ranef(x, se = TRUE)
    z <- stats::qnorm((1 + conf.level) / 2)
    at <- match(rownames(r), rownames(x$series))
    for (constant in x$random) {
      estimate <- r[[constant]]
      se <- r[[sprintf("se(%s)", constant)]]
      add("ran_vals", at, rep(constant, nrow(r)), estimate, se,
          estimate - z * se, estimate + z * se)
    }
  }
  out <- do.call(rbind, blocks)
  rownames(out) <- NULL
  out
}

glance.trudavex_fit_population <- function(x, ...) {
  no_dots(...)
  glance_row(x$loglik, sum(x$nobs), x$df, x$verdicts, length(x$nobs),
             x$shared, x$random)
}
