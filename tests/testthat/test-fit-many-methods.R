# The methods of many fits agree with those of each series' own fit; a
# series lacking a factor level is fitted without that constant.

# Three separately simulated series of 150 observations, each with its
# own constants; series "c" never has retention level "high".
simulated_series <- function() {
  set.seed(11)
  one <- function(id, levels_used) {
    constants <- attr(trudavex_example, "constants")
    constants$secondRate <- constants$secondRate * exp(stats::rnorm(1, sd = 0.1))
    n <- 150
    time <- round(cumsum(0.05 + stats::rexp(n, rate = n / 110)), 2)
    multiplier <- factor(sample(c("standard", "boosted"), n, TRUE),
                         levels = c("standard", "boosted"))
    retention <- factor(sample(levels_used, n, TRUE),
                        levels = c("default", "high"))
    model <- suppressWarnings(trudavex(do.call(trudavex_params, constants),
                                       time, multiplier, retention))
    data.frame(animal = id, time = time, multiplier = multiplier,
               retention = retention,
               observed = model[, "output"] +
                 stats::rnorm(n, sd = sqrt(model[, "totalVariance"])))
  }
  rbind(one("a", c("default", "high")), one("b", c("default", "high")),
        one("c", "default"))
}

test_that("a series lacking a level is fitted without its constant, and says so", {
  d <- simulated_series()
  m <- suppressWarnings(trudavex_fit_many(d, by = animal, observed, time,
                                          multiplier, retention))
  expect_identical(names(m$fits), c("a", "b", "c"))
  expect_true(all(is.na(m$errors)))
  expect_match(m$notes[["c"]], "no observation has level 'high' of 'retention': 'retentionTable1' not estimated")
  expect_length(m$notes[["a"]], 0L)
  k <- coef(m)
  expect_true(is.na(k["c", "retentionTable1"]))
  expect_identical(k["c", "multiplierTable1"],
                   coef(m[["c"]])[["multiplierTable1"]])
  expect_false(is.na(k["a", "retentionTable1"]))
  # The same fit as that of the series' rows with the level dropped.
  rows <- d[d$animal == "c", ]
  rows$retention <- droplevels(rows$retention)
  set.seed(1)
  expect_identical(m[["c"]]$coefficients,
                   suppressWarnings(trudavex_fit(observed, time, multiplier,
                                                 retention,
                                                 data = rows))$coefficients)
  expect_output(print(m), "cannot estimate:\n  c: no observation has level 'high'")
  expect_identical(
    suppressWarnings(trudavex_fit_many(d, c(animal), observed, time))$series,
    suppressWarnings(trudavex_fit_many(d, "animal", observed, time))$series)
})

test_that("logLik, nobs, AIC, BIC, confint, fitted, residuals and predict work per series", {
  d <- simulated_series()
  m <- suppressWarnings(trudavex_fit_many(d, "animal", observed, time,
                                          multiplier, retention))
  fits <- lapply(c("a", "b", "c"), function(name) m[[name]])
  ll <- logLik(m)
  expect_identical(names(ll), c("a", "b", "c"))
  expect_identical(as.vector(ll), vapply(fits, function(f) f$loglik, 1))
  expect_identical(attr(ll, "df"), c(8L, 8L, 7L))
  expect_identical(nobs(m), c(a = 150L, b = 150L, c = 150L))
  expect_equal(unname(AIC(m)), vapply(fits, AIC, 1))
  expect_equal(unname(BIC(m)), vapply(fits, BIC, 1))
  expect_equal(unname(AIC(m, k = 3)), vapply(fits, AIC, 1, k = 3))

  ci <- confint(m, level = 0.9)
  expect_named(ci, c("animal", "parameter", "lower", "upper"))
  single <- confint(fits[[3]], level = 0.9)
  rows <- ci[ci$animal == "c", ]
  expect_identical(rows$parameter, rownames(single))
  expect_identical(unname(cbind(rows$lower, rows$upper)), unname(single))
  expect_identical(unique(confint(m, parm = "retentionTable1")$animal),
                   c("a", "b"))

  f <- fitted(m)
  expect_identical(f$fitted[f$animal == "b"], fitted(fits[[2]]))
  expect_identical(f$times[f$animal == "b"], d$time[d$animal == "b"])
  r <- residuals(m, type = "pearson")
  expect_identical(r$residual[r$animal == "a"],
                   residuals(fits[[1]], type = "pearson"))
  p <- predict(m)
  expect_identical(p$fit[p$animal == "c"], predict(fits[[3]])$fit)
  later <- d[d$animal == "b", ][1:20, ]
  expect_identical(predict(m, newdata = later)$fit,
                   predict(fits[[2]], newdata = later)$fit)
  expect_error(predict(m, newdata = transform(later, animal = "z")),
               "'newdata' row 1 belongs to no series")
  expect_identical(nrow(as.data.frame(m)), 3L)
  if (exists("trudavex_checks", asNamespace("TrudavexT"))) {
    checks <- trudavex_checks(m)
    expect_identical(names(checks),
                     c("part", "check", "ok", "value", "message"))
    single <- trudavex_checks(fits[[1]])
    single$part <- "a"
    expect_identical(
      `rownames<-`(checks[checks$part == "a" & checks$check != "warnings", ],
                   NULL), single)
  }
})

test_that("each finished series is one step of progress when progressr is installed", {
  skip_if_not_installed("progressr")
  d <- simulated_series()
  # progressr reports only in interactive sessions unless told to.
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  steps <- 0
  withCallingHandlers(
    suppressWarnings(trudavex_fit_many(d, "animal", observed, time)),
    progression = function(p) {
      if (identical(p$type, "update")) steps <<- steps + p$amount
    })
  expect_identical(steps, 3)
})
