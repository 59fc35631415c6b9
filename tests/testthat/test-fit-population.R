# Population fits: the outer objective's exact gradient (own constants
# profiled) against Richardson differences, the fit at the maximum of
# its Laplace objective, an SD at its boundary, the same fit on every
# engine, the methods, the test against the joint fit, and the argument
# errors.

# Long (workers, whole fits of many series, the vignette): run by
# tools/run-tests.R, not under R CMD check --as-cran.
skip_on_cran()

# Series of n observations (the example's times, no tables) with four
# constants shared and productionScale and secondRate varying between
# series, log-normally with SDs sd.
pop_data <- function(series = 6L, n = 50L, seed = 2L, sd = c(0.2, 0.15)) {
  old <- if (exists(".Random.seed", globalenv())) .Random.seed
  on.exit(if (!is.null(old)) assign(".Random.seed", old, envir = globalenv()))
  set.seed(seed)
  k <- attr(trudavex_example, "constants")
  times <- trudavex_example$time[round(seq(1, 400, length.out = n))]
  do.call(rbind, lapply(seq_len(series), function(i) {
    p <- trudavex_params(timeOffset = k$timeOffset, firstRate = k$firstRate,
                         secondRate = k$secondRate * exp(stats::rnorm(1, 0, sd[2])),
                         defaultRetention = k$defaultRetention,
                         productionScale = k$productionScale *
                           exp(stats::rnorm(1, 0, sd[1])),
                         dispersion = k$dispersion)
    m <- trudavex(p, times)
    data.frame(unit = sprintf("s%02d", i), time = times,
               observed = m[, "output"] +
                 stats::rnorm(n, sd = sqrt(m[, "totalVariance"])))
  }))
}

# The example's schedule (every 4th row, with its two tables), the
# multiplier entry varying a little between series: fitted with it as an
# own constant of each series.
table_data <- function(series = 4L, seed = 6L) {
  old <- if (exists(".Random.seed", globalenv())) .Random.seed
  on.exit(if (!is.null(old)) assign(".Random.seed", old, envir = globalenv()))
  set.seed(seed)
  k <- attr(trudavex_example, "constants")
  schedule <- trudavex_example[seq(1, 400, by = 4),
                               c("time", "multiplier", "retention")]
  do.call(rbind, lapply(seq_len(series), function(i) {
    kk <- k
    kk$secondRate <- k$secondRate * exp(stats::rnorm(1, 0, 0.15))
    kk$productionScale <- k$productionScale * exp(stats::rnorm(1, 0, 0.3))
    kk$multiplierTable <- k$multiplierTable * exp(stats::rnorm(1, 0, 0.1))
    m <- trudavex(do.call(trudavex_params, kk), schedule$time,
                  schedule$multiplier, schedule$retention)
    data.frame(animal = sprintf("a%d", i), schedule,
               observed = m[, "output"] +
                 stats::rnorm(nrow(m), sd = sqrt(m[, "totalVariance"])))
  }))
}

pop_shared <- c("timeOffset", "firstRate", "defaultRetention", "dispersion")
pop_random <- c("productionScale", "secondRate")
pd <- pop_data()
pop <- trudavex_fit_many(pd, unit, observed, time, shared = pop_shared,
                         random = pop_random)

# The outer objective of a population fit over its population
# parameters, as the fit builds it, from the separate fits of the series
# and the fit's start; its warm starts are those of the last evaluation.
outer_objective <- function(separate, random, shared, correlated) {
  engine <- TrudavexT:::fit_engine(NULL)
  start <- suppressWarnings(TrudavexT:::population_start(
    separate, random, shared, correlated, engine,
    TrudavexT:::fit_control(list())))
  handle <- TrudavexT:::joint_rounds(engine, lapply(separate$fits,
                                                       function(f) f$series))
  context <- new.env()
  context$theta <- start$theta
  context$free <- rep(TRUE, length(start$theta))
  context$state <- start$state
  context$rounds <- 0L
  context$evaluations <- 0
  list(fns = TrudavexT:::population_functions(handle, start$layout, context),
       theta = start$theta, layout = start$layout, context = context,
       handle = handle)
}

test_that("the outer objective's gradient agrees with Richardson differences, own constants profiled", {
  td <- table_data()
  tables <- suppressWarnings(trudavex_fit_many(td, animal, observed, time,
                                               multiplier, retention))
  alone <- suppressWarnings(trudavex_fit_many(pd, unit, observed, time))
  cases <- list(
    list(label = "independent", separate = alone, correlated = FALSE,
         shared = pop_shared),
    list(label = "correlated", separate = alone, correlated = TRUE,
         shared = pop_shared),
    list(label = "own multiplierTable1", separate = tables,
         correlated = FALSE, shared = c(pop_shared, "retentionTable1")))
  for (case in cases) {
    o <- outer_objective(case$separate, pop_random, case$shared,
                         case$correlated)
    # Away from the start, where the gradient is not small.
    theta <- o$theta + 0.05 * cos(seq_along(o$theta))
    # With own constants, the profiled objective's total derivative is the
    # partial one at the profiled maximum (the envelope theorem).
    expect_gradient(o$fns$gradient(theta), o$fns$value, theta,
                    tolerance = 1e-6, label = case$label)
  }
})

test_that("a population fit reaches the maximum of its Laplace objective", {
  expect_s3_class(pop, "trudavex_fit_population")
  v <- trudavex_checks(pop)
  expect_identical(names(v), c("part", "check", "ok", "value", "message"))
  expect_true(all(v$ok))
  expect_lt(v$value[v$part == "population" & v$check == "smallGradient"],
            1e-8)
  # The log-likelihood is the sum of the series' Laplace contributions at
  # the estimates, each worked out again from scratch.
  rows <- pop$parameters[pop$parameters$part == "population", ]
  theta <- stats::setNames(rows$estimate, rows$constant)
  L <- diag(exp(theta[c("sd(productionScale)", "sd(secondRate)")]))
  contributions <- vapply(seq_along(pop$coefficients), function(i) {
    TrudavexT:::laplace_series(pop$separate$fits[[i]]$series,
                               pop$coefficients[[i]], c(3L, 5L),
                               theta[c("secondRate", "productionScale")],
                               L[2:1, 2:1])$value
  }, 1)
  expect_equal(pop$loglik, -sum(contributions), tolerance = 1e-10)
  # The covariance is the inverse of the objective's Hessian, here by
  # Richardson differences of its value.
  o <- outer_objective(pop$separate, pop_random, pop_shared, FALSE)
  hessian <- vapply(seq_along(theta), function(j) {
    central <- function(h) (o$fns$gradient(replace(theta, j, theta[[j]] + h)) -
                              o$fns$gradient(replace(theta, j, theta[[j]] - h))) /
      (2 * h)
    (4 * central(5e-4) - central(1e-3)) / 3
  }, numeric(length(theta)))
  expect_equal(unname(vcov(pop)), unname(solve((hessian + t(hessian)) / 2)),
               tolerance = 1e-3)
  # No better point next to the optimum.
  for (k in seq_along(theta)) for (side in c(-1, 1))
    expect_gt(o$fns$value(replace(theta, k, theta[[k]] + side * 1e-3)),
              -pop$loglik)
})

test_that("with many series the start's shared constants come from a joint fit of some, the others' constants refitted with them", {
  engine <- TrudavexT:::fit_engine(NULL)
  control <- TrudavexT:::fit_control(list())
  start <- suppressWarnings(TrudavexT:::sampled_joint(
    pop$separate, pop_shared, engine, control, NULL, size = 3L))
  sample <- c(1L, 4L, 6L)
  some <- suppressWarnings(trudavex_fit_many(
    pd[pd$unit %in% sprintf("s%02d", sample), ], unit, observed, time,
    shared = pop_shared))
  expect_equal(unname(start$x[sample]), unname(some$coefficients))
  sh <- c(1L, 2L, 4L, 6L)
  for (i in setdiff(1:6, sample)) {
    x <- start$x[[i]]
    expect_identical(unname(x[sh]), unname(some$coefficients[[1]][sh]))
    g <- attr(TrudavexT:::series_loglik_gradient(
      pop$separate$fits[[i]]$series, x), "gradient")
    expect_lt(max(abs(g[-sh])), 1e-3)
  }
  expect_identical(lengths(start$held), rep(0L, 6L))
})

test_that("only own constants are held at a limit, never a shared or a random one", {
  held <- list(c(1L, 3L), 5L, integer(0), c(2L, 6L), 3L, 6L)
  layout <- TrudavexT:::population_layout(pop$separate, pop_random,
                                          pop_shared[-4], FALSE, held)
  # Positions: timeOffset 1, firstRate 2, secondRate 3, defaultRetention 4,
  # productionScale 5, dispersion 6 (own here).
  expect_identical(layout$held, list(integer(0), integer(0), integer(0),
                                     6L, integer(0), 6L))
  expect_identical(lapply(layout$own, unname),
                   list(6L, 6L, 6L, integer(0), 6L, integer(0)))
})

test_that("with many series nlminb steps on the gradients' outer products to the same optimum in fewer rounds", {
  many <- suppressWarnings(trudavex_fit_many(pop_data(32L, 30L, seed = 3L),
                                             unit, observed, time))
  control <- TrudavexT:::fit_control(list())
  runs <- lapply(c(TRUE, FALSE), function(products) {
    o <- outer_objective(many, pop_random, pop_shared, FALSE)
    if (!products) o$fns$stepHessian <- NULL
    else expect_false(is.null(o$fns$stepHessian))
    best <- TrudavexT:::minimise(o$fns, o$theta, control)
    list(best = best, rounds = o$context$rounds)
  })
  with <- runs[[1]]$best
  without <- runs[[2]]$best
  expect_lt(with$polish$decrement, 1e-8)
  expect_lt(without$polish$decrement, 1e-8)
  expect_equal(with$objective, without$objective, tolerance = 1e-10)
  expect_equal(with$par, without$par, tolerance = 1e-5)
  expect_lt(with$evaluations[["nlminb"]], without$evaluations[["nlminb"]])
})

test_that("an SD the data do not separate from 0 is at its boundary, with the interval [0, upper]", {
  zd <- pop_data(6L, 40L, seed = 1L, sd = c(0.25, 0))
  expect_no_warning(zero <- trudavex_fit_many(
    zd, unit, observed, time, shared = pop_shared, random = pop_random))
  row <- zero$parameters[zero$parameters$constant == "sd(secondRate)", ]
  expect_identical(row$role, "limit")
  expect_identical(row$estimate, -Inf)
  expect_true(is.na(row$std.error))
  ci <- confint(zero)["sd(secondRate)", ]
  expect_identical(ci[[1]], 0)
  expect_true(ci[[2]] > 0.01 && ci[[2]] < 1)
  expect_true(VarCorr(zero)["secondRate", "atZero"])
  expect_identical(VarCorr(zero)["secondRate", "sd"], 0)
  expect_true(all(is.na(vcov(zero)["sd(secondRate)", ])))
  v <- trudavex_checks(zero)
  sd0 <- v[v$check == "sdPositive", ]
  expect_false(sd0$ok)
  expect_match(sd0$message, "no variation of secondRate between series")
  expect_true(all(v$ok[v$check != "sdPositive"]))
  expect_output(print(zero), "sd\\(secondRate\\) +0 \\(boundary\\)")
  # Its profile walks up from 0 as every fit's profiles walk: one-sided
  # below, with the same upper end as the fit's.
  profiled <- confint(zero, "sd(secondRate)", method = "profile")
  expect_equal(profiled[1, ], ci, tolerance = 1e-3)
  expect_identical(attr(profiled, "limits"), paste(
    "sd(secondRate) -> 0: the data show no variation of secondRate",
    "between series"))
  # The upper end is where the profile of the SD reaches the 95 % cutoff:
  # the best objective with the SD held there is 1.92 above the optimum.
  o <- outer_objective(zero$separate, pop_random, pop_shared, FALSE)
  j <- match("sd(secondRate)", zero$population$names)
  refit <- TrudavexT:::population_refit(o$handle, o$layout, o$context, j,
                                        log(ci[[2]]), zero$population$theta,
                                        TrudavexT:::fit_control(list()))
  expect_equal(refit$nll + zero$loglik, stats::qchisq(0.95, 1) / 2,
               tolerance = 0.02)
  # With both SDs at 0 the objective is the likelihood of the joint fit
  # that shares every constant, at the same values.
  joint <- suppressWarnings(trudavex_fit_many(
    zd, unit, observed, time, shared = c(pop_shared, pop_random)))
  x <- joint$coefficients[[1]]
  theta <- zero$population$theta
  theta[1:6] <- x[c(1, 2, 4, 6, 5, 3)]
  theta[7:8] <- -Inf
  expect_equal(TrudavexT:::population_probe(o$handle, o$layout, theta,
                                            o$context),
               -joint$loglik, tolerance = 1e-12)
  expect_gte(zero$loglik, joint$loglik)
  # An SD just above 0 that the data do not separate from it: its interval
  # reaches 0, which the Wald interval on its log cannot.
  near <- trudavex_fit_many(pop_data(8L, 60L, seed = 5L, sd = c(0.25, 0)),
                            unit, observed, time, shared = pop_shared,
                            random = pop_random)
  expect_gt(near$population$theta[["sd(secondRate)"]], -Inf)
  expect_lt(2 * near$zeroGain[["sd(secondRate)"]], stats::qchisq(0.95, 1))
  expect_identical(confint(near)["sd(secondRate)", 1], 0)
  expect_gt(confint(near)["sd(productionScale)", 1], 0)
  expect_gt(confint(near, level = 0.2)["sd(secondRate)", 1], 0)
})

test_that("the fit is the same in turn and on forked workers", {
  skip_on_os("windows")
  forked <- trudavex_fit_many(pd, unit, observed, time, shared = pop_shared,
                              random = pop_random, cl = 2)
  expect_identical(forked$loglik, pop$loglik)
  expect_identical(forked$parameters, pop$parameters)
  expect_identical(forked$engine, "by 2 forked workers")
  # The rounds take the series in chunks: each series' result its own, in
  # the order of the series, and an error named by its series. With a
  # timeout each series is its own item, so that the timeout is its own.
  series <- rep(lapply(pop$separate$fits, function(f) f$series), 3L)
  names(series) <- sprintf("u%02d", seq_along(series))
  job <- function(series, payload) {
    if (payload < 0L) stop("no mode")
    c(payload, series$n)
  }
  for (cl in list(NULL, 2L)) {
    handle <- TrudavexT:::joint_rounds(TrudavexT:::fit_engine(cl), series)
    expect_true(length(handle$chunks) < length(series))
    expect_identical(TrudavexT:::joint_round(handle, job, as.list(1:18)),
                     lapply(1:18, function(i) c(i, 50L)))
    expect_error(TrudavexT:::joint_round(handle, job,
                                         as.list(replace(1:18, 13L, -1L)),
                                         what = "population fit"),
                 "population fit failed in series 'u13': no mode")
    TrudavexT:::joint_close(handle)
  }
  handle <- TrudavexT:::joint_rounds(TrudavexT:::fit_engine(2L, 60), series)
  expect_length(handle$chunks, length(series))
  expect_identical(TrudavexT:::joint_round(handle, job, as.list(1:18)),
                   lapply(1:18, function(i) c(i, 50L)))
  TrudavexT:::joint_close(handle)
})

test_that("own constants have their standard errors, and the modes theirs with the population's uncertainty", {
  td <- table_data()
  fit <- trudavex_fit_many(td, animal, observed, time, multiplier, retention,
                           shared = c(pop_shared, "retentionTable1"),
                           random = pop_random)
  expect_true(all(fit$verdicts$ok))
  own <- fit$parameters[fit$parameters$constant == "multiplierTable1", ]
  expect_identical(own$part, sprintf("a%d", 1:4))
  expect_true(all(own$role == "free"))
  expect_true(all(is.finite(own$std.error) & own$std.error > 0))
  # Each own constant is at the maximum of its series' contribution, the
  # population parameters held.
  theta <- fit$population$theta
  for (i in 1:2) {
    x <- fit$coefficients[[i]]
    f <- function(v) TrudavexT:::laplace_series(
      fit$separate$fits[[i]]$series, replace(x, 8L, v), c(5L, 3L),
      theta[c("productionScale", "secondRate")],
      diag(exp(theta[c("sd(productionScale)", "sd(secondRate)")])),
      mode = x[c(5L, 3L)])$value
    expect_lt(abs(richardson_gradient(f, x[[8L]])), 1e-6)
  }
  # The modes are less certain once the population parameters' and own
  # constants' uncertainty is added.
  conditional <- ranef(fit, se = TRUE)
  unconditional <- ranef(fit, se = TRUE, uncertainty = TRUE)
  se <- sprintf("se(%s)", pop_random)
  expect_true(all(as.matrix(unconditional[se]) >
                    as.matrix(conditional[se])))
})

test_that("a correlation the data put at -1 is at its boundary", {
  # Six series whose modes have a sample correlation of -0.77: the
  # likelihood rises all the way to -1 (a profile over z = atanh(cor)
  # gains 2.1 from 0 to -4).
  fit <- suppressWarnings(trudavex_fit_many(
    pd, unit, observed, time, shared = pop_shared, random = pop_random,
    correlated = TRUE))
  row <- fit$parameters[fit$parameters$constant ==
                          "cor(productionScale,secondRate)", ]
  expect_identical(row$role, "limit")
  expect_identical(row$estimate, -Inf)
  expect_identical(row$term, "atanh(cor(productionScale,secondRate))")
  expect_identical(VarCorr(fit)["productionScale", "secondRate"], -1)
  expect_true(all(is.na(vcov(fit)["cor(productionScale,secondRate)", ])))
  v <- trudavex_checks(fit)
  bounded <- v[v$part == "population" & v$check == "bounded", ]
  expect_false(bounded$ok)
  expect_match(bounded$message, "cor(productionScale,secondRate)",
               fixed = TRUE)
  expect_true(all(v$ok[v$check != "bounded"]))
  expect_output(print(fit), "cor\\(productionScale,secondRate\\) +-1 \\(boundary\\)")
  expect_gt(fit$loglik, pop$loglik + 2)
})

test_that("the methods read the estimates by their names", {
  rows <- pop$parameters[pop$parameters$part == "population", ]
  theta <- stats::setNames(rows$estimate, rows$constant)
  names <- c(pop_shared, pop_random, "sd(productionScale)", "sd(secondRate)")
  expect_identical(rownames(vcov(pop)), names)
  expect_identical(rownames(confint(pop)), names)
  natural <- exp(theta[c(pop_shared, pop_random)])
  natural[["defaultRetention"]] <- exp(-exp(theta[["defaultRetention"]]))
  expect_equal(fixef(pop), natural)
  expect_identical(fixef(pop, scale = "unbounded"),
                   theta[c(pop_shared, pop_random)])
  se <- sqrt(diag(vcov(pop)))
  z <- stats::qnorm(0.975)
  expect_equal(confint(pop)["sd(secondRate)", ],
               exp(theta[["sd(secondRate)"]] + c(-z, z) *
                     se[["sd(secondRate)"]]), ignore_attr = TRUE)
  vc <- VarCorr(pop)
  expect_equal(vc$sd, exp(theta[c("sd(productionScale)", "sd(secondRate)")]),
               ignore_attr = TRUE)
  # ranef(): modes less the mean; coef(): the modes on the natural scale.
  r <- ranef(pop)
  modes <- pop$parameters[pop$parameters$role == "random", ]
  expect_equal(r$secondRate, modes$estimate[modes$constant == "secondRate"] -
                 theta[["secondRate"]])
  expect_equal(coef(pop)$productionScale,
               exp(modes$estimate[modes$constant == "productionScale"]))
  expect_identical(coef(pop)$timeOffset,
                   rep(exp(theta[["timeOffset"]]), 6L))
  ll <- logLik(pop)
  expect_identical(attr(ll, "df"), 8L)
  expect_equal(AIC(pop), -2 * pop$loglik + 16)
  expect_identical(nobs(pop), 300L)
  # Level 1 is each series at its modes, level 0 at the population's
  # medians.
  one <- predict(pop)
  zero <- predict(pop, level = 0)
  s2 <- one$unit == "s02"
  k <- coef(pop)[2, -1]
  expect_equal(one$fit[s2], trudavex(do.call(trudavex_params, k),
                                     pd$time[pd$unit == "s02"])[, "output"])
  k[pop_random] <- fixef(pop)[pop_random]
  expect_equal(zero$fit[s2], trudavex(do.call(trudavex_params, k),
                                      pd$time[pd$unit == "s02"])[, "output"])
  newdata <- data.frame(unit = "s02", time = c(1, 5, 20))
  expect_equal(predict(pop, newdata)$fit,
               trudavex(do.call(trudavex_params, coef(pop)[2, -1]),
                        c(1, 5, 20))[, "output"])
  expect_equal(unname(residuals(pop)), pd$observed - one$fit)
  expect_error(predict(pop, level = 2), "'level' must be 0")
  expect_error(predict(pop, data.frame(unit = "zz", time = 1)),
               "row 1 belongs to no series")
  # Simulations: the seed gives them again; new series differ from the
  # observed ones' new data.
  a <- simulate(pop, 2L, seed = 5)
  expect_identical(a, simulate(pop, 2L, seed = 5))
  expect_identical(dim(a), c(300L, 4L))
  expect_false(identical(a$sim_1, simulate(pop, 1L, seed = 5,
                                           type = "population")$sim_1))
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(pop))
  expect_error(plot(pop, parm = "timeOffset"), "must name random constants")
})

test_that("the tidiers give broom's columns", {
  skip_if_not_installed("generics")
  t <- generics::tidy(pop, effects = c("fixed", "ran_pars", "ran_vals"),
                      conf.int = TRUE)
  expect_identical(names(t), c("unit", "effect", "term", "estimate",
                               "std.error", "conf.low", "conf.high"))
  expect_identical(as.vector(table(t$effect)[c("shared", "fixed", "ran_pars",
                                               "ran_vals")]),
                   c(4L, 2L, 2L, 12L))
  expect_identical(t$unit[t$effect == "ran_vals"], rep(rownames(pop$series), 2L))
  g <- generics::glance(pop)
  expect_identical(g$df, 8L)
  expect_true(g$trusted)
  a <- generics::augment(pop)
  expect_identical(names(a), c("unit", "observed", "times", "multiplier",
                               "retention", ".fitted", ".fixed", ".resid",
                               ".std.resid"))
  expect_equal(a$.fitted, predict(pop)$fit)
})

test_that("anova() tests the random constants against the joint fit with the boundary's mixture", {
  joint <- suppressWarnings(trudavex_fit_many(
    pd, unit, observed, time, shared = c(pop_shared, pop_random)))
  a <- anova(pop, joint)
  statistic <- 2 * (pop$loglik - joint$loglik)
  expect_equal(a$Chisq[2], statistic)
  expect_identical(a$Df[2], 2L)
  expect_equal(a[["Pr(>Chisq)"]][2],
               0.5 * stats::pchisq(statistic, 1, lower.tail = FALSE) +
                 0.25 * stats::pchisq(statistic, 2, lower.tail = FALSE))
  expect_match(attr(a, "heading")[3], "mixture of chi-squares")
  other <- suppressWarnings(trudavex_fit_many(pd, unit, observed, time,
                                              shared = pop_shared))
  expect_error(anova(pop, other), "must share exactly")
  expect_error(anova(pop), "takes the joint fit")
  expect_error(anova(pop, joint, test = "F"), "'test'")
  expect_error(anova(pop, joint, test = "bootstrap", nsim = 0), "'nsim'")
  # The LR test runs on no engine, but a wrong one is still said.
  expect_error(anova(pop, joint, cl = "bogus"), "'cl' must be NULL")
})

test_that("anova() refuses a joint fit in which the population fit is not nested, naming what differs", {
  shared <- c(pop_shared, pop_random)
  fit <- function(data, ...) suppressWarnings(trudavex_fit_many(
    data, unit, observed, time, shared = shared, ...))
  # A multiplier column gives the joint fit more constants than the
  # population fit (Df was negative); the rate term another model.
  pm <- transform(pd, m = factor(rep(c("a", "b"), length.out = nrow(pd))))
  cases <- list(
    list(fit = fit(pm, multiplier = "m"),
         error = "'multiplier' differs in series 's01'"),
    list(fit = fit(pd, rateTerm = TRUE),
         error = "not nested: 'rateTerm' differs in series 's01'"),
    list(fit = fit(transform(pd, observed = observed * 1.01)),
         error = "'observed' differs in series 's01'"),
    list(fit = fit(pd[pd$unit != "s06", ]),
         error = "not fits of the same series: series 's06' is in one only"))
  for (case in cases) {
    other <- case$fit
    expect_error(anova(pop, other), case$error, fixed = TRUE)
    expect_error(anova(other, pop), case$error, fixed = TRUE)
  }
})

test_that("the bootstrap draws from the joint fit, refits both models to each draw and counts the statistics at least as large", {
  joint <- suppressWarnings(trudavex_fit_many(
    pd, unit, observed, time, shared = c(pop_shared, pop_random)))
  set.seed(11)
  a <- anova(pop, joint, test = "bootstrap", nsim = 3)
  after <- .Random.seed
  boot <- attr(a, "bootstrap")
  expect_identical(boot$failed, 0L)
  expect_equal(a[["Pr(boot)"]][2],
               (1 + sum(boot$replicates >= a$Chisq[2])) / 4)
  expect_match(attr(a, "heading")[4], "simulated from 'joint'")
  # The same replicates on two forked workers, and in the other order;
  # the caller's stream moves by one draw.
  set.seed(11)
  b <- anova(joint, pop, test = "bootstrap", nsim = 3, cl = 2)
  expect_identical(.Random.seed, after)
  expect_identical(attr(b, "bootstrap")$replicates, boot$replicates)
  expect_identical(rownames(b), rownames(a))
  # Replicate 1 again by hand: its draws are normal about the joint fit's
  # means, with its variances, and its statistic is that of the fits
  # trudavex_fit_many() makes of them.
  set.seed(11)
  first <- sample.int(.Machine$integer.max, 1L)
  seed <- TrudavexT:::stream_seeds(first, 1L)[[1]]
  before <- .Random.seed
  on.exit(assign(".Random.seed", before, envir = globalenv()))
  assign(".Random.seed", seed, envir = globalenv())
  observed <- TrudavexT:::bootstrap_draw(TrudavexT:::bootstrap_context(joint))
  alternative <- TrudavexT:::bootstrap_population(pop, list())
  frame <- TrudavexT:::population_frame(alternative, observed)
  assign(".Random.seed", before, envir = globalenv())
  s2 <- frame$unit == "s02"
  k <- coef(joint)[2, -1]
  m <- trudavex(do.call(trudavex_params, k), pd$time[pd$unit == "s02"])
  z <- (frame$observed[s2] - m[, "output"]) / sqrt(m[, "totalVariance"])
  expect_lt(abs(mean(z)), 0.5)
  expect_lt(abs(stats::sd(z) - 1), 0.3)
  refit <- function(...) suppressWarnings(trudavex_fit_many(
    frame, unit, observed, times, ...))
  statistic <- 2 * (refit(shared = pop_shared, random = pop_random)$loglik -
                      refit(shared = c(pop_shared, pop_random))$loglik)
  expect_equal(boot$replicates[1], statistic, tolerance = 1e-6)
})

test_that("the bootstrap refits with the arguments the fits kept, not the caller's variables as they are now", {
  shared <- c("timeOffset", "firstRate", "defaultRetention")
  held <- list(dispersion = attr(trudavex_example, "constants")$dispersion)
  fit <- function(...) suppressWarnings(trudavex_fit_many(
    pd, unit, observed, time, fixed = held, ...))
  population <- fit(shared = shared, random = pop_random)
  joint <- fit(shared = c(shared, pop_random))
  boot <- function() {
    set.seed(5)
    attr(suppressWarnings(anova(population, joint, test = "bootstrap",
                                nsim = 2)), "bootstrap")$replicates
  }
  before <- boot()
  held <- list(dispersion = 5)
  expect_identical(boot(), before)
  expect_true(all(before > -1e-6))
  again <- suppressWarnings(update(population))
  expect_identical(again$loglik, population$loglik)
  expect_identical(again$call, population$call)
})

test_that("random constants are checked before any fit", {
  call <- function(...) trudavex_fit_many(pd, unit, observed, time, ...)
  cases <- list(
    list(args = list(random = "nope"), error = "'random' names 'nope'"),
    list(args = list(random = 1), error = "'random' must name"),
    list(args = list(random = c("secondRate", "secondRate")),
         error = "names 'secondRate' twice"),
    list(args = list(random = "firstRate", shared = "firstRate"),
         error = "both random and shared"),
    list(args = list(random = "firstRate", fixed = list(firstRate = 0.4)),
         error = "'firstRate' is both random and fixed"),
    # 'fixed' in its other forms: unbounded names, coef() and tidy()
    # tables by series.
    list(args = list(random = "secondRate",
                     fixed = c("log(secondRate)" = log(0.05))),
         error = "'secondRate' is both random and fixed"),
    list(args = list(random = "secondRate",
                     fixed = coef(pop$separate)[c("unit", "secondRate")]),
         error = "'secondRate' is both random and fixed"),
    list(args = list(random = "secondRate", fixed = data.frame(
      unit = "s02", term = "secondRate", estimate = 0.05)),
         error = "'secondRate' is both random and fixed"),
    list(args = list(random = "secondRate", shared = "firstRate",
                     fixed = c("log(firstRate)" = log(0.4))),
         error = "'firstRate' is both shared and fixed"),
    list(args = list(correlated = TRUE), error = "needs 'random'"),
    list(args = list(random = "firstRate", correlated = NA),
         error = "'correlated' must be TRUE or FALSE"))
  for (case in cases)
    expect_error(do.call(call, case$args), case$error, fixed = TRUE)
  expect_error(trudavex_fit_many(pd[pd$unit == "s01", ], unit, observed,
                                 time, random = "secondRate"),
               "'by' gives one series, and a population fit needs two or more")
  expect_error(predict(pop, level = 0, series = "zz"),
               "'series' names 'zz', which is not a series")
  expect_error(confint(pop, "sd(nope)", method = "profile"),
               "'parm' names 'sd\\(nope\\)', which is no population parameter")
})
