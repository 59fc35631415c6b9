# Every kind of fit by series answers in the rows of the data (or of
# newdata), whatever order the series' rows come in: here the rows are
# sorted by time across four series, as data often come, so an answer in
# the order of the series lands on the wrong rows. Two observations are
# NA and stay rows, NA in the fitted values and residuals.

set.seed(4)
rd <- sharing_population(4, 40)
rd <- rd[order(rd$time, rd$unit), ]
rownames(rd) <- sprintf("r%03d", seq_len(nrow(rd)))
rd$observed[c(3, 10)] <- NA
units <- sort(unique(rd$unit))
rows_fits <- suppressWarnings(list(
  many = trudavex_fit_many(rd, unit, observed, time, multiplier, retention),
  joint = trudavex_fit_many(rd, unit, observed, time, multiplier, retention,
                            shared = c("timeOffset", "firstRate")),
  population = trudavex_fit_many(rd, unit, observed, time, multiplier,
                                 retention,
                                 shared = c("timeOffset", "firstRate",
                                            "defaultRetention", "dispersion"),
                                 random = "secondRate")))
later <- rd[rd$time > 20, ]

# What each series' own view (x[["s02"]], a single fit's methods) gives,
# put on the rows of frame that the series has.
on_series_rows <- function(x, frame, f) {
  out <- rep(NA_real_, nrow(frame))
  for (s in units) out[frame$unit == s] <- f(x[[s]], frame[frame$unit == s, ])
  out
}

test_that("fitted, residuals, predict and augment answer in the data's rows", {
  skip_if_not_installed("generics")
  cases <- list(
    fitted = list(frame = rd, all = function(x) fitted(x),
                  one = function(v, rows) fitted(v)),
    pearson = list(frame = rd,
                   all = function(x) residuals(x, type = "pearson"),
                   one = function(v, rows) residuals(v, type = "pearson")),
    predict = list(frame = rd, all = function(x) predict(x)$fit,
                   one = function(v, rows) predict(v)$fit),
    newdata = list(frame = later,
                   all = function(x) predict(x, newdata = later)$fit,
                   one = function(v, rows) predict(v, newdata = rows)$fit),
    augment = list(frame = rd,
                   all = function(x) generics::augment(x)$.fitted,
                   one = function(v, rows) predict(v)$fit),
    augment_data = list(frame = rd,
                        all = function(x) generics::augment(x, data = rd)$.resid,
                        one = function(v, rows) residuals(v)),
    augment_newdata = list(
      frame = later,
      all = function(x) generics::augment(x, newdata = later)$.fitted,
      one = function(v, rows) predict(v, newdata = rows)$fit))
  for (kind in names(rows_fits)) for (name in names(cases)) {
    x <- rows_fits[[kind]]
    case <- cases[[name]]
    expect_identical(unname(case$all(x)),
                     on_series_rows(x, case$frame, case$one),
                     info = paste(kind, name))
  }
})

test_that("NA observations stay rows, and the grouping columns come along", {
  skip_if_not_installed("generics")
  missing <- is.na(rd$observed)
  for (kind in names(rows_fits)) {
    x <- rows_fits[[kind]]
    f <- fitted(x)
    expect_named(f, rownames(rd))
    expect_identical(is.na(f), stats::setNames(missing, rownames(rd)),
                     info = kind)
    expect_identical(is.na(residuals(x)), is.na(f), info = kind)
    expect_named(fitted(x, series = "s03"), rownames(rd)[rd$unit == "s03"])
    p <- predict(x)
    expect_identical(p$unit, rd$unit, info = kind)
    expect_false(anyNA(p$fit), info = kind)
    expect_identical(predict(x, newdata = later)$unit, later$unit)
    # augment(data =) is the data as given, with the added columns.
    a <- generics::augment(x, data = rd)
    expect_identical(a[names(rd)], `rownames<-`(rd, NULL), info = kind)
    expect_identical(is.na(a$.resid), unname(missing), info = kind)
    expect_identical(generics::augment(x)$unit, rd$unit, info = kind)
  }
  pop <- rows_fits$population
  expect_identical(generics::augment(pop, data = rd)$.fixed,
                   predict(pop, level = 0)$fit)
})

test_that("simulate() draws every series on the data's rows, the seed giving them again", {
  for (kind in names(rows_fits)) {
    x <- rows_fits[[kind]]
    a <- simulate(x, 2L, seed = 7)
    expect_identical(a, simulate(x, 2L, seed = 7), info = kind)
    expect_identical(nrow(a), nrow(rd), info = kind)
    expect_identical(a$unit, rd$unit, info = kind)
    # One draw: the series in turn, each along its whole schedule.
    set.seed(7)
    want <- rep(NA_real_, nrow(rd))
    for (s in units) {
      p <- predict(x[[s]], columns = "totalVariance")
      want[rd$unit == s] <- stats::rnorm(nrow(p), p$fit,
                                         sqrt(pmax(p$totalVariance, 0)))
    }
    expect_equal(simulate(x, 1L, seed = 7)$sim_1, want, tolerance = 1e-12,
                 info = kind)
  }
})

test_that("x[['a series']] is that series' part, and an unknown name is refused", {
  for (kind in names(rows_fits)) {
    x <- rows_fits[[kind]]
    expect_identical(fitted(x[["s02"]]), unname(fitted(x)[rd$unit == "s02"]),
                     info = kind)
    expect_identical(fitted(x[[2]]), fitted(x[["s02"]]), info = kind)
    k <- coef(x[["s02"]])
    expect_equal(k, unlist(coef(x)[2L, names(k)]), tolerance = 1e-15,
                 info = kind)
    expect_error(x[["s09"]], "'i' is 's09', which is not a series",
                 info = kind)
    expect_error(fitted(x, series = "s09"), "'series' names 's09'",
                 info = kind)
  }
  expect_output(print(rows_fits$joint[["s02"]]), "Series 's02' of a joint")
})

test_that("tidy() and glance() have the same columns in every kind of fit", {
  skip_if_not_installed("generics")
  single <- rows_fits$many[["s01"]]
  tidied <- c("effect", "term", "estimate", "std.error", "conf.low",
              "conf.high")
  glanced <- c("logLik", "AIC", "BIC", "nobs", "df", "df.residual", "series",
               "shared", "random", "converged", "positiveDefinite", "status",
               "trusted")
  expect_named(generics::tidy(single, conf.int = TRUE), tidied)
  expect_named(generics::glance(single), glanced)
  for (kind in names(rows_fits)) {
    x <- rows_fits[[kind]]
    expect_named(generics::tidy(x, conf.int = TRUE), c("unit", tidied),
                 info = kind)
    expect_named(generics::glance(x), c(if (kind == "many") "unit", glanced),
                 info = kind)
  }
  g <- generics::glance(rows_fits$many)
  expect_identical(g[g$unit == "s01", glanced], generics::glance(single))
  expect_identical(generics::glance(rows_fits$population)$random,
                   "secondRate")
})

test_that("the rows of a series without a fit are NA rows", {
  skip_if_not_installed("generics")
  bad <- rd[rd$unit == "s04", ]
  bad$unit <- "s05"
  bad$observed <- NA
  d <- rbind(rd, bad)
  d <- d[order(d$time), ]
  m <- suppressWarnings(trudavex_fit_many(d, unit, observed, time,
                                          multiplier, retention))
  failed <- d$unit == "s05"
  fitted_rows <- !failed & !is.na(d$observed)
  expect_identical(unname(!is.na(fitted(m))), fitted_rows)
  expect_identical(!is.na(predict(m)$fit), !failed)
  expect_identical(!is.na(simulate(m, seed = 1)$sim_1), !failed)
  a <- generics::augment(m, data = d)
  expect_identical(a$observed, d$observed)
  expect_identical(!is.na(a$.fitted), !failed)
  g <- generics::glance(m)
  expect_identical(g$status[g$unit == "s05"], "not fitted")
  expect_error(predict(m, newdata = bad),
               "'newdata' has rows of series 's05', which has no fit")
})
