# The verdict table and its checks, on data that ship with R: an
# unbounded likelihood named, fits short of another start's maximum, equal
# rates, the variance's scale; and the functions every kind of fit shares
# over the table.

fit_of <- function(d, ...) suppressWarnings(trudavex_fit(conc, Time, data = d,
                                                         ...))
row_of <- function(fit, check) {
  table <- trudavex_checks(fit)
  table[table$check == check, ]
}

test_that("the verdict table has one row per check, and its status, line and prints read it alone", {
  rows <- TrudavexT:::verdict_rows
  status <- TrudavexT:::verdict_status
  cases <- list(
    list(ok = c(TRUE, TRUE, TRUE), expect = "trusted"),
    list(ok = c(TRUE, FALSE, TRUE), expect = "not bounded"),
    list(ok = c(TRUE, FALSE, FALSE), expect = "not bounded"),
    list(ok = c(FALSE, FALSE, TRUE), expect = "cannot be trusted"),
    list(ok = c(NA, TRUE, NA), expect = "trusted"))
  for (case in cases) {
    table <- rows("", c("converged", "bounded", "varianceScale"), case$ok,
                  NA, c("c", "the data do not bound firstRate (x): y", "v"))
    expect_identical(status(table), stats::setNames(case$expect, ""),
                     info = case$expect)
  }
  many <- rbind(rows("a", "converged", TRUE, 0, "fine"),
                rows("b", "fitted", FALSE, NA, "the fit failed: x"),
                rows("c", "startsAgree", FALSE, 1.2, "another start"),
                rows("d", "bounded", FALSE, 1, "the data do not bound q (q)"))
  expect_identical(status(many), c(a = "trusted", b = "not fitted",
                                   c = "cannot be trusted",
                                   d = "not bounded"))
  expect_identical(TrudavexT:::verdict_line(many), paste(
    "of 4 series, 1 failed and 1 has a fit that cannot be trusted and 1 has",
    "a constant the data do not bound: see summary()"))
  single <- rows("", c("converged", "bounded", "varianceScale"),
                 c(FALSE, FALSE, FALSE), NA,
                 c("did not converge", "the data do not bound firstRate, dispersion (a; b): c",
                   "mean squared Pearson residual"))
  expect_identical(TrudavexT:::verdict_line(single), paste(
    "the fit fails the checks converged, bounded (firstRate, dispersion at",
    "a limit): see summary() or trudavex_checks()"))
  expect_identical(TrudavexT:::verdict_print_lines(single), c(
    "Cannot be trusted as it stands: failed check converged; see summary() or trudavex_checks()",
    "Not bounded by the data: firstRate, dispersion",
    "Note: varianceScale"))
  summary_lines <- TrudavexT:::verdict_summary_lines(single)
  expect_true("  * did not converge" %in% summary_lines)
  expect_true("  * mean squared Pearson residual" %in% summary_lines)
  expect_null(TrudavexT:::verdict_line(rows("", "converged", TRUE, 0, "")))
  expect_error(rows("", "nope", TRUE, NA, ""), "no check is called 'nope'")
  # One statement that several parts share is said once.
  expect_identical(
    TrudavexT:::statement_lines(c("s1", "shared", "s2", ""),
                                c("m", "m", "m", "n")),
    c("  shared block; series s1, s2: m", "  the fit: n"))
})

test_that("a zero at time 0 makes the log-likelihood unbounded, and the fit names it instead of reporting results", {
  raw <- subject(Theoph, 2)
  fit <- fit_of(raw)
  bounded <- row_of(fit, "likelihoodBounded")
  expect_false(bounded$ok)
  expect_identical(bounded$value, 1)
  expect_match(bounded$message, paste0(
    "the log-likelihood is unbounded: as timeOffset -> 0, the model's mean ",
    "and variance at observation 1 \\(time 0, observed 0\\) go to 0 ",
    "together.*set it to NA"))
  # Nothing else about the optimum is judged, and nothing reported as a
  # result: no standard errors, no intervals, no profile.
  others <- trudavex_checks(fit)
  others <- others[others$check != "likelihoodBounded", ]
  expect_true(all(is.na(others$ok)))
  expect_true(all(others$message == "not judged: the log-likelihood is unbounded"))
  expect_warning(v <- vcov(fit), "no covariance: the log-likelihood is unbounded")
  expect_true(all(is.na(v)))
  expect_true(all(is.na(suppressWarnings(confint(fit)))))
  expect_error(profile(fit), "no profile: the log-likelihood is unbounded",
               class = "trudavex_unbounded")
  expect_error(confint(fit, "secondRate", method = "profile"),
               "no profile: the log-likelihood is unbounded")
  expect_output(print(fit), "Log-likelihood unbounded \\(the optimiser stopped at")
  expect_output(print(fit), "Cannot be trusted as it stands: failed check likelihoodBounded")
  expect_output(print(summary(fit)), "cannot be trusted as it stands:\n  \\* the log-likelihood is unbounded")
  expect_warning(trudavex_fit(conc, Time, data = raw),
                 "fails the check likelihoodBounded")
  # The same subject with its zero set to NA, and a subject whose first
  # value is not 0, have bounded likelihoods.
  for (d in list(subject(Theoph, 2, blank_zeros = TRUE), subject(Theoph, 1)))
    expect_true(row_of(fit_of(d), "likelihoodBounded")$ok)
})

test_that("a retention category observed only as 0 makes the log-likelihood unbounded too", {
  d <- trudavex_example[seq(1, 400, by = 5), ]
  high <- which(d$retention == "high")
  d$observed[high] <- 0
  fit <- suppressWarnings(trudavex_fit(observed, time, multiplier, retention,
                                       data = d))
  bounded <- row_of(fit, "likelihoodBounded")
  expect_false(bounded$ok)
  expect_identical(bounded$value, as.double(length(high)))
  expect_match(bounded$message, sprintf(
    "as retentionTable1 -> 1, .* at observations %d \\(time %s, observed 0\\)",
    high[1], format(d$time[high[1]], digits = 6)))
  expect_match(bounded$message, "and 40 more go to 0 together.*set them to NA")
})

test_that("many fits name the series whose log-likelihood is unbounded", {
  raw <- as.data.frame(Theoph)
  raw <- raw[raw$Subject %in% c("1", "2", "3"), ]
  fits <- suppressWarnings(trudavex_fit_many(raw, "Subject", conc, Time))
  expect_identical(names(TrudavexT:::unbounded_series(fits)), c("3", "2"))
  checks <- trudavex_checks(fits)
  expect_identical(names(checks), c("part", "check", "ok", "value", "message"))
  unbounded <- checks[checks$check == "likelihoodBounded" & !checks$ok, ]
  expect_identical(unbounded$part, c("3", "2"))
  expect_identical(unname(TrudavexT:::series_status(fits)[c("3", "2")]),
                   c("cannot be trusted", "cannot be trusted"))
  # The statement the two series share is said once, for both.
  expect_output(print(fits), "series 3, 2: the log-likelihood is unbounded")
})

test_that("the default fit reaches the best of 20 starts where its first start does not", {
  # Indometh subjects 1 and 5: the best grid point leads to a maximum 4
  # and 0.25 below the best; the further grid starts reach the best.
  for (s in c(1, 5)) {
    d <- subject(Indometh, s)
    fit <- fit_of(d)
    first <- fit_of(d, start = fit$start)
    set.seed(s)
    best <- fit_of(d, starts = 20)
    expect_lt(first$loglik, best$loglik - 0.2)
    expect_gt(fit$loglik, best$loglik - 0.1)
    expect_identical(fit$starts$kind[1], "start")
    expect_true(all(c("grid", "swap", "reset") %in% fit$starts$kind))
  }
  # A fit from its first start alone, where every check passes, runs no
  # further start.
  expect_identical(nrow(trudavex_fit(observed, time, multiplier, retention,
                                     data = trudavex_example)$starts), 1L)
})

test_that("startsAgree fails when another start alone reached a higher maximum", {
  row <- function(objective, kind = rep("jitter", length(objective))) {
    kind[1] <- "start"
    TrudavexT:::starts_row(TrudavexT:::start_agreement(
      data.frame(objective = objective, kind = kind)))
  }
  cases <- list(
    list(objective = 10, ok = TRUE, message = "^one start$"),
    list(objective = c(10, 10.05, 12), ok = TRUE,
         message = "^the first of 3 starts"),
    list(objective = c(11.2, 10, 10.02), ok = TRUE,
         message = "^2 of 3 starts reached the highest log-likelihood, 1.2 above"),
    list(objective = c(11.2, 10, 12), ok = FALSE,
         message = "^another start reached a log-likelihood 1.2 higher than the first, and no other start of the 3"),
    list(objective = c(11.2, 10), kind = c("start", "swap"), ok = TRUE,
         message = "^the first of 2 starts \\(or it with the rates swapped\\)"))
  for (case in cases) {
    r <- if (is.null(case$kind)) row(case$objective)
         else row(case$objective, case$kind)
    expect_identical(r$ok, case$ok, info = case$message)
    expect_match(r$message, case$message)
  }
  # On data: the fit's table keeps the kinds and counts of its starts.
  fit <- fit_of(subject(Indometh, 1))
  expect_identical(row_of(fit, "startsAgree")$check, "startsAgree")
  expect_true(all(fit$starts$evaluations > 0))
})

test_that("equal rates are named, and the decrement there is not noise", {
  # Theoph subjects 2, 4 and 5 (zeros blanked) end with the rates equal to
  # 1e-5 and closer, where the entry points' gradient is noise.
  for (s in c(2, 4, 5)) {
    fit <- fit_of(subject(Theoph, s, blank_zeros = TRUE))
    rates <- row_of(fit, "distinctRates")
    expect_false(rates$ok)
    expect_lt(rates$value, 1e-4)
    expect_match(rates$message, paste0(
      "firstRate and secondRate are equal to 4 digits .* the model's formula ",
      "is undefined at equal rates, and the two rates can swap roles"))
    expect_true(row_of(fit, "smallGradient")$ok, info = s)
    expect_lt(fit$checks$decrement, fit$control$decrement)
  }
  # The twins about equal rates give the gradient of smooth function: here
  # one where the formula is accurate, against its own gradient.
  fit <- fit_of(subject(Indometh, 2))
  x <- fit$coefficients
  twin <- TrudavexT:::rates_twin(fit$series, x, fit$free,
                                 rep(FALSE, sum(fit$free)))
  exact <- attr(TrudavexT:::series_loglik_gradient(fit$series, unname(x)),
                "gradient")
  expect_equal(unname(twin$gradient), -exact, tolerance = 1e-4)
})

test_that("the fit library evaluates the likelihood's limit at equal rates", {
  # Needs the fit library's evaluation near equal rates: until it is
  # there, the log-likelihood at exactly equal rates is undefined (-Inf)
  # and this test is skipped with the reason below.
  skip_if_not(TrudavexT:::native_equal_rates(),
              "the fit library does not evaluate the limit at equal rates yet")
  fit <- fit_of(subject(Theoph, 2, blank_zeros = TRUE))
  x <- fit$coefficients
  x[["log(secondRate)"]] <- x[["log(firstRate)"]]
  at <- TrudavexT:::series_loglik_gradient(fit$series, unname(x))
  expect_true(is.finite(at))
  twin <- TrudavexT:::rates_twin(fit$series, x, fit$free,
                                 rep(FALSE, sum(fit$free)))
  expect_equal(-attr(at, "gradient"), unname(twin$gradient), tolerance = 1e-4)
  apart <- x
  apart[["log(firstRate)"]] <- x[["log(firstRate)"]] + 1e-7
  expect_equal(as.vector(at),
               TrudavexT:::series_loglik(fit$series, unname(apart), -Inf),
               tolerance = 1e-9)
})

test_that("a variance model that does not suit the data's units is a note", {
  # Theoph subject 10: a mean squared Pearson residual of 0.45.
  fit <- fit_of(subject(Theoph, 10))
  scale <- row_of(fit, "varianceScale")
  expect_false(scale$ok)
  expect_equal(scale$value, mean(residuals(fit, type = "pearson")^2),
               tolerance = 1e-12)
  expect_lt(scale$value, 0.5)
  expect_match(scale$message, "far below 1: .* see \\?trudavex on units")
  # A note: it leaves the fit's status alone, and the prints list it apart.
  expect_identical(TrudavexT:::verdict_status(trudavex_checks(fit))[[1]],
                   "not bounded")
  expect_output(print(fit), "Note: varianceScale")
  expect_output(print(summary(fit)), "Note:\n  \\* the mean squared Pearson")
  # The same data in units 1000 times smaller: the residuals' spread
  # grows faster than the model's variances.
  small <- subject(Theoph, 10)
  small$conc <- small$conc * 1000
  expect_gt(row_of(fit_of(small), "varianceScale")$value, scale$value)
  example <- trudavex_fit(observed, time, multiplier, retention,
                          data = trudavex_example)
  expect_true(row_of(example, "varianceScale")$ok)
})

test_that("estimates at a limit are marked in the prints of many fits", {
  d <- as.data.frame(Indometh)
  d <- d[d$Subject %in% c("1", "2"), ]
  fits <- suppressWarnings(trudavex_fit_many(d, "Subject", conc, time))
  marks <- TrudavexT:::series_limit_labels(fits)
  expect_identical(marks[["1"]][["firstRate"]], "-> Inf")
  printed <- capture.output(print(fits))
  expect_match(printed[grepl("^1 ", printed)], "-> Inf")
  expect_output(print(summary(fits)), "-> Inf")
})
