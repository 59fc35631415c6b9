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
# positions (sh), and the exact Hessian blocks over them (series_hessian()).
# A Hessian that cannot be had (the model undefined at x) is NA.
series_blocks <- function(series, x, own, sh) {
  at <- c(own, sh)
  used <- seq_along(x) %in% at
  fns <- objective_functions(series, x, used)
  theta <- x[used]
  centre <- fns$evaluate(theta)
  # The free elements of fns are x's in their order; the blocks are in
  # the order of at.
  k <- match(at, which(used))
  hessian <- if (!is.finite(centre$value))
    matrix(NA_real_, length(at), length(at))
  else fns$hessian(theta)[k, k, drop = FALSE]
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
# number of series. blocks is the list of series_blocks(). frozen marks
# series whose own constants stay where they are for this step (a series
# whose own Newton step cannot improve it, see joint_newton()): they
# contribute their shared rows only, as does a series whose own block is
# not positive definite. Returns:
#   own, shared   the Newton step -H^-1 g of the series that move and the
#                 shared block (0 for the others' own constants)
#   ownNewton     per series, its own Newton step with the shared constants
#                 held, -H_ii^-1 g_i (with H_ii made positive definite
#                 where it is not: eigenvalues by magnitude, kept from 0)
#   decrement     the Newton decrement g' H^-1 g split into each series'
#                 part g_i' H_ii^-1 g_i and the shared part r' S^-1 r
#                 (r the gradient of the shared block less what the series'
#                 own steps take of it): half of it is what a Newton step
#                 would still gain
#   positive      per series and for S: whether the block as given is
#                 positive definite
#   heldOut       the series whose own block is not positive definite
#                 (degenerate): they are left out of the covariance, whose
#                 shared part then comes from the other series alone
#   schur         the Schur complement of the series kept
#   inverse       (when covariance) the pieces of the inverse of the
#                 Hessian of the series kept, when their Schur complement
#                 is positive definite: per series H_ii^-1 and W_i =
#                 H_ii^-1 H_is (NA for a series held out), and S^-1; the
#                 covariance of series i and j is then [i == j] H_ii^-1 +
#                 W_i S^-1 W_j', of series i and the shared block
#                 -W_i S^-1, of the shared block S^-1
#
# The series' blocks are factored together, all blocks of one size at
# once (batch_cholesky()): the work per series is then a few vector
# operations, not a few calls per series.
arrow_solve <- function(blocks, shared, frozen = logical(length(blocks)),
                        covariance = TRUE) {
  n <- length(blocks)
  s <- shared
  sizes <- vapply(blocks, function(b) length(b$gOwn), 1L)
  positive <- rep(TRUE, n)
  partOwn <- numeric(n)
  # Per series: C_i = H_si H_ii^-1 H_is and H_si H_ii^-1 g_i; per size of
  # own block, the factors and H_ii^-1 H_is, H_ii^-1 g_i as arrays.
  C <- array(0, c(s, s, n))
  Cg <- matrix(0, s, n)
  groups <- list()
  for (p in setdiff(unique(sizes), 0L)) {
    k <- which(sizes == p)
    m <- length(k)
    H <- array(unlist(lapply(blocks[k], `[[`, "hOwn")), c(p, p, m))
    B <- array(unlist(lapply(blocks[k], `[[`, "hCross")), c(p, s, m))
    g <- array(unlist(lapply(blocks[k], `[[`, "gOwn")), c(p, 1L, m))
    f <- batch_cholesky(H)
    positive[k] <- f$ok
    # A block that is not positive definite is replaced, for the step, by
    # its positive version (eigenvalues by magnitude, kept from 0).
    for (j in which(!f$ok)) {
      modified <- positive_version(matrix(H[, , j], p, p))
      if (is.null(modified)) modified <- diag(1, p)
      f$L[, , j] <- t(chol(modified))
    }
    W <- batch_solve(f$L, B)
    V <- batch_solve(f$L, g)
    for (a in seq_len(s)) {
      Cg[a, k] <- colSums(matrix(B[, a, ] * V[, 1L, ], p))
      for (b in seq_len(s))
        C[a, b, k] <- colSums(matrix(B[, a, ] * W[, b, ], p))
    }
    partOwn[k] <- colSums(matrix(g[, 1L, ] * V[, 1L, ], p))
    groups[[length(groups) + 1L]] <- list(k = k, p = p, L = f$L, W = W,
                                          V = matrix(V, p, m))
  }
  S <- kept <- matrix(0, s, s)
  r <- numeric(s)
  for (i in seq_len(n)) {
    S <- S + blocks[[i]]$hShared
    r <- r + blocks[[i]]$gShared
  }
  # A series held still, or whose own block is not positive definite,
  # gives the shared step its shared rows only: the positive version of
  # a block that is not positive definite stands for nothing in the
  # others' step (its tiny eigenvalues, kept from 0, would make its
  # contribution to S arbitrary); such a series steps on its own.
  moving <- !frozen & positive
  S <- S - matrix(rowSums(matrix(C[, , moving], s * s)), s, s)
  r <- r - rowSums(matrix(Cg[, moving], s))
  for (i in which(positive)) kept <- kept + blocks[[i]]$hShared
  kept <- kept - matrix(rowSums(matrix(C[, , positive], s * s)), s, s)
  S <- (S + t(S)) / 2
  kept <- (kept + t(kept)) / 2
  factor <- cholesky(S)
  if (is.null(factor)) {
    modified <- positive_version(S)
    if (is.null(modified)) modified <- diag(1, s)
    factor <- chol(modified)
  }
  stepShared <- if (s) -as.vector(chol2inv(factor) %*% r) else numeric(0)
  # The series' steps, from the arrays: -(H_ii^-1 g_i + W_i step_s).
  columns <- function(M, p) unname(split(as.vector(M),
                                         rep(seq_len(ncol(M)), each = p)))
  empty <- lapply(seq_len(n), function(i) numeric(0))
  stepOwn <- ownNewton <- empty
  for (group in groups) {
    M <- group$V
    for (b in seq_len(s)) M <- M + matrix(group$W[, b, ], group$p) *
      stepShared[b]
    stepOwn[group$k] <- columns(-M, group$p)
    ownNewton[group$k] <- columns(-group$V, group$p)
  }
  stepOwn[!moving] <- lapply(stepOwn[!moving], function(v) v * 0)
  keptFactor <- if (any(positive)) cholesky(kept)
  inverse <- NULL
  if (covariance && !is.null(keptFactor)) {
    own <- lapply(sizes, function(p) matrix(0, p, p))
    weights <- lapply(sizes, function(p) matrix(0, p, s))
    for (group in groups) {
      p <- group$p
      m <- length(group$k)
      I <- batch_solve(group$L, array(diag(1, p), c(p, p, m)))
      for (j in seq_len(m)) {
        own[[group$k[j]]] <- matrix(I[, , j], p, p)
        weights[[group$k[j]]] <- matrix(group$W[, , j], p, s)
      }
    }
    na <- function(m) matrix(NA_real_, nrow(m), ncol(m))
    own[!positive] <- lapply(own[!positive], na)
    weights[!positive] <- lapply(weights[!positive], na)
    inverse <- list(own = own, weights = weights,
                    shared = if (s) chol2inv(keptFactor)
                             else matrix(0, 0L, 0L))
  }
  list(own = stepOwn, shared = stepShared, ownNewton = ownNewton,
       decrement = list(own = partOwn, shared = sum(r * -stepShared)),
       positive = list(own = positive, shared = !is.null(keptFactor)),
       heldOut = !positive, schur = kept, inverse = inverse)
}

# The lower Cholesky factors of m symmetric p x p matrices H (a p x p x m
# array) at once, one vector operation over the matrices per entry: L
# with L L' = H, and ok, whether each is positive definite (a pivot that
# is not positive and finite fails it, as LAPACK's factorisation fails).
batch_cholesky <- function(H) {
  p <- dim(H)[1L]
  m <- dim(H)[3L]
  L <- array(0, c(p, p, m))
  ok <- rep(TRUE, m)
  for (j in seq_len(p)) {
    d <- H[j, j, ]
    for (k in seq_len(j - 1L)) d <- d - L[j, k, ]^2
    bad <- !(is.finite(d) & d > 0)
    ok <- ok & !bad
    d[bad] <- 1
    L[j, j, ] <- sqrt(d)
    for (i in seq_len(p - j) + j) {
      e <- H[i, j, ]
      for (k in seq_len(j - 1L)) e <- e - L[i, k, ] * L[j, k, ]
      L[i, j, ] <- e / L[j, j, ]
    }
  }
  L[!is.finite(L)] <- 0
  list(L = L, ok = ok)
}

# X with (L L') X = B for each of m factors: L p x p x m, B p x q x m.
batch_solve <- function(L, B) {
  p <- dim(L)[1L]
  q <- dim(B)[2L]
  m <- dim(L)[3L]
  Y <- array(0, c(p, q, m))
  # Each row of B, and of the solution, is q x m: the factors' entries
  # are repeated over its q rows.
  row <- function(A, i) matrix(A[i, , ], q, m)
  each <- function(x) rep(x, each = q)
  for (i in seq_len(p)) {
    e <- row(B, i)
    for (k in seq_len(i - 1L)) e <- e - each(L[i, k, ]) * row(Y, k)
    Y[i, , ] <- e / each(L[i, i, ])
  }
  X <- array(0, c(p, q, m))
  for (i in rev(seq_len(p))) {
    e <- row(Y, i)
    for (k in seq_len(p - i) + i) e <- e - each(L[k, i, ]) * row(X, k)
    X[i, , ] <- e / each(L[i, i, ])
  }
  X
}

# A series' blocks without the own elements keep drops (constants held at
# a limit from here on).
reduce_blocks <- function(b, keep) {
  b$gOwn <- b$gOwn[keep]
  b$hOwn <- b$hOwn[keep, keep, drop = FALSE]
  b$hCross <- b$hCross[keep, , drop = FALSE]
  b
}
