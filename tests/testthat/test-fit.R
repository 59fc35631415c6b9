# trudavex_fit(): recovery, the covariance on both scales, fixed constants,
# the checks that flag an untrustworthy fit, and argument errors.

example_fit <- trudavex_fit(observed, time, multiplier, retention,
                            data = trudavex_example)
truth <- unlist(attr(trudavex_example, "constants"))
names(truth)[7:8] <- c("retentionTable1", "multiplierTable1")

test_that("a fit of simulated data recovers the constants within its intervals", {
  expect_true(example_fit$checks$converged)
  expect_true(example_fit$checks$positiveDefinite)
  expect_length(TrudavexT:::check_warnings(example_fit$checks), 0)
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

test_that("the checks flag a fit whose constants run off", {
  fit <- trudavex_fit(observed, time, multiplier, retention,
                      data = trudavex_example[1:50, ])
  warnings <- TrudavexT:::check_warnings(fit$checks)
  expect_true(any(grepl("ran off", warnings)))
  expect_false(fit$checks$positiveDefinite)
  printed <- capture.output(print(fit))
  expect_true(any(grepl("cannot be trusted", printed)))
  expect_false(any(grepl("Pr\\(", printed)))
  expect_warning(v <- vcov(fit), "the Hessian is not positive definite")
  expect_true(all(is.na(v)))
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
    list(quote(trudavex_fit("obs", "time", data = d)),
         "'observed' names the column 'obs', which 'data' does not have"),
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
                                 multiplierTable = natural[["multiplierTable1"]])))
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
