# The covariance of a population fit's random constants, written once.
#
# The random constants of a series (their unbounded-scale values b) are
# Normal(mean, Sigma) across the series. Sigma is kept as its lower
# triangular factor L (Sigma = L L'), built from unbounded numbers:
#
#   L = D C,  D = diag(sd),  sd_k = exp(s_k)  (s_k = log of each SD),
#
# and C the lower triangular factor of the correlation matrix R = C C'.
# Independent random constants have C = I. Correlated ones take C from
# the canonical partial correlations, each the tanh of an unbounded z:
# row i of C (i >= 2) is, with rho_ij = tanh(z_ij) for j < i,
#
#   C_ij = rho_ij sqrt(r_ij),  r_i1 = 1,  r_i,j+1 = r_ij (1 - rho_ij^2),
#   C_ii = sqrt(r_ii),
#
# so every z gives a correlation matrix and every correlation matrix has
# one z. rho_i1 is the correlation of constants 1 and i; rho_ij for j > 1
# the partial correlation of constants j and i given constants 1 .. j - 1.
#
# Why the factor and not the precision Sigma^-1: the Laplace contribution
# of a series is computed in standardised random effects a (b = mean + L a,
# R/fit-population-laplace.R), which needs L only. An SD at 0 is then
# exactly D_kk = 0, with the z of its pairs held at 0, and nothing is
# inverted: the contribution is the limit the likelihood reaches there.

# The pairs of q random constants in the order of z: (1,2), (1,3), (2,3),
# (1,4), ...: row i of C, its columns j < i in turn. A two-column matrix
# (j, i), j < i.
covariance_pairs <- function(q) {
  if (q < 2L) return(matrix(integer(0), 0L, 2L))
  rows <- lapply(2:q, function(i) cbind(seq_len(i - 1L), i))
  do.call(rbind, rows)
}

# The factor L of Sigma from the log SDs s (q; -Inf for an SD at 0) and z
# (one per pair, in the order of covariance_pairs(); empty when
# independent), with the derivatives of L in each s_k and each z_ij (as q
# x q matrices, in the order s, then z), the SDs and the correlation
# matrix. The derivative of L in an s_k whose SD is 0 is 0.
covariance_factor <- function(s, z = numeric(0)) {
  q <- length(s)
  pairs <- covariance_pairs(q)
  C <- diag(1, q)
  dC <- vector("list", length(z))
  at <- 0L
  for (i in seq_len(q)[-1L]) {
    if (!length(z)) break
    k <- at + seq_len(i - 1L)
    rho <- tanh(z[k])
    remaining <- 1
    before <- numeric(i - 1L)
    for (j in seq_len(i - 1L)) {
      before[j] <- remaining
      C[i, j] <- rho[j] * sqrt(remaining)
      remaining <- remaining * (1 - rho[j]^2)
    }
    C[i, i] <- sqrt(remaining)
    # d C_ij / d z_im: 0 for j < m, (1 - rho^2) sqrt(r_im) at j = m, and
    # -rho_im C_ij beyond (the factor sqrt(1 - rho_im^2) in every later
    # element, differentiated; d rho / dz = 1 - rho^2).
    for (m in seq_len(i - 1L)) {
      d <- matrix(0, q, q)
      d[i, m] <- (1 - rho[m]^2) * sqrt(before[m])
      later <- seq.int(m + 1L, i)
      d[i, later] <- -rho[m] * C[i, later]
      dC[[k[m]]] <- d
    }
    at <- at + i - 1L
  }
  sd <- exp(s)
  L <- sd * C
  dL <- c(lapply(seq_len(q), function(k) {
    d <- matrix(0, q, q)
    d[k, ] <- L[k, ]
    d
  }), lapply(seq_along(z), function(k) sd * dC[[k]]))
  list(L = L, dL = dL, sd = sd, correlation = tcrossprod(C), C = C,
       dC = dC, pairs = pairs)
}

# The derivative of a function of L in each parameter, from its gradient
# in L (a q x q matrix; only the lower triangle of L varies).
covariance_chain <- function(gradient, dL)
  vapply(dL, function(d) sum(gradient * d), 1)

# The correlations of the pairs (in the order of covariance_pairs()) and
# their Jacobian in z: d R_ji / d z (one row per pair, one column per z).
covariance_correlations <- function(factor) {
  pairs <- factor$pairs
  C <- factor$C
  value <- factor$correlation[pairs]
  jacobian <- matrix(0, nrow(pairs), length(factor$dC))
  for (k in seq_along(factor$dC)) {
    dR <- factor$dC[[k]] %*% t(C) + C %*% t(factor$dC[[k]])
    jacobian[, k] <- dR[pairs]
  }
  list(value = value, jacobian = jacobian)
}

# Names of the population's covariance parameters for random constants
# named random: "sd(productionScale)", "cor(productionScale,secondRate)",
# and their unbounded terms: the log of each SD, atanh of each
# correlation of the first constant, atanh of each partial correlation
# given the constants before ("atanh(cor(b,c|a))").
covariance_names <- function(random, correlated) {
  sd <- sprintf("sd(%s)", random)
  out <- list(sd = sd, sdTerm = sprintf("log(%s)", sd),
              cor = character(0), corTerm = character(0))
  if (correlated && length(random) > 1L) {
    pairs <- covariance_pairs(length(random))
    out$cor <- sprintf("cor(%s,%s)", random[pairs[, 1]], random[pairs[, 2]])
    given <- vapply(seq_len(nrow(pairs)), function(k) {
      j <- pairs[k, 1]
      if (j == 1L) "" else
        paste0("|", paste(random[seq_len(j - 1L)], collapse = ","))
    }, "")
    out$corTerm <- sprintf("atanh(cor(%s,%s%s))", random[pairs[, 1]],
                           random[pairs[, 2]], given)
  }
  out
}
