# The reference of the compiled laplace_series(): the same routine written
# in plain R, on second and third derivatives of the log-likelihood either
# by differences of its exact gradient ("differences", independent of the
# compiled derivatives) or from series_loglik_hessian() and
# series_loglik_third() ("exact", which isolates the Laplace algebra and
# the Newton steps). Its arguments and results are those of
# laplace_series(); evaluations counts calls of the compiled gradient.

# Differences of the exact gradient: relative steps for second
# derivatives, a fixed step along unit directions for third ones.
reference_hessian_step <- 1e-5
reference_third_step <- 2e-4

# The log-likelihood at x with its gradient and the Hessian's columns at
# the positions at (length(x) x length(at)); the block at x[at] is
# symmetrised. Where the model is undefined at x the value is -Inf and
# the rest NA.
difference_hessian_columns <- function(series, x, at) {
  centre <- TrudavexT:::series_loglik_gradient(series, x)
  gradient <- attr(centre, "gradient")
  if (!is.finite(centre))
    return(list(value = -Inf, gradient = gradient,
                columns = matrix(NA_real_, length(x), length(at))))
  columns <- matrix(NA_real_, length(x), length(at))
  for (k in seq_along(at)) {
    i <- at[k]
    h <- reference_hessian_step * max(1, abs(x[[i]]))
    up <- replace(x, i, x[[i]] + h)
    down <- replace(x, i, x[[i]] - h)
    gu <- attr(TrudavexT:::series_loglik_gradient(series, up), "gradient")
    gd <- attr(TrudavexT:::series_loglik_gradient(series, down), "gradient")
    columns[, k] <- if (!anyNA(gu) && !anyNA(gd)) (gu - gd) / (up[[i]] - down[[i]])
    else if (!anyNA(gu)) (gu - gradient) / (up[[i]] - x[[i]])
    else if (!anyNA(gd)) (gradient - gd) / (x[[i]] - down[[i]])
    else NaN
  }
  block <- columns[at, , drop = FALSE]
  columns[at, ] <- (block + t(block)) / 2
  list(value = as.vector(centre), gradient = gradient, columns = columns)
}

exact_hessian_columns <- function(series, x, at) {
  h <- TrudavexT:::series_loglik_hessian(series, x, at)
  list(value = as.vector(h), gradient = attr(h, "gradient"),
       columns = attr(h, "hessian"))
}

# Column k: the gradient in x of d2/de2 l(x + e v_k) at e = 0, v_k =
# directions[, k], by the second difference of the exact gradient along
# v_k / |v_k| (scaled back by |v_k|^2); gradient is the exact gradient at
# x.
difference_third <- function(series, x, directions, gradient) {
  out <- matrix(NA_real_, length(x), ncol(directions))
  for (k in seq_len(ncol(directions))) {
    v <- directions[, k]
    size <- sqrt(sum(v * v))
    if (size == 0) {
      out[, k] <- 0
      next
    }
    step <- reference_third_step * v / size
    gu <- attr(TrudavexT:::series_loglik_gradient(series, x + step), "gradient")
    gd <- attr(TrudavexT:::series_loglik_gradient(series, x - step), "gradient")
    out[, k] <- (gu - 2 * gradient + gd) / reference_third_step^2 * size^2
  }
  out
}

exact_third <- function(series, x, directions, gradient)
  TrudavexT:::series_loglik_third(series, x, directions)

# a with mean + L a = mode: forward substitution, 0 for a random constant
# whose SD is 0.
reference_standardised <- function(factor, offset) {
  q <- length(offset)
  a <- numeric(q)
  for (k in seq_len(q)) {
    if (factor[k, k] == 0) next
    before <- seq_len(k - 1L)
    a[k] <- (offset[k] - sum(factor[k, before] * a[before])) / factor[k, k]
  }
  a
}

reference_laplace_series <- function(series, x, random, mean, factor,
                                     mode = NULL, details = FALSE,
                                     derivatives = c("differences", "exact")) {
  derivatives <- match.arg(derivatives)
  hessian_columns <- if (derivatives == "exact") exact_hessian_columns
                     else difference_hessian_columns
  third_along <- if (derivatives == "exact") exact_third else difference_third
  q <- length(random)
  p <- length(x)
  L <- factor
  L[upper.tri(L)] <- 0
  evaluations <- 0L
  point <- function(a) {
    y <- x
    y[random] <- mean + drop(L %*% a)
    y
  }
  objective <- function(a) {
    evaluations <<- evaluations + 1L
    -TrudavexT:::series_loglik(series, point(a), -Inf) + 0.5 * sum(a * a)
  }
  state_at <- function(a) {
    y <- point(a)
    h <- hessian_columns(series, y, random)
    evaluations <<- evaluations + 1L
    A <- -h$columns[random, , drop = FALSE]
    K <- diag(1, q) + crossprod(L, A %*% L)
    list(a = a, y = y, f = -h$value + 0.5 * sum(a * a), loglik = h$value,
         gradient = h$gradient, columns = h$columns, A = A,
         g = -drop(crossprod(L, h$gradient[random])) + a,
         K = (K + t(K)) / 2)
  }
  a <- numeric(q)
  if (!is.null(mode)) {
    warm <- reference_standardised(L, mode - mean)
    if (objective(warm) <= objective(a)) a <- warm
  }
  state <- state_at(a)
  steps <- 0L
  converged <- FALSE
  decrement <- NA_real_
  previous <- Inf
  while (is.finite(state$f) && all(is.finite(state$K))) {
    e <- eigen(state$K, symmetric = TRUE)
    curvature <- pmax(abs(e$values), 1e-8 * max(1, abs(e$values)))
    direction <- -drop(e$vectors %*% (crossprod(e$vectors, state$g) /
                                        curvature))
    decrement <- -sum(state$g * direction) / 2
    if (decrement <= 1e-24 ||
        (decrement <= 1e-12 && decrement > 1e-3 * previous)) {
      converged <- TRUE
      break
    }
    previous <- decrement
    if (steps >= 50L) break
    length <- 1
    accepted <- FALSE
    for (halving in 0:30) {
      candidate <- state$a + length * direction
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
  third <- third_along(series, state$y, directions, state$gradient)
  evaluations <- evaluations + 1L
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
