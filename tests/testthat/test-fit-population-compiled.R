# memory-check: compiled paths
# The compiled laplace_series() against its plain-R transcription
# (reference_laplace_series() in helper-laplace.R) over a table of cases:
# on the exact derivatives the two take the same Newton steps and agree
# to rounding; on derivatives by differences of the gradient, to the
# differences' error. Then its warm starts, its value alone, the
# undefined points and its argument checks.

laplace_series <- TrudavexT:::laplace_series

# Relative agreement of two numeric objects (NA where both are NA).
expect_close <- function(actual, expected, tolerance, label) {
  actual <- as.vector(actual)
  expected <- as.vector(expected)
  same <- length(actual) == length(expected) &&
    identical(is.na(actual), is.na(expected))
  a <- actual[!is.na(actual)]
  e <- expected[!is.na(expected)]
  error <- if (same && length(a)) max(abs(a - e) / pmax(abs(e), 1)) else 0
  expect(same && error <= tolerance,
         sprintf("%s: off by %.3g (tolerance %.3g)%s", label, error,
                 tolerance, if (same) "" else ", or a different shape"))
}

compiled_cases <- list(
  list(label = "two independent, tables, missing values",
       case = "base, two categories in each table", random = c(3L, 5L),
       offset = c(0.1, -0.2), factor = diag(c(0.2, 0.3))),
  list(label = "two correlated", case = "base, two categories in each table",
       random = c(3L, 5L), offset = c(-0.15, 0.1),
       factor = t(chol(matrix(c(0.04, -0.03, -0.03, 0.09), 2L)))),
  list(label = "an SD near 0", case = "base, two categories in each table",
       random = c(3L, 5L), offset = c(0.1, 0), factor = diag(c(0.2, 1e-3))),
  list(label = "an SD at 0", case = "base, two categories in each table",
       random = c(3L, 5L), offset = c(0.1, 0.02), factor = diag(c(0.2, 0))),
  list(label = "a table entry random, rate term", case = "rate term",
       random = c(5L, 7L), offset = c(0.05, -0.1), factor = diag(c(0.3, 0.2))),
  list(label = "three correlated, rate term, three entries a table",
       case = "three categories in each table, rate term",
       random = c(2L, 3L, 5L), offset = c(0.05, -0.05, 0.1),
       factor = t(chol(matrix(c(0.04, 0.01, 0, 0.01, 0.09, -0.02,
                                0, -0.02, 0.16), 3L)))),
  list(label = "one random constant, no tables", case = "no tables",
       random = 5L, offset = -0.1, factor = matrix(0.25)),
  list(label = "rates 2 % apart", case = "firstRate close to secondRate",
       random = c(2L, 3L), offset = c(0.01, -0.01),
       factor = diag(c(0.05, 0.05))))

compiled_run <- function(case, ...) {
  native <- native_cases[[case$case]]
  mean <- native$x[case$random] + case$offset
  list(native = native, mean = mean,
       compiled = laplace_series(native$series, native$x, case$random, mean,
                                 case$factor, details = TRUE, ...),
       reference = function(derivatives)
         reference_laplace_series(native$series, native$x, case$random,
                                  mean, case$factor, details = TRUE,
                                  derivatives = derivatives))
}

test_that("the compiled contribution is its R transcription's, to rounding on exact derivatives", {
  for (case in compiled_cases) {
    run <- compiled_run(case)
    r <- run$compiled
    e <- run$reference("exact")
    label <- function(what) paste0(case$label, ": ", what)
    expect_true(r$converged, label = case$label)
    expect_identical(r$steps, e$steps, label = label("steps"))
    for (what in c("value", "loglik", "mode", "standardised", "gradient",
                   "meanGradient", "factorGradient", "covariance"))
      expect_close(r[[what]], e[[what]], 1e-9, label(what))
    expect_close(sort(r$curvature), sort(e$curvature), 1e-9,
                 label("curvature"))
    for (what in c("x", "mean", "factor"))
      expect_close(r$modeJacobian[[what]], e$modeJacobian[[what]], 1e-8,
                   label(paste("modes' derivatives in", what)))
    # The decrement is at rounding level in both.
    expect_lt(r$decrement, 1e-12)
  }
})

test_that("the compiled contribution agrees with the transcription on derivatives by differences", {
  for (case in compiled_cases) {
    run <- compiled_run(case)
    r <- run$compiled
    d <- run$reference("differences")
    expect_close(r$value, d$value, 1e-7, paste(case$label, "value"))
    expect_close(r$mode, d$mode, 1e-6, paste(case$label, "mode"))
    for (what in c("gradient", "meanGradient", "factorGradient"))
      expect_close(r[[what]], d[[what]], 1e-5, paste(case$label, what))
  }
})

test_that("a warm start from the mode, or from the predictor of a nearby call, changes only the work", {
  for (case in compiled_cases[c(1, 2, 4, 6)]) {
    run <- compiled_run(case)
    native <- run$native
    r <- run$compiled
    # The predictor holds the arguments, the mode and its derivatives.
    q <- length(case$random)
    p <- length(native$x)
    expect_length(r$predictor, p + 2 * q + 2 * q^2 + q * p + q^3)
    expect_identical(r$predictor[p + q + q^2 + seq_len(q)], r$mode)
    expect_identical(r$predictor[p + 2 * q + q^2 + seq_len(q * p)],
                     as.vector(r$modeJacobian$x))
    # At nearby arguments (every kind of argument moved).
    x <- native$x + 1e-3 * cos(seq_along(native$x))
    mean <- run$mean - 2e-3
    factor <- case$factor * 1.01
    cold <- laplace_series(native$series, x, case$random, mean, factor)
    warm <- laplace_series(native$series, x, case$random, mean, factor,
                           mode = r$mode)
    predicted <- laplace_series(native$series, x, case$random, mean, factor,
                                from = r$predictor)
    for (w in list(warm, predicted)) {
      expect_close(w$value, cold$value, 1e-12, case$label)
      expect_close(w$mode, cold$mode, 1e-10, case$label)
      expect_close(w$gradient, cold$gradient, 1e-9, case$label)
    }
    expect_lte(predicted$steps, warm$steps)
    expect_lt(predicted$steps, cold$steps)
    # Each kind of argument moved a little alone: the prediction's error
    # is second order in the move, so that its decrement (before any
    # step) is of fourth order, the last mode's of second.
    h <- 1e-4
    moves <- list(x = list(x = native$x + h, mean = run$mean,
                           factor = case$factor),
                  mean = list(x = native$x, mean = run$mean + h,
                              factor = case$factor),
                  factor = list(x = native$x, mean = run$mean,
                                factor = case$factor + h *
                                  lower.tri(case$factor, diag = TRUE)))
    for (what in names(moves)) {
      m <- moves[[what]]
      start <- lapply(list(list(mode = r$mode), list(from = r$predictor)),
                      function(start) do.call(laplace_series, c(list(
                        native$series, m$x, case$random, m$mean, m$factor,
                        steps = 0L), start))$decrement)
      expect_lt(start[[2]], 1e-3 * start[[1]],
                label = paste(case$label, "moving", what))
    }
  }
})

test_that("the value alone is the same value, and a cap on the steps is reported", {
  for (case in compiled_cases[c(2, 4, 5)]) {
    run <- compiled_run(case)
    native <- run$native
    alone <- laplace_series(native$series, native$x, case$random, run$mean,
                            case$factor, gradient = FALSE)
    expect_identical(alone$value, run$compiled$value)
    expect_identical(alone$mode, run$compiled$mode)
    expect_true(all(is.na(alone$gradient)))
    expect_null(alone$predictor)
    capped <- laplace_series(native$series, native$x, case$random, run$mean,
                             case$factor, steps = 1L)
    expect_identical(capped$steps, 1L)
    expect_false(capped$converged)
    loose <- laplace_series(native$series, native$x, case$random, run$mean,
                            case$factor, tolerance = 1e-6)
    expect_lt(loose$steps, run$compiled$steps)
    expect_lte(loose$decrement, 1e-6)
  }
})

test_that("where the model is undefined the contribution is Inf, and an undefined warm start is passed over", {
  native <- native_cases[["base, two categories in each table"]]
  case <- compiled_cases[[1]]
  mean <- native$x[case$random] + case$offset
  # A dispersion of exp(800): every variance infinite.
  x <- replace(native$x, 6L, 800)
  r <- laplace_series(native$series, x, case$random, mean, case$factor,
                      details = TRUE)
  e <- reference_laplace_series(native$series, x, case$random, mean,
                                case$factor, details = TRUE,
                                derivatives = "exact")
  expect_identical(r$value, Inf)
  expect_identical(e$value, Inf)
  expect_false(r$converged)
  expect_true(all(is.na(c(r$gradient, r$meanGradient, r$factorGradient))))
  expect_null(r$predictor)
  expect_null(r$covariance)
  # A mode far out, where the model is undefined: the Newton steps start
  # at the mean.
  cold <- laplace_series(native$series, native$x, case$random, mean,
                         case$factor)
  far <- laplace_series(native$series, native$x, case$random, mean,
                        case$factor, mode = c(1e3, 1e3))
  expect_identical(far$value, cold$value)
  expect_identical(far$steps, cold$steps)
})

test_that("the compiled routine checks its arguments", {
  native <- native_cases[["no tables"]]
  x <- native$x
  call <- function(random = 5L, mean = x[5], factor = matrix(0.2),
                   mode = NULL, from = NULL)
    laplace_series(native$series, x, random, mean, factor, mode = mode,
                   from = from)
  cases <- list(
    list(args = list(random = 7L), error = "'random' element 1"),
    list(args = list(random = c(5L, 5L), mean = x[c(5, 5)],
                     factor = diag(2)), error = "position 5 twice"),
    list(args = list(random = integer(0)), error = "'random' must be"),
    list(args = list(mean = x[4:5]), error = "'mean' must be"),
    list(args = list(factor = diag(2)), error = "'factor' must be"),
    list(args = list(factor = 0.2), error = "'factor' must be"),
    list(args = list(mode = c(1, 2)), error = "'mode' must be"),
    list(args = list(from = 1:3 + 0.5), error = "'from' must be"))
  for (case in cases)
    expect_error(do.call(call, case$args), case$error, fixed = TRUE)
  expect_error(laplace_series(native$series, x, 5L, x[5], matrix(0.2),
                              steps = -1), "'what' must be")
  expect_error(laplace_series(native$series, x[-1], 5L, x[5], matrix(0.2)),
               "'x' has 5 elements")
})
