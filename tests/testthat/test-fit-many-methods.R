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
  # Profiles are each series' own, under its name, read as every profile.
  prof <- profile(m, "secondRate")
  expect_s3_class(prof, c("profile.trudavex_fit_many", "profile.trudavex_fit",
                          "profile"), exact = TRUE)
  expect_identical(names(prof), sprintf("%s:secondRate", c("a", "b", "c")))
  alone <- profile(fits[[2]], "secondRate")
  expect_identical(prof[["b:secondRate"]], alone$secondRate)
  expect_identical(unname(confint(prof)["b:secondRate", ]),
                   unname(confint(alone)[1, ]))
  long <- confint(m, "secondRate", method = "profile")
  expect_identical(unname(cbind(long$lower, long$upper)),
                   unname(confint(prof)))
  expect_identical(unique(as.data.frame(prof)$parameter), names(prof))

  f <- fitted(m)
  expect_identical(unname(f[d$animal == "b"]), fitted(fits[[2]]))
  r <- residuals(m, type = "pearson")
  expect_identical(unname(r[d$animal == "a"]),
                   residuals(fits[[1]], type = "pearson"))
  p <- predict(m)
  expect_identical(p$fit[p$animal == "c"], predict(fits[[3]])$fit)
  expect_identical(p$times[p$animal == "b"], d$time[d$animal == "b"])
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

# Three series of every other row of the example, batch 2 leaving
# timeOffset at its limit 0 (every other check passed).
limit_data <- function() {
  d <- trudavex_example[seq(1, nrow(trudavex_example), by = 2), ]
  d$batch <- rep_len(c(10, 2, 7), nrow(d))
  rownames(d) <- NULL
  d
}
ld <- limit_data()
lm3 <- suppressWarnings(trudavex_fit_many(ld, "batch", observed, time,
                                          multiplier, retention))

test_that("the parameter table holds every series' constants, and coef, vcov, confint and tidy read it", {
  p <- lm3$parameters
  expect_identical(names(p), c("part", "constant", "term", "estimate",
                               "role", "std.error"))
  expect_identical(unique(p$part), c("2", "7", "10"))
  for (name in c("2", "7", "10")) {
    fit <- lm3[[name]]
    rows <- p[p$part == name, ]
    expect_identical(rows$estimate, unname(coef(fit, scale = "unbounded")))
    expect_identical(rows$std.error, fit$parameters$std.error)
  }
  expect_identical(p$role[p$part == "2" & p$constant == "timeOffset"],
                   "limit")
  # vcov: the series' blocks on the diagonal, 0 across series, NA in the
  # row and column of the constant at a limit.
  v <- vcov(lm3)
  expect_identical(dim(v), c(24L, 24L))
  expect_identical(rownames(v)[c(1, 9, 24)],
                   c("2:timeOffset", "7:timeOffset", "10:multiplierTable1"))
  expect_true(all(is.na(v["2:timeOffset", ])))
  own <- grepl("^7:", rownames(v))
  expect_identical(unname(v[own, own]), unname(vcov(lm3[["7"]])))
  expect_true(all(v[own, grepl("^10:", rownames(v))] == 0))
  expect_identical(rownames(vcov(lm3, series = "10", scale = "unbounded"))[1],
                   "10:log(timeOffset)")
  expect_error(vcov(lm3, series = "3"), "'series' names '3', which is not a series")
  ci <- confint(lm3, "timeOffset")
  expect_true(all(is.na(ci[ci$batch == 2, c("lower", "upper")])))
  expect_identical(unname(unlist(ci[ci$batch == 7, c("lower", "upper")])),
                   unname(confint(lm3[["7"]], "timeOffset")[1, ]))
  shown <- capture.output(print(lm3))
  expect_true(any(grepl("^2 +-> 0 ", shown)))
  expect_false(any(grepl("e-0[5-9]|e-[1-9][0-9]", shown)))
  skip_if_not_installed("generics")
  t <- generics::tidy(lm3)
  expect_identical(nrow(t), 24L)
  expect_true(is.na(t$std.error[t$batch == 2 & t$term == "timeOffset"]))
})

test_that("start and fixed take coef() and tidy() of many fits, by series", {
  refit <- function(...) suppressWarnings(
    trudavex_fit_many(ld, "batch", observed, time, multiplier, retention,
                      ...))
  starts <- list(natural = coef(lm3), unbounded = coef(lm3, scale = "unbounded"))
  if (requireNamespace("generics", quietly = TRUE))
    starts$tidy <- generics::tidy(lm3)
  for (form in names(starts)) {
    again <- refit(start = starts[[form]])
    # On the natural scale a start comes back to the last bits only.
    for (name in c("2", "7", "10"))
      expect_equal(again[[name]]$settings$start,
                   coef(lm3[[name]], scale = "unbounded"),
                   tolerance = if (form == "unbounded") 0 else 1e-14,
                   info = paste(form, name))
  }
  held <- refit(fixed = coef(lm3)[c("batch", "dispersion")])
  expect_identical(unname(coef(held)$dispersion), coef(lm3)$dispersion)
  expect_identical(unique(held$parameters$role[
    held$parameters$constant == "dispersion"]), "fixed")
  cases <- list(
    list(quote(refit(start = coef(lm3)[-1, ])),
         "'start' as a data frame by series needs a row for every series .*'2' has none"),
    list(quote(refit(start = transform(coef(lm3), batch = batch + 1))),
         "needs a row for every series"),
    list(quote(refit(fixed = data.frame(term = "dispersion", estimate = "a"))),
         "'fixed' as a tidy\\(\\) table must have numeric estimates"),
    list(quote(refit(start = data.frame(batch = 5, term = "dispersion",
                                        estimate = 1))),
         "'start' row 1 belongs to no series"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

test_that("a series lacking a level takes its start by the names of the whole data", {
  d <- simulated_series()
  m <- suppressWarnings(trudavex_fit_many(d, "animal", observed, time,
                                          multiplier, retention))
  again <- suppressWarnings(trudavex_fit_many(
    d, "animal", observed, time, multiplier, retention, start = coef(m)))
  for (name in c("a", "b", "c"))
    expect_equal(again[[name]]$settings$start,
                 coef(m[[name]], scale = "unbounded"), tolerance = 1e-14,
                 info = name)
  expect_match(again$notes[["c"]], "'retentionTable1' not estimated")
})

test_that("fitted, residuals, predict and augment give the series' own on their rows", {
  f <- fitted(lm3)
  expect_named(f, rownames(ld))
  expect_identical(unname(f[ld$batch == 7]), fitted(lm3[["7"]]))
  expect_identical(unname(fitted(lm3, series = "7")), fitted(lm3[["7"]]))
  r <- residuals(lm3, type = "pearson", series = c("10", "2"))
  expect_named(r, rownames(ld)[ld$batch %in% c(2, 10)])
  expect_identical(predict(lm3, series = 2)$fit, predict(lm3[["7"]])$fit)
  skip_if_not_installed("generics")
  a <- generics::augment(lm3, se_fit = TRUE)
  one <- generics::augment(lm3[["10"]], se_fit = TRUE)
  expect_identical(names(a), c("batch", names(one)))
  expect_identical(`rownames<-`(a[a$batch == 10, names(one)], NULL), one)
  # With the data the fits were made from, each series takes its rows.
  b <- generics::augment(lm3, data = ld)
  expect_identical(b$time[b$batch == 2], ld$time[ld$batch == 2])
  expect_identical(b$.resid, a$.resid)
  n <- generics::augment(lm3, newdata = ld[ld$batch == 7, ][1:5, ])
  expect_identical(n$.fitted, predict(lm3[["7"]])$fit[1:5])
  expect_error(generics::augment(lm3, data = ld[-1, ]),
               "'data' has 66 rows, but the fit has 67 observations")
})

test_that("update() refits with any argument changed", {
  faster <- suppressWarnings(update(lm3, cl = 2))
  expect_identical(coef(faster), coef(lm3))
  expect_match(faster$engine, "2")
  held <- suppressWarnings(update(lm3, fixed = list(dispersion = 1)))
  expect_identical(unique(coef(held)$dispersion), 1)
  joint <- suppressWarnings(update(lm3, shared = "secondRate"))
  expect_s3_class(joint, "trudavex_fit_joint")
  expect_length(unique(coef(joint)$secondRate), 1L)
  expect_s3_class(suppressWarnings(update(joint, shared = NULL)),
                  "trudavex_fit_many")
  # The separate fits a joint fit keeps are fitted again alone.
  expect_s3_class(suppressWarnings(update(joint$separate)),
                  "trudavex_fit_many")
})

test_that("update() of many and joint fits takes the unchanged arguments from the fit", {
  data <- ld
  held <- list(dispersion = 1)
  fit <- function(...) suppressWarnings(trudavex_fit_many(
    data, "batch", observed, time, multiplier, retention, fixed = held, ...))
  many <- fit()
  joint <- fit(shared = "secondRate")
  data$observed <- data$observed * 2
  held <- list(dispersion = 3)
  for (first in list(many, joint)) {
    again <- suppressWarnings(update(first))
    expect_identical(coef(again), coef(first))
    expect_identical(again$call, first$call)
    expect_equal(unique(coef(suppressWarnings(update(
      first, fixed = held)))$dispersion), 3, tolerance = 1e-15)
  }
  expect_identical(suppressWarnings(update(joint))$separate$call, many$call)
})
