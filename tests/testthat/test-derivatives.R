# memory-check: compiled paths
# The exact second derivatives of the log-likelihood and its third
# derivatives along directions (series_loglik_hessian(),
# series_loglik_third()): against Richardson differences of the exact
# gradient and of the exact Hessian, over the native cases and two more.

derivative_cases <- c(native_cases, keeping_random_state(list(
  "one entry in each table" = native_series_case(
    40, with_constants(retentionTable = 0.7, multiplierTable = 1.4),
    seed = 7),
  # Entries 1.3 and 1.34: the points below swap which one is the largest.
  "largest multiplier changes across the points, rate term" =
    native_series_case(90, with_constants(multiplierTable = c(1.3, 1.34)),
                       rateTerm = TRUE, seed = 8))))

test_that("the Hessian is the derivative of the exact gradient", {
  for (name in names(derivative_cases)) {
    case <- derivative_cases[[name]]
    points <- native_points(case, 30)
    for (k in seq_along(points)) {
      x <- points[[k]]
      expect_derivatives(exact_hessian(case)(x),
                         richardson_jacobian(exact_gradient(case), x),
                         label = sprintf("%s, point %d", name, k))
    }
  }
})

test_that("the third contractions are the gradients of v' H v", {
  # Along a random direction w at each point: the contractions' products
  # with w against the differences of v' H v along w.
  for (name in names(derivative_cases)) {
    case <- derivative_cases[[name]]
    points <- native_points(case, 40)
    set.seed(41)
    p <- length(case$x)
    directions <- matrix(stats::rnorm(2 * p), ncol = 2)
    for (k in seq_along(points)) {
      x <- points[[k]]
      w <- stats::rnorm(p)
      third <- TrudavexT:::series_loglik_third(case$series, x, directions)
      along <- function(e) curvatures(case, directions)(x + e * w)
      expect_derivatives(crossprod(w, third),
                         t(richardson_jacobian(along, 0)),
                         label = sprintf("%s, point %d", name, k))
    }
  }
})

test_that("the value and gradient with the Hessian are the gradient routine's bits", {
  for (name in names(derivative_cases)) {
    case <- derivative_cases[[name]]
    for (x in native_points(case, 50)) {
      hessian <- TrudavexT:::series_loglik_hessian(case$series, x)
      gradient <- TrudavexT:::series_loglik_gradient(case$series, x)
      expect_identical(as.vector(hessian), as.vector(gradient), label = name)
      expect_identical(attr(hessian, "gradient"), attr(gradient, "gradient"),
                       label = name)
      h <- attr(hessian, "hessian")
      expect_identical(h, t(h))
    }
  }
})

test_that("columns of the Hessian and any number of directions", {
  case <- derivative_cases[["three categories in each table, rate term"]]
  x <- case$x
  full <- exact_hessian(case)(x)
  p <- length(x)
  # Every number of columns up to p, in any order, and none.
  for (m in c(0, 1, 3, 5, p)) {
    columns <- rev(seq_len(m))
    part <- TrudavexT:::series_loglik_hessian(case$series, x, columns)
    expect_identical(dim(attr(part, "hessian")), as.integer(c(p, m)))
    expect_equal(attr(part, "hessian"), full[, columns, drop = FALSE],
                 tolerance = 1e-12)
    expect_identical(attr(part, "gradient"), exact_gradient(case)(x))
  }
  set.seed(42)
  directions <- matrix(stats::rnorm(7 * p), p)
  one_by_one <- vapply(seq_len(7), function(k)
    TrudavexT:::series_loglik_third(case$series, x, directions[, k,
                                                               drop = FALSE]),
    numeric(p))
  expect_equal(TrudavexT:::series_loglik_third(case$series, x, directions),
               one_by_one, tolerance = 1e-12)
  expect_identical(dim(TrudavexT:::series_loglik_third(
    case$series, x, directions[, 0, drop = FALSE])), c(p, 0L))
  # A vector is one direction.
  expect_identical(TrudavexT:::series_loglik_third(case$series, x,
                                                   directions[, 2]),
                   one_by_one[, 2, drop = FALSE])
  hessian <- function(columns)
    TrudavexT:::series_loglik_hessian(case$series, x, columns)
  expect_error(hessian(p + 1), "'columns' element 1 is 13: columns are 1 to 12")
  expect_error(hessian(c(1, NA)), "'columns' element 2 is NA")
  expect_error(TrudavexT:::series_loglik_third(case$series, x, directions[-1, ]),
               "'directions' must be a double matrix of 12 rows")
})

test_that("where the model is undefined the derivatives are NA", {
  case <- derivative_cases[["rate term"]]
  p <- length(case$x)
  directions <- diag(p)[, 1:2]
  for (edit in list(function(x) replace(x, 2, 800),   # firstRate Inf
                    function(x) replace(x, 6, 800),   # dispersion Inf
                    function(x) replace(x, 1, NaN))) {
    x <- edit(case$x)
    hessian <- TrudavexT:::series_loglik_hessian(case$series, x)
    expect_identical(as.vector(hessian), -Inf)
    expect_identical(attr(hessian, "gradient"), rep(NA_real_, p))
    expect_identical(attr(hessian, "hessian"), matrix(NA_real_, p, p))
    expect_identical(TrudavexT:::series_loglik_third(case$series, x,
                                                     directions),
                     matrix(NA_real_, p, 2))
  }
})
