# One series' Laplace contribution to a population fit, with its exact
# gradient in everything the population fit estimates.
#
# The series' full unbounded vector x holds its shared, own and fixed
# elements; its random elements (positions 'random', q of them) are
# b = mean + L a, with a standard normal a (Sigma = L L', see
# R/fit-population-covariance.R). With l the log-likelihood of the series,
#
#   f(a) = -l(x with x_random = mean + L a) + a'a / 2,
#
# the contribution (the series' negative log marginal likelihood, in the
# Laplace approximation; the 2 pi of the integral cancels that of the
# normal density) is
#
#   c = f(a^) + log det K / 2,   K = I + L' A L,   A = -d2 l / db db',
#
# at the conditional mode a^ (Newton on the exact gradient of l). In a the
# normal density has no precision to invert, so an SD at 0 (a zero row of
# L) is the limit the likelihood reaches there, not a division by 0.
#
# The gradient follows from the implicit function theorem (the mode moves
# with what c depends on, f is stationary there) and the derivative of the
# log-determinant:
#
#   t_j  = tr(H^-1 d(d2 l / db db') / dx_j),  H^-1 = L K^-1 L',
#          = sum_m d(v_m' (d2 l / dx dx) v_m) / dx_j / kappa_m,
#          v_m = L e_m, (kappa_m, e_m) the eigenpairs of K: one
#          third-derivative contraction per random constant;
#   w    = H^-1 t_R,  omega = K^-1 L' t_R,  u = dl/db at the mode;
#
#   dc/dx_j  = -dl/dx_j - t_j / 2 - (d2 l / dx_j db') w / 2   (shared, own)
#   dc/dmean = -u - t_R / 2 + A w / 2
#   dc/dL    = (dc/dmean) a^' + A L K^-1 - u omega' / 2        (lower part)
#
# The second and third derivatives of l come from loglik_hessian_columns()
# and loglik_third(), which take them by differences of the exact gradient
# until the compiled exact ones replace them (the same arguments and
# results as series_loglik_hessian() and series_loglik_third()).

# The inner Newton iterations stop when half the Newton decrement (what
# another step would gain) is below this, in log-likelihood units. The
# log-determinant is first order in the mode's error, which is about the
# square root of the decrement: a decrement of 1e-15 leaves 1e-8 in the
# contribution, so the mode is taken to rounding level. They stop too
# where the decrement has reached the level of rounding and no longer
# falls as Newton's does.
laplace_tolerance <- 1e-24
laplace_rounding <- 1e-12
laplace_max_steps <- 50L

# Differences of the exact gradient: relative steps for second
# derivatives, a fixed step along unit directions for third ones. The
# log-likelihood's curvature changes fast in some constants (log
# secondRate: a step of 3e-4 leaves 6e-7 of relative error in the
# Hessian), so the step is smaller than the 1e-4 of a single fit's
# Hessian, where such errors do not reach the value.
hessian_step <- 1e-5
third_step <- 2e-4

# Central differences of a gradient: column k the derivative of
# gradient_of(x) in x[at[k]], with a step relative to the size of that
# element; one-sided where gradient_of is NA on one side (centre, the
# gradient at x, is then needed), NaN where on both.
central_columns <- function(gradient_of, x, at, centre = NULL) {
  columns <- NULL
  for (k in seq_along(at)) {
    i <- at[k]
    h <- hessian_step * max(1, abs(x[[i]]))
    up <- down <- x
    up[i] <- x[[i]] + h
    down[i] <- x[[i]] - h
    gu <- gradient_of(up)
    gd <- gradient_of(down)
    if (is.null(columns)) columns <- matrix(NA_real_, length(gu), length(at))
    columns[, k] <- if (!anyNA(gu) && !anyNA(gd))
      (gu - gd) / (up[[i]] - down[[i]])
    else if (!anyNA(gu) && !is.null(centre)) (gu - centre) / (up[[i]] - x[[i]])
    else if (!anyNA(gd) && !is.null(centre)) (centre - gd) / (x[[i]] - down[[i]])
    else NaN
  }
  columns
}

# The log-likelihood at x with its gradient and the Hessian's columns at
# the positions at (length(x) x length(at)), by central differences of the
# exact gradient; the block at x[at] is symmetrised. Where the model is
# undefined at x the value is -Inf and the rest NA.
loglik_hessian_columns <- function(series, x, at) {
  centre <- series_loglik_gradient(series, x)
  gradient <- attr(centre, "gradient")
  if (!is.finite(centre))
    return(list(value = -Inf, gradient = gradient,
                columns = matrix(NA_real_, length(x), length(at))))
  columns <- central_columns(function(y)
    attr(series_loglik_gradient(series, y), "gradient"), x, at, gradient)
  block <- columns[at, , drop = FALSE]
  columns[at, ] <- (block + t(block)) / 2
  list(value = as.vector(centre), gradient = gradient, columns = columns)
}

# Column k: the gradient in x of d2/de2 l(x + e v_k) at e = 0, v_k =
# directions[, k], by the second difference of the exact gradient along
# v_k / |v_k| (scaled back by |v_k|^2). gradient, when given, is the exact
# gradient at x.
loglik_third <- function(series, x, directions, gradient = NULL) {
  if (is.null(gradient))
    gradient <- attr(series_loglik_gradient(series, x), "gradient")
  out <- matrix(NA_real_, length(x), ncol(directions))
  for (k in seq_len(ncol(directions))) {
    v <- directions[, k]
    size <- sqrt(sum(v * v))
    if (size == 0) {
      out[, k] <- 0
      next
    }
    step <- third_step * v / size
    gu <- attr(series_loglik_gradient(series, x + step), "gradient")
    gd <- attr(series_loglik_gradient(series, x - step), "gradient")
    out[, k] <- (gu - 2 * gradient + gd) / third_step^2 * size^2
  }
  out
}

# a with mean + L a = mode: forward substitution, 0 for a random constant
# whose SD is 0 (its row of L is 0, its value the mean).
standardised_effects <- function(factor, offset) {
  q <- length(offset)
  a <- numeric(q)
  for (k in seq_len(q)) {
    if (factor[k, k] == 0) next
    before <- seq_len(k - 1L)
    a[k] <- (offset[k] - sum(factor[k, before] * a[before])) / factor[k, k]
  }
  a
}

# The contribution of one series and its gradient.
#
# Arguments:
#   series   a prepared series (likelihood_series())
#   x        its full unbounded vector in the entry points' order; the
#            elements at 'random' are ignored
#   random   the positions of the random constants in x (q of them)
#   mean     their population mean, unbounded scale (q)
#   factor   L, lower triangular q x q, Sigma = L L' (covariance_factor())
#   mode     the random values to warm-start from (q), or NULL (the mean)
#   details  TRUE to add what standard errors need (below)
#
# Value, a list:
#   value           c; Inf where the model is undefined at the mode or K is
#                   not positive definite
#   loglik          l at the mode
#   mode            b^ = mean + L a^ (q); standardised: a^
#   gradient        dc/dx (length(x); NA at 'random')
#   meanGradient    dc/dmean (q)
#   factorGradient  dc/dL (q x q, 0 above the diagonal)
#   decrement       half the Newton decrement at the mode; steps, converged
#   evaluations     calls of the compiled gradient
# and with details:
#   covariance      H^-1 = L K^-1 L': the conditional covariance of b
#   curvature       eigenvalues of K
#   modeJacobian    list(x = d b^ / dx (q x length(x)), mean = d b^ / dmean
#                   (q x q), factor = d b^ / dL (q x q x q, [, a, b] the
#                   derivative in L_ab))
laplace_series <- function(series, x, random, mean, factor, mode = NULL,
                           details = FALSE) {
  q <- length(random)
  p <- length(x)
  L <- factor
  evaluations <- 0L
  point <- function(a) {
    y <- x
    y[random] <- mean + drop(L %*% a)
    y
  }
  objective <- function(a) {
    evaluations <<- evaluations + 1L
    -series_loglik(series, point(a), -Inf) + 0.5 * sum(a * a)
  }
  # The state at a: f, the gradient of f in a and K, from l's value,
  # gradient and Hessian columns at the random positions.
  state_at <- function(a) {
    y <- point(a)
    h <- loglik_hessian_columns(series, y, random)
    evaluations <<- evaluations + 1L + 2L * q
    A <- -h$columns[random, , drop = FALSE]
    K <- diag(1, q) + crossprod(L, A %*% L)
    list(a = a, y = y, f = -h$value + 0.5 * sum(a * a), loglik = h$value,
         gradient = h$gradient, columns = h$columns, A = A,
         g = -drop(crossprod(L, h$gradient[random])) + a,
         K = (K + t(K)) / 2)
  }
  # Warm start: the given mode, unless the mean does better.
  a <- numeric(q)
  if (!is.null(mode)) {
    warm <- standardised_effects(L, mode - mean)
    if (objective(warm) <= objective(a)) a <- warm
  }
  state <- state_at(a)
  steps <- 0L
  converged <- FALSE
  decrement <- NA_real_
  previous <- Inf
  while (is.finite(state$f) && all(is.finite(state$K))) {
    e <- eigen(state$K, symmetric = TRUE)
    # A Newton step on K made positive definite: K is positive definite
    # near the mode; away from it the step still descends.
    curvature <- pmax(abs(e$values), 1e-8 * max(1, abs(e$values)))
    direction <- -drop(e$vectors %*% (crossprod(e$vectors, state$g) /
                                        curvature))
    decrement <- -sum(state$g * direction) / 2
    if (decrement <= laplace_tolerance ||
        (decrement <= laplace_rounding && decrement > 1e-3 * previous)) {
      converged <- TRUE
      break
    }
    previous <- decrement
    if (steps >= laplace_max_steps) break
    length <- 1
    accepted <- FALSE
    for (halving in 0:30) {
      candidate <- state$a + length * direction
      # Near the mode the full step is taken: the change of f it brings is
      # then at the level of its rounding.
      if (decrement <= 1e-10 || objective(candidate) <= state$f) {
        accepted <- TRUE
        break
      }
      length <- length / 2
    }
    if (!accepted) break
    state <- state_at(candidate)
    steps <- steps + 1L
  }
  failed <- list(value = Inf, loglik = state$loglik,
                 mode = mean + drop(L %*% state$a), standardised = state$a,
                 gradient = rep(NA_real_, p),
                 meanGradient = rep(NA_real_, q),
                 factorGradient = matrix(NA_real_, q, q),
                 decrement = decrement, steps = steps, converged = FALSE,
                 evaluations = evaluations)
  if (!is.finite(state$f) || !all(is.finite(state$K))) return(failed)
  e <- eigen(state$K, symmetric = TRUE)
  if (!all(e$values > 0)) return(failed)
  a <- state$a
  A <- (state$A + t(state$A)) / 2
  u <- state$gradient[random]
  kInverse <- e$vectors %*% (t(e$vectors) / e$values)
  directions <- matrix(0, p, q)
  directions[random, ] <- L %*% e$vectors
  third <- loglik_third(series, state$y, directions, state$gradient)
  evaluations <- evaluations + 2L * q
  slope <- drop(third %*% (1 / e$values))
  tR <- slope[random]
  omega <- drop(kInverse %*% crossprod(L, tR))
  w <- drop(L %*% omega)
  gradient <- -state$gradient - 0.5 * slope - 0.5 * drop(state$columns %*% w)
  gradient[random] <- NA_real_
  meanGradient <- -u - 0.5 * tR + 0.5 * drop(A %*% w)
  factorGradient <- outer(meanGradient, a) + A %*% L %*% kInverse -
    0.5 * outer(u, omega)
  factorGradient[upper.tri(factorGradient)] <- 0
  out <- list(value = state$f + 0.5 * sum(log(e$values)),
              loglik = state$loglik, mode = mean + drop(L %*% a),
              standardised = a, gradient = gradient,
              meanGradient = meanGradient, factorGradient = factorGradient,
              decrement = decrement, steps = steps, converged = converged,
              evaluations = evaluations)
  if (details) {
    lk <- L %*% kInverse
    covariance <- lk %*% t(L)
    covariance <- (covariance + t(covariance)) / 2
    hA <- covariance %*% A
    # d b^ / dL_ab = e_a a^_b + u_a (L K^-1)[, b] - a^_b (H^-1 A)[, a]
    byFactor <- array(0, c(q, q, q))
    for (j in seq_len(q)) for (k in seq_len(j)) {
      d <- u[j] * lk[, k] - a[k] * hA[, j]
      d[j] <- d[j] + a[k]
      byFactor[, j, k] <- d
    }
    out$covariance <- covariance
    out$curvature <- e$values
    out$modeJacobian <- list(x = covariance %*% t(state$columns),
                             mean = diag(1, q) - hA, factor = byFactor)
  }
  out
}
