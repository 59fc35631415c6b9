# Methods of a fitted model: predictions for whole schedules, residuals,
# simulation, refitting, likelihood-ratio tests, plots and tidiers. One fit
# to the example data serves most tests (it takes a fraction of a second).

d <- trudavex_example
fit <- trudavex_fit(observed, time, multiplier, retention, data = d)
at <- coef(fit, scale = "unbounded")
model <- trudavex(at, d$time, d$multiplier, d$retention)
fit0 <- update(fit, fixed = list(timeOffset = 2))

test_that("predict() without newdata is the model at the fitted vector", {
  p <- predict(fit, columns = c("totalVariance", "fractionSecond"))
  expect_identical(names(p), c("times", "fit", "totalVariance",
                               "fractionSecond"))
  expect_identical(p$fit, unname(model[, "output"]))
  expect_identical(p$times, d$time)
  expect_identical(p$totalVariance, unname(model[, "totalVariance"]))
  expect_identical(p$fractionSecond, unname(model[, "fractionSecond"]))
  expect_identical(fitted(fit), unname(model[, "output"]))
})

test_that("predict() reads newdata as a whole schedule", {
  expect_identical(predict(fit, newdata = d), predict(fit))
  # A row depends only on the schedule up to it: a prefix of the schedule
  # predicts as the prefix of the whole.
  expect_identical(predict(fit, newdata = d[1:50, ])$fit,
                   unname(model[1:50, "output"]))
  # The default names, character labels and columns in any order do too.
  renamed <- data.frame(retention = as.character(d$retention),
                        times = d$time,
                        multiplier = as.character(d$multiplier))
  expect_identical(predict(fit, newdata = renamed)$fit,
                   unname(model[, "output"]))
  # A schedule of other times and categories is that schedule's model.
  new <- data.frame(time = c(1, 5, 30, 60),
                    multiplier = factor(c("boosted", "standard", "boosted",
                                          "standard"),
                                        levels = c("boosted", "standard")),
                    retention = c("high", "high", "default", "high"))
  expect_identical(
    predict(fit, newdata = new)$fit,
    unname(trudavex(at, new$time, c(2L, 1L, 2L, 1L),
                    c(1L, 1L, 0L, 1L))[, "output"]))
  # A fit with one category for every observation uses it for the whole
  # schedule, whatever newdata holds.
  plain <- trudavex_fit(observed, time, data = d[1:120, ])
  expect_identical(
    predict(plain, newdata = d[1:10, ])$fit,
    unname(trudavex(coef(plain, scale = "unbounded"), d$time[1:10])[, 1]))
  # A fit to whole-number codes reads codes, checked against its tables.
  coded <- trudavex_fit(observed, time, multiplier = as.integer(multiplier),
                        data = d[1:120, ])
  schedule <- data.frame(time = 1:3, multiplier = c(1L, 2L, 2L))
  expect_identical(
    predict(coded, newdata = schedule)$fit,
    unname(trudavex(coef(coded, scale = "unbounded"), 1:3, c(1L, 2L, 2L))[, 1]))
  schedule$multiplier[2] <- 3L
  expect_error(predict(coded, newdata = schedule),
               "multiplier from column 'multiplier'.*'multiplier'\\[2\\] is 3")
  schedule$multiplier <- c("a", "b", "b")
  expect_error(predict(coded, newdata = schedule), "holds labels.*give codes")
})

test_that("intervals: the delta method over the free constants", {
  conf <- predict(fit, interval = "confidence")
  pred <- predict(fit, interval = "prediction")
  narrow <- predict(fit, interval = "prediction", level = 0.5)
  expect_true(all(pred$lwr < conf$lwr & conf$lwr < conf$fit &
                    conf$fit < conf$upr & conf$upr < pred$upr))
  expect_true(all(pred$lwr < narrow$lwr & narrow$upr < pred$upr))
  # The half-widths against a Jacobian of trudavex() with a larger step
  # and the covariance of the free constants.
  z <- qnorm(0.975)
  se <- output_se_by_differences(at, d, names(at)[fit$free],
                                 vcov(fit, scale = "unbounded"))
  expect_equal((conf$upr - conf$lwr) / (2 * z), se, tolerance = 1e-5)
  expect_equal(((pred$upr - pred$lwr) / (2 * z))^2,
               unname(se^2 + model[, "totalVariance"]), tolerance = 1e-5)

  uncertain <- fit
  uncertain$vcov <- NULL
  expect_warning(none <- predict(uncertain, interval = "confidence"),
                 "NA: the fit has no covariance .*not positive definite")
  expect_true(all(is.na(none$lwr) & is.na(none$upr)))
  expect_identical(none$fit, conf$fit)
})

test_that("residuals: response and Pearson, NA where nothing was observed", {
  expect_identical(residuals(fit), d$observed - unname(model[, "output"]))
  expect_identical(residuals(fit, type = "pearson"),
                   (d$observed - unname(model[, "output"])) /
                     sqrt(unname(model[, "totalVariance"])))
  gaps <- d[1:120, ]
  gaps$observed[c(3, 40, 90)] <- NA
  gapped <- trudavex_fit(observed, time, multiplier, retention, data = gaps)
  r <- residuals(gapped, type = "pearson")
  expect_length(r, 120L)
  expect_identical(which(is.na(r)), c(3L, 40L, 90L))
  expect_length(fitted(gapped), 120L)
  expect_identical(nobs(gapped), 117L)
})

test_that("simulate() draws reproducibly and leaves the random stream", {
  set.seed(10)
  s1 <- simulate(fit, nsim = 3, seed = 42)
  after <- runif(1)
  set.seed(10)
  expect_identical(runif(1), after)
  expect_s3_class(s1, "data.frame")
  expect_identical(dim(s1), c(400L, 3L))
  expect_identical(names(s1), c("sim_1", "sim_2", "sim_3"))
  expect_identical(simulate(fit, nsim = 3, seed = 42), s1)
  expect_identical(as.vector(attr(s1, "seed")), 42)
  expect_identical(attr(attr(s1, "seed"), "kind"), as.list(RNGkind()))
  # Without a seed the attribute is the stream's state before the draws.
  set.seed(3)
  s2 <- simulate(fit, nsim = 2)
  assign(".Random.seed", attr(s2, "seed"), envir = globalenv())
  expect_identical(simulate(fit, nsim = 2), s2)
  # The draws have the fitted means and total variances.
  many <- as.matrix(simulate(fit, nsim = 400, seed = 1))
  z <- (many - unname(model[, "output"])) / sqrt(unname(model[, "totalVariance"]))
  expect_lt(abs(mean(z)), 0.02)
  expect_lt(abs(sd(as.vector(z)) - 1), 0.02)
})

test_that("update() refits through the call", {
  expect_false(fit0$free[["log(timeOffset)"]])
  expect_identical(coef(fit0)[["timeOffset"]], 2)
  expect_identical(sum(fit0$free), sum(fit$free) - 1L)
  expect_lte(logLik(fit0), logLik(fit) + 1e-6)
})

test_that("update() and profile() refit from what the fit kept, the changed arguments from the caller", {
  data <- d
  held <- list(timeOffset = 2)
  first <- trudavex_fit(observed, time, multiplier, retention, data = data,
                        fixed = held)
  # The variables the call names change after the fit.
  data$observed <- data$observed * 2
  held <- list(timeOffset = 3)
  again <- update(first)
  expect_identical(coef(again), coef(first))
  expect_identical(again$call, first$call)
  expect_identical(coef(update(first, starts = 2))[["timeOffset"]], 2)
  expect_equal(coef(update(first, fixed = held))[["timeOffset"]], 3,
               tolerance = 1e-15)
  expect_true(update(first, fixed = NULL)$free[["log(timeOffset)"]])
  # A new 'data' is read through the call's column expressions.
  expect_identical(update(first, data = data)$data$observed, data$observed)
  expect_identical(confint(profile(first, "secondRate")),
                   confint(profile(again, "secondRate")))
})

test_that("anova() tests nested fits by the likelihood ratio", {
  a <- anova(fit0, fit)
  expect_s3_class(a, c("anova", "data.frame"))
  expect_identical(rownames(a), c("fit0", "fit"))
  expect_identical(a$Chisq[2], 2 * (fit$loglik - fit0$loglik))
  expect_identical(a$Df[2], 1L)
  expect_identical(a[["Pr(>Chisq)"]][2],
                   pchisq(a$Chisq[2], 1, lower.tail = FALSE))
  expect_identical(a$logLik, c(fit0$loglik, fit$loglik))
  expect_identical(a$AIC, c(AIC(fit0), AIC(fit)))
  expect_identical(a$npar, c(7L, 8L))
  expect_output(print(a), "Likelihood-ratio tests")
})

test_that("arguments are checked, and errors name them", {
  unordered <- d[c(2, 1, 3:400), ]
  unknown_level <- d
  unknown_level$retention <- as.character(unknown_level$retention)
  unknown_level$retention[7] <- "low"
  codes <- transform(d, multiplier = 1L)
  other <- update(fit0, data = d[-1, ])
  apart <- update(fit, fixed = list(timeOffset = 3, firstRate = 0.4))
  flat <- update(fit0, multiplier = 1L)
  rated <- update(fit, rateTerm = TRUE, fixed = list(dispersion = 1))
  cases <- list(
    list(quote(predict(fit, interval = "band")), "'interval'"),
    list(quote(predict(fit, level = 95)), "'level'"),
    list(quote(predict(fit, columns = "outputs")), "'columns' names 'outputs'"),
    list(quote(predict(fit, columns = "rateVariance")), "rate term"),
    list(quote(predict(fit, intervals = "confidence")), "'intervals'"),
    list(quote(predict(fit, newdata = as.list(d))), "'newdata' must be"),
    list(quote(predict(fit, newdata = d[0, ])), "'newdata' has no rows"),
    list(quote(predict(fit, newdata = d[, -1])),
         "no column for 'times'.*'time' or 'times'"),
    list(quote(predict(fit, newdata = d[, -3])),
         "no column for 'retention'"),
    list(quote(predict(fit, newdata = unordered)),
         "times from column 'time'.*'times'\\[2\\]"),
    list(quote(predict(fit, newdata = unknown_level)),
         "column 'retention' has the level 'low' \\(row 7\\)"),
    list(quote(predict(fit, newdata = codes)),
         "column 'multiplier' must be a factor"),
    list(quote(residuals(fit, type = "deviance")), "'type'"),
    list(quote(fitted(fit, 1)), "unused argument: \\(unnamed\\)"),
    list(quote(simulate(fit, nsim = 0)), "'nsim'"),
    list(quote(simulate(fit, seed = "a")), "'seed'"),
    list(quote(anova(fit)), "two or more"),
    list(quote(anova(fit, fit0)), "from fewest to most.*'fit' has 8"),
    list(quote(anova(fit0, 1)), "'1' is not a trudavex_fit"),
    list(quote(anova(other, fit)), "'other' and 'fit' were not fitted to the same"),
    list(quote(anova(apart, fit0)),
         "'apart' is not nested in 'fit0': 'fit0' fixes 'timeOffset', which 'apart' fixes at another value"),
    list(quote(anova(flat, fit)),
         "'flat' and 'fit' were not fitted to the same data: 'multiplier' differs"),
    list(quote(anova(rated, fit)), "not nested: 'rateTerm' differs"),
    list(quote(plot(fit, grid = 1)), "'grid'"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

test_that("plot() draws four panels and restores the layout", {
  file <- tempfile(fileext = ".pdf")
  pdf(file)
  on.exit({
    dev.off()
    unlink(file)
  })
  before <- par("mfrow")
  expect_identical(plot(fit), fit)
  expect_identical(par("mfrow"), before)
})

test_that("tidiers give broom's columns", {
  skip_if_not_installed("generics")
  summary_table <- summary(fit, level = 0.9)$coefficients
  t1 <- generics::tidy(fit, conf.int = TRUE, conf.level = 0.9)
  expect_identical(names(t1), c("effect", "term", "estimate", "std.error",
                                "conf.low", "conf.high"))
  expect_identical(t1$term, rownames(summary_table))
  expect_equal(as.matrix(t1[, -(1:2)]), unname(summary_table),
               ignore_attr = TRUE)
  t2 <- generics::tidy(fit, scale = "unbounded")
  expect_identical(t2$term, names(at))
  expect_identical(t2$estimate, unname(at))
  expect_error(generics::tidy(fit, conf.level = 2), "'conf.level'")

  g <- generics::glance(fit)
  expect_identical(nrow(g), 1L)
  expect_identical(g$logLik, fit$loglik)
  expect_identical(g$BIC, BIC(fit))
  expect_identical(c(g$nobs, g$df, g$df.residual), c(400L, 8L, 392L))
  expect_true(g$converged && g$positiveDefinite && g$trusted)

  a <- generics::augment(fit)
  expect_identical(a$.fitted, fitted(fit))
  expect_identical(a$.resid, residuals(fit))
  expect_identical(a$.std.resid, residuals(fit, type = "pearson"))
  expect_identical(generics::augment(fit, data = d)$time, d$time)
  expect_identical(generics::augment(fit, newdata = d[1:20, ])$.std.resid,
                   a$.std.resid[1:20])
  expect_identical(names(generics::augment(fit, newdata = d[1:20, -4])),
                   c("time", "multiplier", "retention", ".fitted"))
  expect_error(generics::augment(fit, data = d[-1, ]), "'data' has 399 rows")
})

test_that("df.residual, deviance and model.frame", {
  expect_identical(df.residual(fit), 392L)
  expect_identical(df.residual(fit0), 393L)
  expect_identical(deviance(fit), -2 * fit$loglik)
  expect_identical(deviance(fit), -2 * as.numeric(logLik(fit)))
  mf <- model.frame(fit)
  expect_identical(mf, data.frame(observed = d$observed, times = d$time,
                                  multiplier = d$multiplier,
                                  retention = d$retention))
  plain <- trudavex_fit(observed, time, data = d[1:120, ])
  expect_identical(model.frame(plain)$multiplier, rep(1L, 120))
  expect_error(deviance(fit, 2), "unused argument")
})

test_that("plot() passes graphics arguments through", {
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(fit, main = "one title", pch = 3, cex = 0.5,
                        xlab = "days"), fit)
  expect_error(plot(fit, main = "x", level = 2), "'level'")
})

test_that("augment() adds standard errors and intervals as predict() has them", {
  skip_if_not_installed("generics")
  conf <- predict(fit, interval = "confidence", level = 0.9)
  pred <- predict(fit, interval = "prediction", level = 0.9)
  a <- generics::augment(fit, se_fit = TRUE, interval = "confidence",
                         conf.level = 0.9)
  expect_identical(names(a), c("observed", "times", "multiplier",
                               "retention", ".fitted", ".se.fit", ".lower",
                               ".upper", ".resid", ".std.resid"))
  expect_identical(a$.lower, conf$lwr)
  expect_identical(a$.upper, conf$upr)
  expect_equal(a$.se.fit, (conf$upr - conf$fit) / qnorm(0.95),
               tolerance = 1e-12)
  b <- generics::augment(fit, newdata = d[1:30, ], interval = "prediction",
                         conf.level = 0.9)
  expect_identical(b$.lower, pred$lwr[1:30])
  expect_identical(b$.upper, pred$upr[1:30])
  expect_false(".se.fit" %in% names(b))
  uncertain <- fit
  uncertain$vcov <- NULL
  expect_warning(u <- generics::augment(uncertain, se_fit = TRUE),
                 "'.se.fit' is NA: the fit has no covariance")
  expect_true(all(is.na(u$.se.fit)))
  expect_error(generics::augment(fit, interval = "band"), "'interval'")
  expect_error(generics::augment(fit, se_fit = NA), "'se_fit'")
  expect_error(generics::augment(fit, conf.level = 1), "'conf.level'")
})
