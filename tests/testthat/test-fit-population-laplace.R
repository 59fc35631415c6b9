# One series' Laplace contribution (laplace_series()) against slow
# references written apart from it in plain R: the same approximation with
# the mode by optim() and the Hessian by Richardson differences of the
# log-likelihood's value, and, with one random constant, adaptive
# Gauss-Hermite quadrature of the exact marginal. Its gradient in every
# argument and its modes' derivatives against Richardson differences of
# its value, over a table of points; the covariance factor's derivatives
# likewise.

laplace_series <- TrudavexT:::laplace_series

# Every element of actual within tolerance of expected, absolutely.
expect_near <- function(actual, expected, tolerance, label = "value") {
  error <- max(abs(actual - expected))
  expect(is.finite(error) && error <= tolerance,
         sprintf("%s: off by %.3g (tolerance %.3g)", label, error, tolerance))
}
covariance_factor <- TrudavexT:::covariance_factor

# A series of 100 observations (every 4th row of the example) and the
# vector it was simulated from.
ld <- trudavex_example[seq(1, 400, by = 4), ]
lx <- unname(do.call(trudavex_params, attr(trudavex_example, "constants")))
lseries <- TrudavexT:::likelihood_series(ld$observed, ld$time, ld$multiplier,
                                         ld$retention, 1L, 1L, FALSE)

# The log-likelihood with the elements at random set to b, as a user
# computes it.
reference_loglik <- function(b, random, x = lx) {
  x[random] <- b
  trudavex_loglik(x, ld$observed, ld$time, ld$multiplier, ld$retention,
                  multiplierCount = 1, retentionCount = 1)
}

# The Hessian of f at b by Richardson extrapolation of second differences
# of its value.
value_hessian <- function(f, b, h = 1e-3) {
  q <- length(b)
  H <- matrix(0, q, q)
  second <- function(i, j, h) {
    ei <- replace(numeric(q), i, h)
    ej <- replace(numeric(q), j, h)
    (f(b + ei + ej) - f(b + ei - ej) - f(b - ei + ej) + f(b - ei - ej)) /
      (4 * h * h)
  }
  for (i in seq_len(q)) for (j in seq_len(q)) {
    d <- vapply(h / c(1, 2, 4), function(s) second(i, j, s), 0)
    r <- (4 * d[-1] - d[-3]) / 3
    H[i, j] <- (16 * r[2] - r[1]) / 15
  }
  (H + t(H)) / 2
}

# The Laplace approximation of -log of the integral of exp(l(b)) N(b;
# mean, Sigma) over b, in plain R: the mode of the negative log integrand
# by optim() and Newton steps on differences of its value.
reference_laplace <- function(random, mean, Sigma) {
  P <- solve(Sigma)
  f <- function(b) -reference_loglik(b, random) +
    0.5 * sum((b - mean) * (P %*% (b - mean)))
  b <- stats::optim(mean, f, method = "BFGS",
                    control = list(reltol = 1e-15, maxit = 1000))$par
  for (step in 1:4) {
    g <- vapply(seq_along(b), function(j) {
      e <- replace(numeric(length(b)), j, 1e-5)
      (f(b + e) - f(b - e)) / 2e-5
    }, 0)
    b <- b - solve(value_hessian(f, b), g)
  }
  H <- value_hessian(f, b)
  list(value = f(b) + 0.5 * as.numeric(determinant(H)$modulus) +
         0.5 * as.numeric(determinant(Sigma)$modulus), mode = b)
}

# Gauss-Hermite nodes and weights (Golub-Welsch).
hermite <- function(n) {
  if (n == 1L) return(list(z = 0, w = sqrt(pi)))
  i <- seq_len(n - 1L)
  J <- matrix(0, n, n)
  J[cbind(i, i + 1L)] <- J[cbind(i + 1L, i)] <- sqrt(i / 2)
  e <- eigen(J, symmetric = TRUE)
  list(z = e$values, w = sqrt(pi) * e$vectors[1, ]^2)
}

# -log of the marginal of one random constant by adaptive Gauss-Hermite
# quadrature with n nodes, centred at the mode of the integrand and scaled
# by its curvature there (one node is the Laplace approximation).
quadrature <- function(random, mean, sd, n) {
  g <- function(b) reference_loglik(b, random) +
    stats::dnorm(b, mean, sd, log = TRUE)
  b <- mean
  for (step in 1:50) {
    d1 <- (g(b + 1e-5) - g(b - 1e-5)) / 2e-5
    d2 <- value_hessian(g, b)[1]
    b <- b - d1 / d2
    if (abs(d1 / d2) < 1e-12) break
  }
  s <- 1 / sqrt(-value_hessian(g, b)[1])
  rule <- hermite(n)
  values <- vapply(b + sqrt(2) * s * rule$z, g, 0)
  top <- max(values)
  -(log(sqrt(2) * s * sum(rule$w * exp(rule$z^2 + values - top))) + top)
}

# Points of the table: the random positions (secondRate 3, productionScale
# 5), the mean's offset from the simulated values, and Sigma.
laplace_cases <- list(
  list(label = "two, independent", random = c(3L, 5L),
       offset = c(0.1, -0.2), Sigma = diag(c(0.04, 0.09))),
  list(label = "two, correlated", random = c(3L, 5L), offset = c(-0.15, 0.1),
       Sigma = matrix(c(0.04, -0.03, -0.03, 0.09), 2L)),
  list(label = "secondRate alone", random = 3L, offset = 0.05,
       Sigma = matrix(0.25)),
  list(label = "productionScale alone", random = 5L, offset = -0.1,
       Sigma = matrix(0.01)))

test_that("the contribution is the Laplace approximation a plain-R reference computes", {
  for (case in laplace_cases) {
    mean <- lx[case$random] + case$offset
    r <- laplace_series(lseries, lx, case$random, mean, t(chol(case$Sigma)))
    reference <- reference_laplace(case$random, mean, case$Sigma)
    expect_true(r$converged, label = case$label)
    expect_near(r$value, reference$value, 1e-7, case$label)
    expect_near(r$mode, reference$mode, 1e-6, case$label)
    # The warm start changes nothing but the work.
    warm <- laplace_series(lseries, lx, case$random, mean,
                           t(chol(case$Sigma)), mode = r$mode + 0.01)
    expect_near(warm$value, r$value, 1e-9)
  }
})

test_that("with one random constant, quadrature of the exact marginal shows the approximation's size", {
  for (case in laplace_cases[3:4]) {
    mean <- lx[case$random] + case$offset
    sd <- sqrt(case$Sigma[1, 1])
    r <- laplace_series(lseries, lx, case$random, mean, matrix(sd))
    one <- quadrature(case$random, mean, sd, 1L)
    exact <- quadrature(case$random, mean, sd, 40L)
    # One node is the Laplace approximation; 40 nodes have converged.
    expect_near(r$value, one, 1e-6, case$label)
    expect_near(exact, quadrature(case$random, mean, sd, 30L), 1e-9)
    # The approximation is close to the exact marginal (2e-4 to 3e-3 on
    # these series), not equal to it.
    expect_lt(abs(r$value - exact), 0.01)
    expect_gt(abs(r$value - exact), 1e-6)
  }
})

# The lower triangle of a q x q matrix and back.
lower <- function(m) m[lower.tri(m, diag = TRUE)]
from_lower <- function(v, q) {
  m <- matrix(0, q, q)
  m[lower.tri(m, diag = TRUE)] <- v
  m
}

test_that("the contribution's gradient agrees with Richardson differences over a table of points", {
  factors <- lapply(laplace_cases, function(case) t(chol(case$Sigma)))
  # A small SD, and an SD of exactly 0 (its row and column of L at 0).
  factors <- c(factors, list(diag(c(0.2, 1e-3)), diag(c(0.2, 0))))
  cases <- c(laplace_cases, list(
    list(label = "an SD of 0.001", random = c(3L, 5L), offset = c(0.1, 0)),
    list(label = "an SD of 0", random = c(3L, 5L), offset = c(0.1, 0.02))))
  for (k in seq_along(cases)) {
    case <- cases[[k]]
    random <- case$random
    q <- length(random)
    L <- factors[[k]]
    mean <- lx[random] + case$offset
    r <- laplace_series(lseries, lx, random, mean, L)
    value <- function(x = lx, m = mean, f = L)
      laplace_series(lseries, x, random, m, f, mode = r$mode)$value
    others <- setdiff(seq_along(lx), random)
    expect_gradient(r$gradient[others], function(v)
      value(x = replace(lx, others, v)), lx[others], tolerance = 1e-5,
      label = paste(case$label, "(constants)"))
    expect_gradient(r$meanGradient, function(v) value(m = v), mean,
                    tolerance = 1e-5, label = paste(case$label, "(mean)"))
    expect_gradient(lower(r$factorGradient), function(v)
      value(f = from_lower(v, q)), lower(L), tolerance = 1e-5,
      label = paste(case$label, "(factor)"))
  }
})

test_that("the modes' derivatives agree with Richardson differences", {
  case <- laplace_cases[[2]]
  random <- case$random
  L <- t(chol(case$Sigma))
  mean <- lx[random] + case$offset
  r <- laplace_series(lseries, lx, random, mean, L, details = TRUE)
  mode <- function(x = lx, m = mean, f = L)
    laplace_series(lseries, x, random, m, f, mode = r$mode)$mode
  others <- setdiff(seq_along(lx), random)
  low <- which(lower.tri(L, diag = TRUE))
  for (j in seq_along(random)) {
    expect_gradient(r$modeJacobian$x[j, others], function(v)
      mode(x = replace(lx, others, v))[j], lx[others], tolerance = 1e-5)
    expect_gradient(r$modeJacobian$mean[j, ], function(v) mode(m = v)[j],
                    mean, tolerance = 1e-5)
    expect_gradient(r$modeJacobian$factor[j, , ][low], function(v)
      mode(f = from_lower(v, 2L))[j], L[low], tolerance = 1e-5)
  }
  # The conditional covariance is the inverse curvature of the negative
  # log integrand at the mode.
  f <- function(b) -reference_loglik(b, random) +
    0.5 * sum((b - mean) * solve(case$Sigma, b - mean))
  expect_equal(r$covariance, solve(value_hessian(f, r$mode)),
               tolerance = 1e-6)
})

test_that("the covariance factor and its derivatives agree with Richardson differences", {
  cases <- list(list(s = log(0.3), z = numeric(0)),
                list(s = log(c(0.3, 0.1)), z = 0.7),
                list(s = log(c(0.3, 0.1, 0.5)), z = c(0.7, -0.4, 1.2)))
  for (case in cases) {
    q <- length(case$s)
    f <- covariance_factor(case$s, case$z)
    # A correlation matrix with its factor, and Sigma = L L' with the SDs.
    expect_equal(diag(f$correlation), rep(1, q))
    expect_equal(sqrt(diag(tcrossprod(f$L))), exp(case$s))
    expect_true(all(eigen(f$correlation)$values > 0))
    if (q >= 2L)
      expect_equal(f$correlation[1, 2], tanh(case$z[1]))
    theta <- c(case$s, case$z)
    element <- function(a, b) function(v)
      covariance_factor(v[seq_len(q)], v[-seq_len(q)])$L[a, b]
    for (a in seq_len(q)) for (b in seq_len(a))
      expect_gradient(vapply(f$dL, function(d) d[a, b], 1), element(a, b),
                      theta, tolerance = 1e-7)
  }
  # The correlations' Jacobian in z, for three constants.
  f <- covariance_factor(log(c(0.3, 0.1, 0.5)), c(0.7, -0.4, 1.2))
  r <- TrudavexT:::covariance_correlations(f)
  for (k in seq_along(r$value))
    expect_gradient(r$jacobian[k, ], function(z)
      TrudavexT:::covariance_correlations(
        covariance_factor(log(c(0.3, 0.1, 0.5)), z))$value[k],
      c(0.7, -0.4, 1.2), tolerance = 1e-7)
})
