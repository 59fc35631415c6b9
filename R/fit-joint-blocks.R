# The pieces of a joint likelihood over many series that each series
# contributes on its own, and the solve that puts them together.
#
# A joint fit has per-series constants (series i's own block) and shared
# constants (one block for all series). The negative log-likelihood is the
# sum over series, so its Hessian is arrow-shaped: a block H_ii per series
# on the diagonal, a cross block H_is between series i and the shared
# block, and the shared block H_ss, the sum of the series' shared blocks;
# series never meet one another directly. Everything here works on those
# blocks, never on the whole matrix, whose size grows with the square of
# the number of series.
#
# The blocks of one series depend only on its data, its own values and the
# shared values, so a fit with series-level random effects can take
# series_blocks() as it is (at the per-series values of its inner problem)
# and arrow_solve() for the Newton steps of its Laplace approximation.

# What one series contributes at its full unbounded vector x: the negative
# log-likelihood, its gradient over the own positions (own) and the shared
# positions (sh), and the Hessian blocks over them, by central differences
# of the exact gradient as a single fit takes them (gradient_hessian()). A
# Hessian that cannot be had (the model undefined about x) is NA.
series_blocks <- function(series, x, own, sh) {
  at <- c(own, sh)
  used <- seq_along(x) %in% at
  fns <- objective_functions(series, x, used)
  centre <- fns$evaluate(x[used])
  # The free elements of fns are x's in their order; the blocks are in
  # the order of at.
  k <- match(at, which(used))
  hessian <- if (is.finite(centre$value))
    gradient_hessian(fns, x[used])[k, k, drop = FALSE]
  else matrix(NA_real_, length(at), length(at))
  hessian[!is.finite(hessian)] <- NA_real_
  gradient <- centre$gradient[k]
  o <- seq_along(own)
  s <- length(own) + seq_along(sh)
  list(nll = centre$value, gOwn = gradient[o], gShared = gradient[s],
       hOwn = hessian[o, o, drop = FALSE],
       hCross = hessian[o, s, drop = FALSE],
       hShared = hessian[s, s, drop = FALSE])
}

# A symmetric matrix made positive definite for a step: its eigenvalues
# taken by magnitude and kept away from 0. NULL when it is not finite.
positive_version <- function(h) {
  if (!all(is.finite(h))) return(NULL)
  if (!length(h)) return(h)
  e <- eigen(h, symmetric = TRUE)
  floor <- 1e-8 * max(1, abs(e$values))
  e$vectors %*% (pmax(abs(e$values), floor) * t(e$vectors))
}

# The Cholesky factor of a symmetric matrix, or NULL when it is not
# positive definite (or not finite).
cholesky <- function(h) {
  if (!all(is.finite(h))) return(NULL)
  if (!length(h)) return(h)
  tryCatch(chol(h), error = function(e) NULL)
}

# Solves with the arrow-shaped Hessian of a joint fit through its Schur
# complement S = H_ss - sum_i H_si H_ii^-1 H_is, in work linear in the
# number of series. blocks is the list of series_blocks(). Returns, with
# H as given (positive = TRUE) or made positive definite block by block
# where it is not (the step is then a descent direction all the same):
#   own, shared   the Newton step -H^-1 g, per series and for the shared
#                 block
#   decrement     the Newton decrement g' H^-1 g split into each series'
#                 part g_i' H_ii^-1 g_i and the shared part r' S^-1 r
#                 (r the gradient of the shared block less what the series'
#                 own steps take of it): half of it is what a Newton step
#                 would still gain
#   positive      per series and for S: whether the block as given is
#                 positive definite (all are iff H is)
#   inverse       the pieces of H^-1 when H is positive definite: per
#                 series H_ii^-1 and W_i = H_ii^-1 H_is, and S^-1; the
#                 covariance of series i and j is then
#                 [i == j] H_ii^-1 + W_i S^-1 W_j', of series i and the
#                 shared block -W_i S^-1, of the shared block S^-1
arrow_solve <- function(blocks, shared) {
  n <- length(blocks)
  s <- shared
  S <- matrix(0, s, s)
  r <- numeric(s)
  for (b in blocks) {
    S <- S + b$hShared
    r <- r + b$gShared
  }
  inverseOwn <- weights <- ownGradient <- vector("list", n)
  positive <- logical(n)
  partOwn <- numeric(n)
  for (i in seq_len(n)) {
    b <- blocks[[i]]
    factor <- cholesky(b$hOwn)
    positive[i] <- !is.null(factor)
    if (is.null(factor)) {
      modified <- positive_version(b$hOwn)
      if (is.null(modified)) modified <- diag(1, nrow(b$hOwn))
      factor <- chol(modified)
    }
    # A series whose constants are all shared or fixed has an empty block.
    inverse <- if (length(factor)) chol2inv(factor) else matrix(0, 0L, 0L)
    w <- inverse %*% b$hCross
    v <- inverse %*% b$gOwn
    S <- S - crossprod(b$hCross, w)
    r <- r - crossprod(b$hCross, v)
    partOwn[i] <- sum(b$gOwn * v)
    inverseOwn[[i]] <- inverse
    weights[[i]] <- w
    ownGradient[[i]] <- v
  }
  S <- (S + t(S)) / 2
  factor <- cholesky(S)
  sharedPositive <- !is.null(factor)
  if (is.null(factor)) {
    modified <- positive_version(S)
    if (is.null(modified)) modified <- diag(1, s)
    factor <- chol(modified)
  }
  sharedInverse <- if (s) chol2inv(factor) else matrix(0, 0L, 0L)
  stepShared <- -as.vector(sharedInverse %*% r)
  stepOwn <- lapply(seq_len(n), function(i)
    -as.vector(ownGradient[[i]] + weights[[i]] %*% stepShared))
  whole <- all(positive) && sharedPositive
  list(own = stepOwn, shared = stepShared,
       decrement = list(own = partOwn, shared = sum(r * -stepShared)),
       positive = list(own = positive, shared = sharedPositive),
       schur = S,
       inverse = if (whole)
         list(own = inverseOwn, weights = weights, shared = sharedInverse))
}
