# memory-check: compiled paths
# The log-likelihood and its gradient from the library TrudavexTfit: the
# model values are the entry points' own, the value is the R formula's, and
# the gradient is that of the value.

# The R formula over the entry point's columns.
formula_loglik <- function(case, x) {
  out <- .Call(if (case$rateTerm) "C_TrudavexWOt" else "C_Trudavex", x,
               case$series$times, case$series$multiplier, case$nM,
               case$series$retention, case$nR, case$series$n,
               PACKAGE = "TrudavexT")
  seen <- !is.na(case$observed)
  residual <- case$observed[seen] - out[seen, 1]
  variance <- out[seen, 9]
  case$series$constant - 0.5 * sum(residual * residual / variance +
                                     log(variance))
}

test_that("the value is the R formula's over the entry point's columns", {
  for (name in names(native_cases)) {
    case <- native_cases[[name]]
    for (x in native_points(case, 10)) {
      expect_equal(native_value(case)(x), formula_loglik(case, x),
                   tolerance = 1e-12, label = name)
      gradient <- TrudavexT:::series_loglik_gradient(case$series, x)
      expect_identical(as.vector(gradient), native_value(case)(x))
    }
    # Many points in one call give each point's value.
    xs <- do.call(cbind, native_points(case, 4))
    expect_identical(TrudavexT:::series_loglik_columns(case$series, xs),
                     apply(xs, 2, native_value(case)), label = name)
  }
})

# The model's corner cases (as in test-exactness.R) and a few random ones.
exactness_cases_for_moments <- local({
  set.seed(20261219)
  base <- random_case(40, 2, 2)
  edit <- function(k, value) { case <- base; case$params[k] <- value; case }
  list(
    "n = 0" = random_case(0, 2, 2),
    "n = 1, no tables" = random_case(1, 0, 0),
    "n = 5, nR = 2, nM = 1" = random_case(5, 2, 1),
    "n = 200, nR = 0, nM = 4" = random_case(200, 0, 4),
    "n = 257, nR = 5, nM = 3" = random_case(257, 5, 3),
    "default retention exactly 0" =
      within(edit(4, 800), retentionIndex[] <- 0L),
    "default retention exactly 1" =
      within(edit(4, -800), retentionIndex[] <- 0L),
    "repeated times" =
      within(base, obsTimes <- rep(sort(obsTimes)[1:20], each = 2)),
    "decreasing times" = within(base, obsTimes <- rev(obsTimes)),
    "first rate overflows" = edit(2, 800),
    "second rate overflows" = edit(3, 800),
    "NaN multiplier never the maximum" =
      within(random_case(30, 1, 3), params[8:10] <- c(NaN, log(0.5), log(2))),
    "all multipliers below 1" =
      within(random_case(30, 0, 2), params[7:8] <- log(c(0.3, 0.9))),
    "infinite and NaN times" = within(base, obsTimes[c(5, 20)] <- c(Inf, NaN)))
})

test_that("the output and totalVariance are the entry points' own bits", {
  # The exactness cases need not be valid likelihood data (repeated,
  # decreasing and non-finite times, NaN multipliers): the series is made
  # straight from the arguments of the entry points.
  for (name in names(exactness_cases_for_moments)) {
    case <- exactness_cases_for_moments[[name]]
    for (rateTerm in c(FALSE, TRUE)) {
      series <- list(times = case$obsTimes,
                     multiplier = case$multiplierIndex,
                     retention = case$retentionIndex,
                     multiplierCount = case$nM, retentionCount = case$nR,
                     rateTerm = rateTerm, constant = 0)
      native <- TrudavexT:::native_series(series, rep(NaN, case$n))
      # The entry points take no rows; the fit library's sweeps start in a
      # first block of rows, and refuse a series that has none.
      if (case$n == 0) {
        expect_error(.Call(TrudavexT:::C_seriesMoments, native, case$params),
                     "'series' has no rows")
        next
      }
      moments <- .Call(TrudavexT:::C_seriesMoments, native, case$params)
      entry <- unname(call_entry(case, rateTerm)[, c("output",
                                                     "totalVariance"),
                                                  drop = FALSE])
      expect_true(identical(moments, entry, num.eq = FALSE),
                  label = sprintf("%s (%s)", name,
                                  if (rateTerm) "rate term" else "base"))
    }
  }
})

test_that("the gradient is the derivative of the value", {
  for (name in names(native_cases)) {
    case <- native_cases[[name]]
    points <- native_points(case, 20)
    for (k in seq_along(points)) {
      x <- points[[k]]
      gradient <- TrudavexT:::series_loglik_gradient(case$series, x)
      expect_null(names(attr(gradient, "gradient")))
      expect_gradient(attr(gradient, "gradient"), native_value(case), x,
                      label = sprintf("%s, point %d", name, k))
    }
  }
})

test_that("the derivative of the largest multiplier goes to the entry that is largest", {
  case <- native_cases[["three categories in each table, rate term"]]
  at <- 6 + case$nR + seq_len(case$nM)
  # Entry 2, then entry 3, then none (all below 1) is the largest.
  for (table in list(c(0.5, 2.5, 1.3), c(0.5, 1.3, 2.5), c(0.3, 0.9, 0.6),
                     c(3, 0.5, 2))) {
    x <- case$x
    x[at] <- log(table)
    gradient <- TrudavexT:::series_loglik_gradient(case$series, x)
    expect_gradient(attr(gradient, "gradient"), native_value(case), x,
                    label = paste(table, collapse = ", "))
  }
})

test_that("a fraction decoded to exactly 0 has slope 0, not NaN", {
  # exp(800) overflows: the default retention is 0, and exp(x) * 0 would be
  # NaN.
  case <- native_cases[["rate term"]]
  x <- replace(case$x, 4, 800)
  gradient <- attr(TrudavexT:::series_loglik_gradient(case$series, x),
                   "gradient")
  expect_identical(gradient[4], 0)
  expect_gradient(gradient, native_value(case), x)
})

test_that("where the model is undefined the value is -Inf and the gradient NA", {
  case <- native_cases[["rate term"]]
  p <- length(case$x)
  for (edit in list(function(x) replace(x, 6, 800),         # dispersion Inf
                    function(x) replace(x, 2, 800),         # firstRate Inf
                    function(x) replace(x, 1, NaN))) {
    x <- edit(case$x)
    expect_identical(TrudavexT:::series_loglik(case$series, x, -7), -7)
    gradient <- TrudavexT:::series_loglik_gradient(case$series, x)
    expect_identical(as.vector(gradient), -Inf)
    expect_identical(attr(gradient, "gradient"), rep(NA_real_, p))
    expect_identical(TrudavexT:::series_loglik_columns(
      case$series, cbind(case$x, x)), c(native_value(case)(case$x), -Inf))
  }
})

test_that("trudavex_loglik(gradient = TRUE) names the gradient like params", {
  case <- native_cases[["base, two categories in each table"]]
  x <- stats::setNames(case$x, case$names)
  call <- function(params, ...)
    trudavex_loglik(params, case$observed, case$times, case$multiplier,
                    case$retention, rateTerm = case$rateTerm, ...)
  expected <- TrudavexT:::series_loglik_gradient(case$series, case$x)
  value <- call(x, gradient = TRUE)
  expect_identical(as.vector(value), as.vector(expected))
  expect_identical(attr(value, "gradient"),
                   stats::setNames(attr(expected, "gradient"), case$names))
  expect_identical(call(x), as.vector(expected))
  # Any order of a named vector: the gradient follows it.
  permuted <- x[c(9, 4, 1, 10, 2, 8, 3, 7, 6, 5)]
  value <- call(permuted, gradient = TRUE)
  expect_identical(as.vector(value), as.vector(expected))
  expect_identical(attr(value, "gradient"), attr(call(x, gradient = TRUE),
                                                 "gradient")[names(permuted)])
  # Unnamed, in the entry points' order: named with the parameter names.
  value <- call(case$x, multiplierCount = 2, retentionCount = 2,
                gradient = TRUE)
  expect_identical(names(attr(value, "gradient")), case$names)
  # Undefined: invalid, and NA named like params.
  undefined <- replace(permuted, "log(dispersion)", 800)
  value <- call(undefined, invalid = -1e300, gradient = TRUE)
  expect_identical(as.vector(value), -1e300)
  expect_identical(attr(value, "gradient"),
                   stats::setNames(rep(NA_real_, 10), names(permuted)))
  expect_error(call(x, gradient = NA), "'gradient' must be TRUE or FALSE")
})

test_that("the routines refuse a series or x of the wrong type or length", {
  case <- native_cases[["base, two categories in each table"]]
  native <- case$series$native
  f <- function(native, x = case$x)
    .Call(TrudavexT:::C_seriesLoglikGradient, native, x)
  expect_error(f(native, as.integer(case$x)), "'x' must be a double vector")
  expect_error(f(native, case$x[-1]), "'x' has 9 elements")
  expect_error(f(native[-1]), "list of 6 elements")
  expect_error(f(replace(native, 2, list(as.double(native[[2]])))),
               "wrong type")
  expect_error(f(replace(native, 3, list(native[[3]][-1]))), "wrong length")
  expect_error(f(replace(native, 3, list(native[[3]] + 5L))),
               "'series' element 3 \\(retention\\) is [0-9]+ at row 1, beyond its table")
  expect_error(.Call(TrudavexT:::C_seriesLoglik, native, case$x[-1]),
               "'x' has 9 elements")
  columns <- function(xs) .Call(TrudavexT:::C_seriesLoglikColumns, native, xs)
  expect_error(columns(c(case$x, case$x)), "'xs' must be a matrix")
  expect_error(columns(cbind(case$x, case$x)[-1, ]), "needs 2 x \\(6 \\+ 2 \\+ 2\\)")
})

test_that("a gradient call writes nothing of the prepared series", {
  # Fits compare equal whatever process made them only if evaluating a
  # series leaves it as it was.
  case <- native_cases[["base, two categories in each table"]]
  copy <- unserialize(serialize(case$series, NULL))
  TrudavexT:::series_loglik_gradient(case$series, case$x)
  TrudavexT:::series_loglik(case$series, case$x, -Inf)
  expect_identical(case$series, copy)
})

test_that("the conversion cache's comparison tells apart every change of value", {
  same <- TrudavexT:::same_data
  x <- c(0, 1.5, NA, NaN, 2)
  f <- factor(c("a", "b", "a"))
  key <- list(c("u", "v"), 5L, x, f, NULL, TRUE)
  copy <- unserialize(serialize(key, NULL))
  expect_true(same(key, copy))
  changed <- list(
    "a double by one unit in the last place" = list(3, replace(x, 2, 1.5 + 2^-52)),
    "NA for NaN" = list(3, replace(x, 4, NA)),
    "-0 for 0" = list(3, replace(x, 1, -0)),
    "a shorter vector" = list(3, x[-5]),
    "integer for double" = list(2, 5),
    "a factor's levels" = list(4, factor(c("a", "b", "a"), levels = c("b", "a"))),
    "a code of a factor" = list(4, factor(c("a", "a", "a"), levels = c("a", "b"))),
    "a name" = list(1, c("u", "w")),
    "NULL for a number" = list(5, 0L),
    "a flag" = list(6, FALSE))
  for (name in names(changed)) {
    other <- copy
    other[changed[[name]][[1]]] <- list(changed[[name]][[2]])
    expect_false(same(key, other), label = name)
  }
  expect_false(same(key, copy[-6]))
  expect_error(same(key, x), "'b' must be a list")
})

test_that("where the value is finite, so is the gradient, and it is the derivative", {
  # A multiplier near 0 leaves variances near 0 beside residuals of 1:
  # (y - Y)^2 / S^2 overflows long before the value or the gradient does.
  # Times near the largest double make intervals whose products with the
  # adjoints would overflow. Up to where the value itself is -Inf.
  case <- native_cases[["base, two categories in each table"]]
  entry <- 6 + case$nR + 1
  huge_times <- function(scale) TrudavexT:::likelihood_series(
    case$observed, case$times * scale, case$multiplier, case$retention,
    case$nM, case$nR, FALSE)
  points <- c(
    lapply(c(-350, -400, -500, -700), function(m)
      list(series = case$series, x = replace(case$x, entry, m),
           label = sprintf("log multiplier %d", m))),
    lapply(c(1e200, 1e300, 1e305), function(scale)
      list(series = huge_times(scale), x = case$x,
           label = sprintf("times x %g", scale))))
  for (point in points) {
    value <- TrudavexT:::series_loglik_gradient(point$series, point$x)
    expect_true(is.finite(value), label = point$label)
    expect_identical(as.vector(value),
                     TrudavexT:::series_loglik(point$series, point$x, -Inf))
    # Differences of values this large resolve only the largest
    # derivatives: the others count as 0 next to them.
    f <- function(x) TrudavexT:::series_loglik(point$series, x, -Inf)
    gradient <- attr(value, "gradient")
    expect_gradient(gradient, f, point$x, floor = 1e-6 * max(abs(gradient)),
                    label = point$label)
  }
  # Beyond, the value is -Inf and the gradient NA.
  x <- replace(case$x, entry, -720)
  value <- TrudavexT:::series_loglik_gradient(case$series, x)
  expect_identical(as.vector(value), -Inf)
  expect_identical(attr(value, "gradient"), rep(NA_real_, length(x)))
})
