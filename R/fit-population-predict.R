# Predictions, fitted values, residuals, simulations, the plot and the
# test of the random constants of a population fit.
#
# level = 1 is a series at its conditional modes, level = 0 at the
# population's medians of the random constants (its own and the shared
# constants as fitted). Every row of the model depends on the schedule
# before it, so each series is evaluated as a whole schedule.

level_of <- function(level) {
  if (!is.numeric(level) || length(level) != 1L || !level %in% c(0, 1))
    fail("'level' must be 0 (the population) or 1 (each series)")
  as.integer(level)
}

# Series i's vector at a level.
population_vector <- function(object, i, level) {
  x <- object$coefficients[[i]]
  if (level == 0L)
    x[object$layout$random[[i]]] <- fixef(object, scale = "unbounded")[
      object$random]
  x
}

# The part (fit_part()) of series name at a level: its own schedule and
# data (its separate fit's), the population's vector of it. Predictions
# have no standard errors: the conditional modes have no covariance of
# the kind the delta method takes.
population_part <- function(object, name, level) {
  i <- match(name, names(object$coefficients))
  if (is.na(i)) return(NULL)
  fit <- object$separate$fits[[name]]
  x <- population_vector(object, i, level)
  fit_part(fit$call, fit$data, fit$series, fit$settings$rateTerm, x,
           rep(FALSE, length(x)), NULL,
           "a population fit's predictions have no standard errors")
}

# level = 1 the series at their conditional modes, 0 at the population's
# medians; on the rows of the data or newdata, in their order.
predict.trudavex_fit_population <- function(object, newdata = NULL,
                                            level = 1, series = NULL, ...) {
  no_dots(...)
  level <- level_of(level)
  predict_rows(object, newdata, series, function(part, newdata)
    predict_part(part, newdata, "none", 0.95, NULL), level)
}

fitted.trudavex_fit_population <- function(object, level = 1, series = NULL,
                                           ...) {
  no_dots(...)
  on_data_rows(object, series, function(part, ...) part_fitted(part),
               level_of(level))
}

residuals.trudavex_fit_population <- function(object, level = 1,
                                              type = c("response", "pearson"),
                                              series = NULL, ...) {
  no_dots(...)
  level <- level_of(level)
  type <- one_of(type, "type", c("response", "pearson"))
  on_data_rows(object, series, function(part, ...)
    part_residuals(part, type), level)
}

# augment(): the observations (or data, or newdata) with the fit at level
# 1 (.fitted), at level 0 (.fixed), the residual and the Pearson residual
# at level 1, in their rows' order.
augment.trudavex_fit_population <- function(x, data = NULL, newdata = NULL,
                                            series = NULL, ...) {
  no_dots(...)
  f <- function(part, data, newdata)
    augment_part(part, data, newdata, FALSE, "none", 0.95)
  out <- augment_rows(x, data, newdata, series, f, 1L)
  zero <- augment_rows(x, data, newdata, series, f, 0L)
  at <- seq_len(match(".fitted", names(out)))
  data.frame(out[at], .fixed = zero$.fitted, out[-at], check.names = FALSE)
}

# Gaussian draws along every series' schedule: "conditional" at the
# series' conditional modes, "population" with each series' random
# constants drawn anew from the population (new series on the observed
# schedules); on the data's rows. The seed is handled as simulate.lm
# handles it.
simulate.trudavex_fit_population <- function(object, nsim = 1, seed = NULL,
                                             type = c("conditional",
                                                      "population"),
                                             series = NULL, ...) {
  no_dots(...)
  nsim <- check_count(nsim, "nsim", 1L)
  type <- one_of(type, "type", c("conditional", "population"))
  series_arg(object, series)
  theta <- object$population$theta
  s <- length(object$shared)
  q <- length(object$random)
  pairs <- if (object$correlated) q * (q - 1) / 2 else 0
  L <- covariance_factor(theta[s + q + seq_len(q)],
                         theta[s + 2L * q + seq_len(pairs)])$L
  mean <- theta[s + seq_len(q)]
  simulate_rows(object, nsim, seed, series, function(part, rows, name) {
    n <- part$series$n
    random <- object$layout$random[[match(name, names(object$coefficients))]]
    draws <- vapply(seq_len(nsim), function(k) {
      x <- part$x
      if (type == "population") x[random] <- mean + drop(L %*% stats::rnorm(q))
      m <- evaluate_series(part$series, x)
      stats::rnorm(n, m[, result_column("output")], model_sd(
        rounded_variance(m[, result_column("totalVariance")])))
    }, numeric(n))
    draws <- matrix(draws, nrow = n)
    colnames(draws) <- paste0("sim_", seq_len(nsim))
    data.frame(times = part$series$times, draws, check.names = FALSE)
  })
}

# The random numbers of a simulation, as stats:::simulate.lm takes them:
# a given seed is set, and restore() puts the caller's stream back; the
# state (the seed with the generator's kind, or the stream the draws
# began from) lets them be drawn again.
simulation_seed <- function(seed) {
  if (!is.null(seed) && (!is.numeric(seed) || length(seed) != 1L ||
                         !is.finite(seed)))
    fail("'seed' must be NULL or a single number")
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE))
    stats::runif(1)
  if (is.null(seed))
    return(list(state = get(".Random.seed", envir = globalenv()),
                restore = function() NULL))
  saved <- get(".Random.seed", envir = globalenv())
  set.seed(seed)
  list(state = structure(seed, kind = as.list(RNGkind())),
       restore = function() assign(".Random.seed", saved,
                                   envir = globalenv()))
}

# For each random constant (or those named in parm), two panels:
# shrinkage, each series' own estimate (with the shared constants shared:
# the joint fit the population fit started from; else its separate fit)
# against its conditional mode, on the unbounded scale, with the line of
# no shrinkage and the population mean (own estimates at a limit of the
# model drawn open, at the edge); and the population distribution, the
# normal density of the constant's unbounded value with each series'
# conditional mode beneath it and its own estimate above it.
plot.trudavex_fit_population <- function(x, parm = NULL, ...) {
  if (is.null(parm)) parm <- x$random
  if (!is.character(parm) || !length(parm) || !all(parm %in% x$random))
    fail("'parm' must name random constants of the fit: %s",
         quoted(x$random))
  e <- population_estimates(x)
  modes <- x$modes$mode
  own <- x$start$own
  label <- if (length(x$shared)) "own estimate (shared constants joint)"
           else "separate fit"
  op <- graphics::par(mfrow = c(length(parm), 2L), mar = c(4.5, 4.5, 2.5, 1),
                      las = 1)
  on.exit(graphics::par(op))
  for (constant in parm) {
    k <- match(constant, x$random)
    term <- unbounded_names(constant)
    mode <- modes[, k]
    alone <- own[, k]
    limited <- !x$start$usable[, k]
    mean <- e$unbounded[e$constant == constant]
    sd <- exp(e$unbounded[e$constant == sprintf("sd(%s)", constant)])
    spread <- range(c(mode, mean + c(-3, 3) * sd, alone[!limited]))
    shown <- pmin(pmax(alone, spread[1]), spread[2])
    graphics::plot(shown, mode, xlim = spread, ylim = spread,
                   pch = ifelse(limited, 1, 16),
                   xlab = sprintf("%s, %s", label, term),
                   ylab = sprintf("conditional mode, %s", term),
                   main = sprintf("Shrinkage of %s", constant), ...)
    graphics::abline(0, 1, lty = 2, col = "grey50")
    graphics::abline(h = mean, col = "steelblue")
    graphics::legend("topleft", bty = "n", cex = 0.8,
                     legend = c("no shrinkage", "population mean",
                                "own estimate at a limit"),
                     lty = c(2, 1, NA), pch = c(NA, NA, 1),
                     col = c("grey50", "steelblue", "black"))
    grid <- seq(spread[1], spread[2], length.out = 200L)
    density <- if (sd > 0) stats::dnorm(grid, mean, sd) else numeric(200L)
    top <- max(density, 1)
    graphics::plot(grid, density, type = "l", lwd = 2, col = "steelblue",
                   ylim = c(-0.05, 1.45) * top, xlab = term,
                   ylab = "density",
                   main = sprintf("Population of %s%s", constant,
                                  if (sd == 0) " (SD at 0)" else ""))
    if (sd == 0) graphics::abline(v = mean, lwd = 2, col = "steelblue")
    graphics::rug(mode, side = 1, lwd = 1.5)
    graphics::points(shown, rep(1.08 * top, length(shown)),
                     pch = ifelse(limited, 1, 3), cex = 0.8, col = "grey30")
    graphics::legend("topright", bty = "n", cex = 0.8,
                     legend = c("population", "conditional modes (rug)",
                                "own estimates"),
                     lty = c(1, 1, NA), pch = c(NA, NA, 3),
                     col = c("steelblue", "black", "grey30"))
  }
  invisible(x)
}

# Likelihood-ratio test of the random constants: the population fit
# against the joint fit in which they are shared (SDs and correlations
# all 0), in either order (anova.trudavex_fit_joint() comes here too).
# The statistic's reference on the boundary is a mixture of chi-squares:
# with q independent random constants, chi-square with k degrees of
# freedom with weight choose(q, k) / 2^q, k = 0 .. q; with correlations
# the p-value is that of the chi-square with every covariance parameter
# (conservative). test = "bootstrap" adds the parametric bootstrap's
# p-value (R/fit-bootstrap.R): nsim data sets simulated from the joint
# fit, both fits made again on each on the engine of cl.
anova.trudavex_fit_population <- function(object, ...,
                                          test = c("LR", "bootstrap"),
                                          nsim = 99L, cl = NULL) {
  others <- list(...)
  labels <- vapply(as.list(substitute(list(object, ...)))[-1L],
                   function(e) paste(deparse(e, width.cutoff = 500L),
                                     collapse = " "), "")
  if (length(others) != 1L || !inherits(others[[1]], "trudavex_fit_joint"))
    fail(paste0("anova() of a population fit takes the joint fit in which ",
                "its random constants are shared: anova(population, joint)"))
  population_anova(object, others[[1]], labels, cl, test, nsim)
}

# The test, with labels the fits' names as given (the population fit's
# first).
population_anova <- function(object, joint, labels, cl, test, nsim) {
  test <- one_of(test, "test", c("LR", "bootstrap"))
  nsim <- check_count(nsim, "nsim", 1L)
  # cl is checked even when the test does not use it: a wrong one is a
  # mistake to hear of.
  engine <- object_engine(object, cl)
  wanted <- sort(c(object$shared, object$random))
  if (!identical(sort(joint$shared), wanted))
    fail(paste0("'%s' must share exactly the constants that '%s' shares or ",
                "takes as random (%s), not %s"), labels[2], labels[1],
         quoted(wanted), quoted(joint$shared))
  names <- names(object$coefficients)
  if (length(joint$leftOut))
    fail(paste0("'%s' left series '%s' out, which '%s' has: the test needs ",
                "the same series in both"), labels[2],
         names(joint$leftOut)[1], labels[1])
  check_nested_series(joint$separate$fits[names(joint$coefficients)],
                      object$separate$fits, labels[2:1])
  loglik <- c(joint$loglik, object$loglik)
  df <- c(joint_df(joint), object$df)
  statistic <- 2 * diff(loglik)
  if (statistic < 0)
    warn(paste0("the population fit '%s' has a lower log-likelihood than ",
                "the joint fit '%s', which it contains (at SD 0): one of ",
                "them is not at its maximum; no p-value"), labels[1],
         labels[2])
  q <- length(object$random)
  covariance <- df[2] - df[1]
  p <- if (statistic < 0) NA_real_ else if (!object$correlated)
    sum(stats::dbinom(0:q, q, 0.5) *
          c(as.numeric(statistic <= 0),
            stats::pchisq(statistic, seq_len(q), lower.tail = FALSE)))
  else stats::pchisq(statistic, covariance, lower.tail = FALSE)
  reference <- if (!object$correlated)
    sprintf(paste0("p-value from the mixture of chi-squares with 0 to %d ",
                   "degrees of freedom, weights choose(%d, k) / 2^%d, as the ",
                   "SDs are tested at their boundary 0"), q, q, q)
  else sprintf(paste0("p-value from the chi-square with %d degrees of ",
                      "freedom: conservative, as the SDs are tested at ",
                      "their boundary 0"), covariance)
  table <- lr_table(
    loglik, df, sum(object$nobs), c(NA, statistic), c(NA, covariance),
    c(NA, p), rev(labels),
    c("Likelihood-ratio test of the random constants\n",
      sprintf(paste0("%s: %s shared by %d series\n%s: %s random between ",
                     "series (Laplace)"), labels[2],
              paste(wanted, collapse = ", "), length(names), labels[1],
              paste(object$random, collapse = ", ")),
      paste0(reference, "\n")))
  if (test == "bootstrap") {
    alternative <- bootstrap_population(
      object, bootstrap_arguments(object$separate))
    table <- bootstrap_anova(table, bootstrap_test(
      joint, alternative, max(statistic, 0), nsim, engine), labels[2])
  }
  table
}
