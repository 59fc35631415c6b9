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
    set.seed(s)
    best <- fit_of(d, starts = 20)
    # The fit from the first start alone: the table's first run.
    expect_lt(-fit$starts$objective[1], best$loglik - 0.2)
    expect_gt(fit$loglik, best$loglik - 0.1)
    expect_identical(fit$starts$kind[1], "start")
    expect_true(all(c("grid", "swap", "reset") %in% fit$starts$kind))
  }
  # A fit from its first start alone, where every check passes, runs no
  # further start.
  expect_identical(nrow(trudavex_fit(observed, time, multiplier, retention,
                                     data = trudavex_example)$starts), 1L)
})

test_that("a short series' default fit reaches the corner its other starts miss", {
  # Theoph subjects 10 and 7 (every other observed value) and 10 (two of
  # every three): the highest maximum is at firstRate -> Inf with
  # defaultRetention -> 0, which the default start and its grid, swap and
  # reset starts missed by 1.47, 0.41 and 0.12 (their fits' log-likelihoods
  # below, bench/best-basin.R).
  cases <- list(list(s = 10, keep = function(i) i %% 2 == 1, missed = -3.1665),
                list(s = 7, keep = function(i) i %% 2 == 1, missed = -0.6142),
                list(s = 10, keep = function(i) i %% 3 != 0, missed = -10.1021))
  for (case in cases) {
    d <- subject(Theoph, case$s, blank_zeros = TRUE)
    d <- d[!is.na(d$conc), ]
    d <- d[case$keep(seq_len(nrow(d))), ]
    seed <- .Random.seed
    fit <- fit_of(d)
    # The default fit's starts are a fixed design: no random numbers.
    expect_identical(.Random.seed, seed)
    set.seed(case$s)
    best <- fit_of(d, starts = 20)
    expect_gt(fit$loglik, case$missed + 0.1)
    expect_gt(fit$loglik, best$loglik - 0.1)
    corners <- fit$starts[fit$starts$kind == "corner", ]
    expect_lt(min(corners$objective), -fit$loglik + TrudavexT:::same_optimum)
    expect_true(all(c("firstRate", "defaultRetention") %in%
                      fit$parameters$constant[fit$parameters$role == "limit"]))
    checks <- trudavex_checks(fit)
    expect_true(checks$ok[checks$check == "startsAgree"])
  }
})

test_that("a fixed constant's corners are not tried, nor a swap of a fixed rate", {
  d <- subject(Theoph, 1, blank_zeros = TRUE)
  corners <- c("log(firstRate)", "log(timeOffset)",
               "log(-log(defaultRetention))", "log(dispersion)")
  # fixed, the corners (2^k - 1 of the k free corner constants) and the
  # corners with the rates swapped (those without firstRate, where both
  # rates are free).
  cases <- list(list(fixed = NULL, corner = 15L, swap = 7L),
                list(fixed = list(dispersion = 0.05), corner = 7L, swap = 3L),
                list(fixed = list(secondRate = 0.1), corner = 15L, swap = 0L),
                list(fixed = list(timeOffset = 0.1, defaultRetention = 0.5,
                                  dispersion = 0.05), corner = 1L, swap = 0L))
  for (case in cases) {
    fit <- fit_of(d, fixed = case$fixed)
    runs <- fit$starts
    expect_identical(sum(runs$kind == "corner"), case$corner)
    expect_identical(sum(runs$kind == "corner swap"), case$swap)
    box <- TrudavexT:::fit_box(names(runs$from[[1]]), fit$series)
    free <- intersect(corners, names(runs$from[[1]]))
    edge <- ifelse(TrudavexT:::corner_limits[free] > 0,
                   box$upper[free] - TrudavexT:::corner_depth,
                   box$lower[free] + TrudavexT:::corner_depth)
    # Each corner start puts a different subset of the free corner
    # constants at their corner.
    at <- vapply(runs$from[runs$kind == "corner"], function(from)
      paste(free[from[free] == edge], collapse = ","), "")
    expect_false(any(at == "" | duplicated(at)))
    expect_identical(sum(runs$kind == "spread"), TrudavexT:::spread_count)
  }
})

test_that("the log-likelihood is more than rounding down to the rates' floor", {
  # Soybean plots whose fits send both rates to the slowest the schedule
  # resolves (rate_floor()). With the rates there, just outside the band
  # where the fit library takes its form at equal rates, the entry points'
  # difference of the rates' terms must still leave the log-likelihood
  # smooth: at a tenth of the floor it scatters by 2 to 8 over steps of
  # 1e-6, and starts ending there read as maxima 0.1 to 0.3 higher than
  # the limit the default fit reached.
  scatter <- function(fn, x) {
    set.seed(4)
    s <- seq(-1e-6, 1e-6, length.out = 41)
    max(vapply(1:4, function(r) {
      u <- stats::rnorm(length(x))
      v <- vapply(s, function(a) fn(x + a * u / sqrt(sum(u^2))), 0)
      diff(range(stats::residuals(stats::lm(v ~ s + I(s^2)))))
    }, 0))
  }
  soybean <- as.data.frame(nlme::Soybean)
  for (plot in c("1990P1", "1988P6")) {
    d <- soybean[soybean$Plot == plot, ]
    fit <- suppressWarnings(trudavex_fit(weight, Time, data = d))
    x <- fit$coefficients
    floor <- log(TrudavexT:::rate_floor(d$Time))
    expect_lt(abs(x[["log(secondRate)"]] - floor), 0.01)
    x[["log(secondRate)"]] <- floor
    x[["log(firstRate)"]] <- floor + 1.01 * TrudavexT:::equal_rates_band
    objective <- trudavex_objective(d$weight, d$Time)
    expect_lt(scatter(objective$fn, x), 0.03)
  }
  # 1988P6: the default fit and the best of 20 starts agree.
  set.seed(187)
  best <- suppressWarnings(trudavex_fit(weight, Time, data = d, starts = 20))
  expect_lt(best$loglik - fit$loglik, 0.01)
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
         message = "^the first of 2 starts \\(or it with the rates swapped\\)"),
    # A user's start against the package's default start (and its grid).
    list(objective = c(11.2, 10, 10.01), kind = c("start", "default",
                                                   "default grid"),
         ok = TRUE, message = paste(
           "^the package's default start reached a log-likelihood 1.2",
           "higher than your 'start': the fit is at the default start's")),
    list(objective = c(11.2, 10), kind = c("start", "default"), ok = TRUE,
         message = "^the package's default start reached a log-likelihood 1.2"),
    list(objective = c(10, 11.2), kind = c("start", "default"), ok = TRUE,
         message = paste("^your 'start' reached the highest log-likelihood",
                         "of the 2 starts, 1.2 above the package's")),
    list(objective = c(10, 10.05), kind = c("start", "default"), ok = TRUE,
         message = "^your 'start' and the package's default start reached the same maximum"),
    list(objective = c(10.5, 10.4, 10, 12),
         kind = c("start", "default", "jitter", "jitter"), ok = FALSE,
         message = "^another start reached a log-likelihood 0.5 higher"))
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
  # A shared constant at a limit is marked in every series' row as well as
  # in the shared block.
  d <- as.data.frame(Theoph)
  d$conc[d$Time == 0 & d$conc == 0] <- NA
  d <- d[d$Subject %in% c("2", "3", "4"), ]
  joint <- suppressWarnings(
    trudavex_fit_many(d, "Subject", conc, Time, shared = "timeOffset"))
  width <- options(width = 250)
  on.exit(options(width))
  printed <- capture.output(print(joint))
  rows <- printed[grepl("^[234] ", printed)]
  expect_length(rows, 3L)
  expect_true(all(grepl("^\\S+ +\\S+ +-> 0 ", rows)))
})

test_that("a user's start is compared with the package's default start, and the higher maximum is the fit", {
  far <- list(firstRate = 100, secondRate = 0.001)
  near <- list(timeOffset = 0.01, firstRate = 0.05, secondRate = 20)
  cases <- list(
    list(data = subject(Indometh, 1), start = far, same = FALSE),
    list(data = subject(Theoph, 1, blank_zeros = TRUE), start = far,
         same = FALSE),
    list(data = subject(Theoph, 2, blank_zeros = TRUE), start = near,
         same = TRUE),
    list(data = subject(Theoph, 2, blank_zeros = TRUE), start = far,
         fixed = list(dispersion = 0.1), same = FALSE))
  for (case in cases) {
    label <- paste(deparse(case$start), deparse(case$fixed))
    default <- fit_of(case$data, fixed = case$fixed)
    fit <- fit_of(case$data, start = case$start, fixed = case$fixed)
    kinds <- fit$starts$kind
    expect_identical(kinds[1], "start", label = label)
    expect_true("default" %in% kinds, label = label)
    # Both starts hold the fixed constants, and the fit is the higher
    # maximum: the default fit's.
    for (k in names(case$fixed))
      expect_equal(coef(fit)[[k]], case$fixed[[k]], label = label)
    expect_equal(fit$loglik, default$loglik, tolerance = 1e-6, label = label)
    # The fit is at the best maximum either way, so the check passes, and
    # says where the user's start fell short.
    row <- row_of(fit, "startsAgree")
    expect_true(row$ok, label = label)
    if (case$same) {
      expect_match(row$message, "reached the same maximum", label = label)
    } else {
      # The number is what the user's start fell short by.
      short <- fit$loglik + fit$starts$objective[1]
      expect_gt(short, 0.1, label = label)
      expect_equal(row$value, short, tolerance = 1e-8, label = label)
      expect_match(row$message, sprintf(paste(
        "^the package's default start reached a log-likelihood %s higher",
        "than your 'start': the fit is at the default start's maximum"),
        format(signif(short, 3))), label = label)
      expect_identical(TrudavexT:::verdict_status(fit$verdicts)[[1]],
                       TrudavexT:::verdict_status(default$verdicts)[[1]],
                       label = label)
    }
  }
  # Without a start there is no comparison.
  expect_false(any(startsWith(fit_of(subject(Indometh, 1))$starts$kind,
                              "default")))
})

test_that("a constant the data barely inform fails informed, and no interval shows its absurd ends", {
  # Theoph subject 3: timeOffset's standard error is 8.4 on the log scale
  # (a Wald interval of 14 orders of magnitude); Indometh subject 2:
  # dispersion's is 6.9 (12 orders).
  cases <- list(
    list(data = subject(Theoph, 3, blank_zeros = TRUE), vague = "timeOffset"),
    list(data = subject(Indometh, 2), vague = "dispersion"))
  for (case in cases) {
    fit <- fit_of(case$data)
    row <- row_of(fit, "informed")
    expect_false(row$ok, label = case$vague)
    expect_match(row$message, sprintf(paste(
      "^the data barely inform %s: its Wald interval spans 1[0-9] orders of",
      "magnitude; so it is not shown \\(NA\\)"), case$vague), label = case$vague)
    # Like a constant the data do not bound: the others are estimated.
    expect_identical(TrudavexT:::verdict_status(fit$verdicts)[[1]],
                     "not bounded", label = case$vague)
    expect_warning(wald <- confint(fit), sprintf("barely inform %s", case$vague))
    expect_true(all(is.na(wald[case$vague, ])), label = case$vague)
    expect_true(all(is.na(summary(fit)$coefficients[case$vague, 3:4])))
    expect_output(print(fit), sprintf("Barely informed by the data .*: %s",
                                      case$vague))
    # Every other positive constant's interval spans under 10 orders of
    # magnitude (a fraction's lower end may be near 0: [1e-23, 0.82] says
    # it is below 0.82).
    positive <- !is.na(wald[, 1]) & !TrudavexT:::is_fraction_name(rownames(wald))
    expect_true(all(wald[positive, 2] / wald[positive, 1] < 1e10),
                label = case$vague)
  }
  expect_true(row_of(trudavex_fit(observed, time, multiplier, retention,
                                  data = trudavex_example), "informed")$ok)
  # The rule on a table of its own: a positive constant by the orders of
  # magnitude of its Wald interval (10 at a standard error of 5.87), a
  # fraction by its standard error against its box (width 50); one row
  # per part with an estimated constant, not judged where none has a
  # standard error (a constant at a limit has the check bounded).
  table <- TrudavexT:::parameter_table(
    c("a", "a", "b", "b", "c", "d"),
    c("secondRate", "dispersion", "defaultRetention", "retentionTable1",
      "firstRate", "timeOffset"),
    c("log(secondRate)", "log(dispersion)", "log(-log(defaultRetention))",
      "log(-log(retentionTable1))", "log(firstRate)", "log(timeOffset)"),
    0, c("free", "free", "free", "shared", "limit", "free"),
    c(5.8, 5.95, 49, 51, NA, NA))
  rows <- TrudavexT:::informed_verdicts(table)
  expect_identical(rows$part, c("a", "b", "d"))
  expect_identical(rows$ok, c(FALSE, FALSE, NA))
  expect_identical(rows$value, c(1, 1, NA))
  expect_match(rows$message[1], "^the data barely inform dispersion: its Wald interval spans 10 orders")
  expect_match(rows$message[2], paste(
    "^the data barely inform retentionTable1: its standard error on the",
    "unbounded scale, 51, is wider than the model's range for it, 50"))
})
