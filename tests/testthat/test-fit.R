# trudavex_fit(): recovery, the covariance on both scales, fixed constants,
# the checks that flag an untrustworthy fit, and argument errors.

example_fit <- trudavex_fit(observed, time, multiplier, retention,
                            data = trudavex_example)
truth <- unlist(attr(trudavex_example, "constants"))
names(truth)[7:8] <- c("retentionTable1", "multiplierTable1")

test_that("a fit of simulated data recovers the constants within its intervals", {
  expect_true(example_fit$checks$converged)
  expect_true(example_fit$checks$positiveDefinite)
  expect_true(all(trudavex_checks(example_fit)$ok))
  ci <- confint(example_fit, level = 0.99)
  expect_identical(rownames(ci), names(truth))
  expect_true(all(ci[, 1] < truth & truth < ci[, 2]),
              info = paste(names(truth), signif(ci, 3), collapse = " "))
  # The true constants are no better than the fit.
  expect_gte(logLik(example_fit)[1],
             trudavex_loglik(do.call(trudavex_params,
                                     attr(trudavex_example, "constants")),
                             trudavex_example$observed, trudavex_example$time,
                             trudavex_example$multiplier,
                             trudavex_example$retention))
  expect_identical(names(coef(example_fit, scale = "unbounded")),
                   names(do.call(trudavex_params,
                                 attr(trudavex_example, "constants"))))
})

test_that("data columns by bare name, by string, or vectors give one fit", {
  d <- trudavex_example
  by_string <- trudavex_fit("observed", "time", "multiplier", "retention",
                            data = d)
  by_vector <- trudavex_fit(d$observed, d$time, d$multiplier, d$retention)
  expect_identical(coef(by_string), coef(example_fit))
  expect_identical(coef(by_vector), coef(example_fit))
})

test_that("the natural-scale vcov is the delta method of the unbounded one", {
  x <- coef(example_fit, scale = "unbounded")
  natural <- function(x) {
    fit <- example_fit
    fit$coefficients <- x
    coef(fit)
  }
  h <- 1e-6
  jacobian <- vapply(seq_along(x), function(i) {
    up <- down <- x
    up[i] <- up[i] + h
    down[i] <- down[i] - h
    (natural(up)[i] - natural(down)[i]) / (2 * h)
  }, numeric(1))
  expected <- vcov(example_fit, scale = "unbounded") *
    outer(jacobian, jacobian)
  expect_equal(unname(vcov(example_fit)), unname(expected), tolerance = 1e-6)
  expect_identical(dimnames(vcov(example_fit))[[1]], names(truth))
  # Wald intervals stay inside each domain and in order.
  ci <- confint(example_fit, level = 0.999999)
  expect_true(all(ci[, 1] > 0 & ci[, 1] < ci[, 2]))
  expect_true(all(ci[c("defaultRetention", "retentionTable1"), 2] < 1))
})

test_that("fixed constants are held and count in no degree of freedom", {
  fit <- trudavex_fit(observed, time, multiplier, retention,
                      data = trudavex_example,
                      fixed = list(timeOffset = 2, retentionTable1 = 0.9))
  free <- setdiff(names(truth), c("timeOffset", "retentionTable1"))
  expect_identical(rownames(vcov(fit)), free)
  expect_identical(attr(logLik(fit), "df"), 6L)
  expect_identical(nobs(fit), 400L)
  expect_equal(coef(fit)[c("timeOffset", "retentionTable1")],
               c(timeOffset = 2, retentionTable1 = 0.9), tolerance = 1e-15)
  expect_lte(logLik(fit)[1], logLik(example_fit)[1] + 1e-6)
  expect_error(confint(fit, "timeOffset"), "'parm' names fixed constants")
  expect_output(print(fit), "Fixed: timeOffset = 2, retentionTable1 = 0.9")
})

test_that("a constant the data do not bound is named, the others keep their standard errors", {
  expect_warning(
    fit <- trudavex_fit(observed, time, multiplier, retention,
                        data = runaway_data()),
    "fails the check bounded \\(firstRate.* at a limit\\): see summary\\(\\) or trudavex_checks\\(\\)")
  expect_true("log(firstRate)" %in% fit$checks$atLimit)
  expect_true(fit$checks$positiveDefinite)
  limits <- fit$checks$limits
  expect_identical(limits$side[limits$parameter == "firstRate"], "upper")
  expect_match(limits$meaning[limits$parameter == "firstRate"],
               "firstRate -> Inf: the first compartment passes its content on at once")
  printed <- capture.output(summary(fit))
  expect_true(any(grepl("Not bounded by the data", printed)))
  expect_true(any(grepl("conditional", printed)))
  expect_false(any(grepl("cannot be trusted", printed)))
  expect_false(any(grepl("Pr\\(", printed)))
  expect_output(print(fit), "firstRate.*\n.*-> Inf")
  # No variance for the constants at a limit; the others' is conditional.
  p <- fit$parameters
  held <- p$constant[p$role == "limit"]
  expect_identical(held, unique(limits$parameter))
  v <- vcov(fit)
  expect_true(all(is.na(v[held, ])))
  expect_true(all(is.finite(diag(v)[setdiff(rownames(v), held)])))
  checks <- trudavex_checks(fit)
  expect_identical(names(checks),
                   c("part", "check", "ok", "value", "message"))
  expect_identical(checks$check, c("likelihoodBounded", "converged",
                                   "positiveDefinite", "smallGradient",
                                   "wellConditioned", "bounded",
                                   "startsAgree", "distinctRates",
                                   "varianceScale", "informed"))
  expect_identical(checks$ok, c(TRUE, TRUE, TRUE, TRUE, TRUE, FALSE, TRUE,
                                TRUE, TRUE, TRUE))
  bounded <- checks$message[checks$check == "bounded"]
  expect_match(bounded, "the data do not bound firstRate")
  expect_identical(TrudavexT:::verdict_statements(fit$verdicts), bounded)
  expect_identical(TrudavexT:::verdict_status(fit$verdicts),
                   stats::setNames("not bounded", ""))
  # Not bounded is said apart: the fit is not one that cannot be trusted.
  expect_length(summary(fit)$warnings, 0L)
  expect_output(print(fit), "Not bounded by the data: firstRate")
  expect_false(any(grepl("Cannot be trusted", capture.output(print(fit)))))
})

test_that("the checks mean the same whatever the units of observed", {
  big <- trudavex_example
  big$observed <- big$observed * 1e6
  fit <- trudavex_fit(observed, time, multiplier, retention, data = big)
  expect_identical(trudavex_checks(fit)$ok, trudavex_checks(example_fit)$ok)
  expect_true(all(trudavex_checks(fit)$ok))
  expect_equal(coef(fit)[["productionScale"]] /
                 coef(example_fit)[["productionScale"]], 1e6, tolerance = 0.1)
})

test_that("a fit ends at the maximum: negligible Newton decrement, tiny gradient", {
  checks <- example_fit$checks
  expect_lt(checks$decrement, 1e-8)
  expect_lt(checks$maxGradient, 1e-4)
  # The exact gradient at the fitted vector, again.
  x <- coef(example_fit, scale = "unbounded")
  g <- -trudavex_objective(observed, time, multiplier, retention,
                           data = trudavex_example)$gr(x)
  expect_lt(max(abs(g)), 1e-4)
  # The decrement as g' H^-1 g / 2 on the fit's own Hessian.
  expect_equal(checks$decrement,
               sum(g * solve(example_fit$hessian, g)) / 2,
               tolerance = 1e-3)
  expect_identical(example_fit$settings$control,
                   list(eval.max = 2000L, iter.max = 1000L, jitter = 1,
                        newton = 4L, decrement = 1e-8, condition = 1e10,
                        limit = 0.01, stallNotice = 60))
  expect_true(example_fit$optimizer$polish$stop == "negligible")
  # The verdicts are the checks': a fit whose former field 'checks' is
  # written says what they say now.
  short <- example_fit
  short$checks$decrement <- 1
  changed <- short$verdicts$ok != example_fit$verdicts$ok
  expect_identical(short$verdicts$check[changed], "smallGradient")
  expect_false(short$verdicts$ok[short$verdicts$check == "smallGradient"])
  expect_output(print(short), paste0("Cannot be trusted as it stands: ",
                                     "failed check smallGradient"))
})

test_that("several starts: the user's first, the best kept, all recorded", {
  set.seed(1)
  fit <- trudavex_fit(observed, time, multiplier, retention,
                      data = trudavex_example[seq(1, 400, by = 2), ],
                      starts = 3)
  expect_identical(nrow(fit$starts), 3L)
  expect_identical(fit$starts$from[[1]], fit$start)
  expect_identical(-fit$loglik, min(fit$starts$objective))
})

test_that("wrong arguments give errors naming them", {
  d <- trudavex_example
  fit_with <- function(...)
    trudavex_fit(observed, time, multiplier, retention, data = d, ...)
  cases <- list(
    list(quote(fit_with(start = list(rate = 1))),
         "'start' names no constant of this fit: 'rate' \\(the constants: 'timeOffset'"),
    list(quote(fit_with(start = list(timeOffset = 1, firstRate = 1,
                                     secondRate = 1, defaultRetention = 0.5,
                                     productionScale = 1, dispersion = 1,
                                     retentionTable = 0.5,
                                     multiplierTable = 1))),
         "in 'start': 'firstRate' and 'secondRate' are both 1"),
    list(quote(fit_with(start = list(timeOffset = 1, retentionTable = c(0.5, 0.5)))),
         "'start' gives 'retentionTable' with 2 entries, but the categories of the data need 1"),
    list(quote(fit_with(start = c(retentionTable2 = 0.5))),
         "'start' names no constant of this fit: 'retentionTable2'"),
    list(quote(fit_with(start = c(firstRate = 0.3, "log(firstRate)" = 0))),
         "'start' gives 'firstRate' more than once"),
    list(quote(fit_with(start = c("log(-log(timeOffset))" = 0))),
         "'start' names no constant of this fit: 'log\\(-log\\(timeOffset\\)\\)'"),
    list(quote(fit_with(start = c(firstRate = 0.4), fixed = c(secondRate = 0.4))),
         "in 'start' and 'fixed': 'firstRate' and 'secondRate' are both 0.4: the model is undefined"),
    list(quote(fit_with(start = c(dispersion = -1))),
         "'start' gives 'dispersion' = -1, outside its domain \\(positive\\)"),
    list(quote(fit_with(start = c("log(dispersion)" = Inf))),
         "'start' gives 'log\\(dispersion\\)' = Inf, outside its domain \\(a finite number\\)"),
    list(quote(fit_with(start = 1:3)),
         "'start' has no names, so it must be the whole unbounded vector: 8 elements \\(6 \\+ 1 \\+ 1 for the categories of the data\\), not 3"),
    list(quote(fit_with(start = "a")), "'start' must be a named list or vector of constants"),
    list(quote(fit_with(fixed = 0.5)), "'fixed' must be a named list or vector of natural constants"),
    list(quote(fit_with(fixed = list(retentionTable = list(0.5)))),
         "'fixed' gives 'retentionTable' as list, not a number"),
    list(quote(fit_with(starts = Inf)), "'starts' must be a single whole number, 1 or more, not Inf"),
    list(quote(fit_with(fixed = list(rate = 1))),
         "'fixed' names no constant of this fit: 'rate'"),
    list(quote(fit_with(fixed = list(defaultRetention = 1))),
         "'fixed' gives 'defaultRetention' = 1, outside its domain"),
    list(quote(fit_with(starts = 0)), "'starts' must be a single whole number"),
    list(quote(fit_with(control = list(maxit = 3))),
         "'control' has unknown elements: 'maxit'"),
    list(quote(fit_with(control = list(decrement = -1))),
         "'control\\$decrement' must be a single positive number"),
    list(quote(fit_with(control = list(newton = 1.5))),
         "'control\\$newton' must be a single whole number"),
    list(quote(trudavex_fit("obs", "time", data = d)),
         "'observed' names the column 'obs', which 'data' does not have"),
    list(quote(trudavex_fit(obs, time, data = d)),
         "'observed' names the column 'obs', which 'data' does not have"),
    list(quote(trudavex_fit(observed, time, data = d[0, ])),
         "'data' has no rows"),
    list(quote(trudavex_fit(numeric(0), numeric(0))),
         "'observed' has no values"),
    list(quote(trudavex_fit(observed, time, data = as.list(d))),
         "'data' must be a data frame"),
    list(quote(coef(example_fit, scale = "log")),
         "'scale' must be \"natural\" or \"unbounded\", not \"log\""),
    list(quote(confint(example_fit, "rate")),
         "'parm' names no constant of the fit: 'rate'"),
    list(quote(confint(example_fit, 12)), "'parm' must be positions 1 to 8"),
    list(quote(confint(example_fit, level = 95)),
         "'level' must be a single number strictly between 0 and 1"),
    list(quote(confint(example_fit, method = "bootstrap")),
         "'method' must be \"wald\" or \"profile\"")
  )
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

test_that("start takes what coef() gives, on either scale, whole or in part", {
  d <- trudavex_example
  refit <- function(start, ...)
    trudavex_fit(observed, time, multiplier, retention, data = d,
                 start = start, ...)
  natural <- coef(example_fit)
  # From the optimum every form gives the fit back.
  starts <- list(vector = natural, list = as.list(natural),
                 unbounded = coef(example_fit, scale = "unbounded"),
                 unnamed = unname(coef(example_fit, scale = "unbounded")),
                 tables = c(as.list(natural[1:6]),
                            list(retentionTable = natural[["retentionTable1"]],
                                 multiplierTable = natural[["multiplierTable1"]])),
                 summary = summary(example_fit)$coefficients,
                 unboundedSummary = summary(example_fit,
                                            scale = "unbounded")$coefficients)
  if (requireNamespace("generics", quietly = TRUE))
    starts$tidy <- generics::tidy(example_fit)
  for (form in names(starts)) {
    fit <- refit(starts[[form]])
    expect_equal(coef(fit), natural, tolerance = 1e-5, info = form)
    expect_equal(fit$loglik, example_fit$loglik, tolerance = 1e-9,
                 info = form)
  }
  # The unbounded vector is taken as it is.
  expect_identical(refit(starts$unbounded)$start, starts$unbounded)
  # A partial start: the constants it names, the default start for the rest.
  default <- example_fit$start
  partial <- refit(c(timeOffset = 1.5, "log(dispersion)" = 0.25))$start
  expect_identical(partial[c("log(timeOffset)", "log(dispersion)")],
                   c("log(timeOffset)" = log(1.5), "log(dispersion)" = 0.25))
  others <- setdiff(names(default), names(partial)[c(1, 6)])
  expect_identical(partial[others], default[others])
  # fixed takes the same names, and holds its value in the start.
  held <- refit(natural["timeOffset"], fixed = natural["firstRate"])
  expect_identical(held$start[["log(firstRate)"]],
                   log(natural[["firstRate"]]))
  expect_false(held$free[["log(firstRate)"]])
  expect_equal(coef(held), natural, tolerance = 1e-5)
})

test_that("Newton steps finish what nlminb leaves, and a fit short of the maximum says so", {
  fit_with <- function(iterations)
    trudavex_fit(observed, time, multiplier, retention,
                 data = trudavex_example,
                 control = list(iter.max = iterations))
  # Stopped after 20 iterations, nlminb has not converged; the Newton
  # steps reach the maximum of the full fit.
  finished <- fit_with(20L)
  expect_false(finished$optimizer$convergence == 0L)
  expect_gt(finished$optimizer$polish$steps, 0L)
  expect_true(all(trudavex_checks(finished)$ok))
  expect_equal(finished$loglik, example_fit$loglik, tolerance = 1e-9)
  # After 10, four Newton steps are not enough: the check fails, in words,
  # and the fit warns in one line.
  expect_warning(short <- fit_with(10L),
                 "fails the checks? .*smallGradient.*trudavex_checks")
  checks <- trudavex_checks(short)
  expect_false(checks$ok[checks$check == "smallGradient"])
  expect_match(checks$message[checks$check == "smallGradient"],
               "not at the maximum: a Newton step would still gain")
  expect_identical(short$optimizer$polish$stop, "steps")
})
