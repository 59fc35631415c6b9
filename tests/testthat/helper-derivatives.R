# Derivatives by Richardson extrapolation of central differences: with
# D(h) = (f(x + h e_j) - f(x - h e_j)) / (2 h), whose error is a series in
# h^2, two rounds of extrapolation over h, h/2, h/4 leave an error of order
# h^6.
richardson_gradient <- function(f, x, h = 1e-3) {
  vapply(seq_along(x), function(j) {
    central <- function(h) {
      step <- replace(numeric(length(x)), j, h)
      (f(x + step) - f(x - step)) / (2 * h)
    }
    d <- vapply(h / c(1, 2, 4), central, 0)
    r <- (4 * d[-1] - d[-3]) / 3
    (16 * r[2] - r[1]) / 15
  }, 0)
}

# Each element of gradient within tolerance of the extrapolated differences
# of f, relative to the larger of that element and floor (the size of a
# derivative that counts as 0).
expect_gradient <- function(gradient, f, x, tolerance = 1e-6, floor = 1,
                            label = "gradient") {
  numeric_gradient <- richardson_gradient(f, x)
  error <- abs(gradient - numeric_gradient) /
    pmax(abs(numeric_gradient), floor)
  worst <- which.max(error)
  expect(length(gradient) == length(x) && all(is.finite(error)) &&
           max(error) <= tolerance,
         sprintf(paste0("%s: element %d is %.10g, but the differences give ",
                        "%.10g (relative error %.2g)"), label, worst,
                 gradient[worst], numeric_gradient[worst], error[worst]))
  invisible(gradient)
}

# The value of expr, with R's random number state left as it was (the
# helpers run before every test file).
keeping_random_state <- function(expr) {
  had <- exists(".Random.seed", globalenv(), inherits = FALSE)
  if (had) state <- get(".Random.seed", globalenv(), inherits = FALSE)
  on.exit(if (had) assign(".Random.seed", state, globalenv())
          else if (exists(".Random.seed", globalenv(), inherits = FALSE))
            rm(".Random.seed", envir = globalenv()))
  expr
}

# A series of n observations in both tables' categories (every entry used),
# observed with noise of the model's own size, some of them missing.
native_series_case <- function(n, constants, rateTerm = FALSE, seed = 1,
                               missing = c(3L, 11L)) {
  set.seed(seed)
  nR <- length(constants$retentionTable)
  nM <- length(constants$multiplierTable)
  x <- do.call(trudavex_params, constants)
  times <- cumsum(stats::rexp(n, 0.4)) + 0.1
  multiplier <- sample(rep_len(seq_len(nM + 1L), n))  # 1 is the reference
  retention <- sample(rep_len(0:nR, n))
  out <- trudavex(x, times, multiplier, retention, nM, nR, rateTerm)
  observed <- out[, "output"] +
    sqrt(out[, "totalVariance"]) * stats::rnorm(n)
  observed[missing[missing <= n]] <- NA
  series <- TrudavexT:::likelihood_series(observed, times, multiplier,
                                          retention, nM, nR, rateTerm)
  list(x = unname(x), series = series, observed = observed, times = times,
       multiplier = multiplier, retention = retention, nM = nM, nR = nR,
       rateTerm = rateTerm, names = names(x))
}

example_constants <- list(timeOffset = 0.7, firstRate = 0.9,
                          secondRate = 0.12, defaultRetention = 0.6,
                          productionScale = 20, dispersion = 0.4,
                          retentionTable = c(0.3, 0.8),
                          multiplierTable = c(1.6, 0.7))

with_constants <- function(...) utils::modifyList(example_constants, list(...))

native_value <- function(case) function(x)
  TrudavexT:::series_loglik(case$series, x, -Inf)

# The cases of the native log-likelihood's tests: both variants, 0 to 3
# entries in each table, missing values, rates 2 % apart and either way
# round, one row and several blocks of rows.
native_cases <- keeping_random_state(list(
  "base, two categories in each table" =
    native_series_case(80, example_constants),
  "rate term" = native_series_case(80, example_constants, rateTerm = TRUE),
  "no tables" = native_series_case(
    30, with_constants(retentionTable = numeric(0),
                       multiplierTable = numeric(0)), missing = 1L),
  "a single observation, rate term" = native_series_case(
    1, with_constants(retentionTable = numeric(0),
                      multiplierTable = numeric(0)), rateTerm = TRUE,
    missing = integer(0)),
  "three categories in each table, rate term" = native_series_case(
    150, with_constants(retentionTable = c(0.2, 0.5, 0.9),
                        multiplierTable = c(0.5, 2.5, 1.3)),
    rateTerm = TRUE, seed = 2),
  "firstRate close to secondRate" = native_series_case(
    60, with_constants(firstRate = 0.1224, secondRate = 0.12), seed = 3),
  "firstRate below secondRate, rate term" = native_series_case(
    60, with_constants(firstRate = 0.05, secondRate = 0.3),
    rateTerm = TRUE, seed = 4),
  "all multipliers below 1" = native_series_case(
    70, with_constants(multiplierTable = c(0.4, 0.9, 0.6)), seed = 5),
  # Across 129 rows the backward sweep crosses two block boundaries.
  "129 rows, rate term" = native_series_case(129, example_constants,
                                             rateTerm = TRUE, seed = 6)
))

# Points around each case's own constants: the constants, and two moves on
# the unbounded scale.
native_points <- function(case, seed) {
  set.seed(seed)
  p <- length(case$x)
  list(case$x, case$x + stats::rnorm(p, sd = 0.15),
       case$x + stats::rnorm(p, sd = 0.3))
}


# The Jacobian of the vector function f at x by Richardson-extrapolated
# central differences (as richardson_gradient()): column j holds the
# derivatives along element j.
richardson_jacobian <- function(f, x, h = 1e-3) {
  columns <- lapply(seq_along(x), function(j) {
    central <- function(h) {
      step <- replace(numeric(length(x)), j, h)
      (f(x + step) - f(x - step)) / (2 * h)
    }
    d <- lapply(h / c(1, 2, 4), central)
    r1 <- (4 * d[[2]] - d[[1]]) / 3
    r2 <- (4 * d[[3]] - d[[2]]) / 3
    (16 * r2 - r1) / 15
  })
  do.call(cbind, columns)
}

# Every element of a matrix of derivatives within tolerance of the
# extrapolated differences expected, relative to the larger of the
# difference and floor.
expect_derivatives <- function(object, expected, tolerance = 1e-6,
                               floor = 1, label = "derivatives") {
  error <- abs(object - expected) / pmax(abs(expected), floor)
  worst <- if (all(is.finite(error))) which.max(error) else
    which(!is.finite(error))[1]
  expect(identical(dim(object), dim(expected)) && all(is.finite(error)) &&
           max(error) <= tolerance,
         sprintf(paste0("%s: element [%d, %d] is %.10g, but the differences ",
                        "give %.10g (relative error %.2g)"), label,
                 (worst - 1) %% nrow(expected) + 1,
                 (worst - 1) %/% nrow(expected) + 1, object[worst],
                 expected[worst], error[worst]))
  invisible(object)
}

exact_gradient <- function(case) function(x)
  attr(TrudavexT:::series_loglik_gradient(case$series, x), "gradient")

exact_hessian <- function(case) function(x)
  attr(TrudavexT:::series_loglik_hessian(case$series, x), "hessian")

# v' H v for each column v of directions.
curvatures <- function(case, directions) function(x) {
  h <- exact_hessian(case)(x)
  colSums(directions * (h %*% directions))
}
