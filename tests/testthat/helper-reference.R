# The columns of an entry point's result, in order: those of the R layer,
# whose last, rateVariance, only the rate term has.
entry_columns <- function(rateTerm = FALSE) {
  columns <- TrudavexT:::result_columns
  if (rateTerm) columns else setdiff(columns, "rateVariance")
}

# An independent transcription of the model, one R operation per step, in
# the grouping that defines each quantity. R evaluates every operation in
# IEEE double without fusing, so the compiled results must match it bit for
# bit. Each value goes to its column by name.
reference_trudavex <- function(params, obsTimes, multiplierIndex, nM,
                               retentionIndex, nR, n, rateTerm = FALSE) {
  T0 <- exp(params[1])
  a <- exp(params[5])
  k1 <- exp(params[2])
  k2 <- exp(params[3])
  defaultRetention <- exp(-exp(params[4]))
  retentionTable <- exp(-exp(params[6 + seq_len(nR)]))
  q <- exp(params[6])
  multiplierTable <- exp(params[6 + nR + seq_len(nM)])
  Mx <- 1.0
  for (m in multiplierTable) if (isTRUE(m > Mx)) Mx <- m  # NaN never wins
  inv2 <- 1 / k2
  inv1 <- 1 / k1
  F <- k1 / (k1 - k2)
  c0 <- 0.025 * 0.025

  columns <- entry_columns(rateTerm)
  out <- matrix(0, n, length(columns), dimnames = list(NULL, columns))
  U <- 0; P <- 0; V <- 0
  for (i in seq_len(n)) {
    t <- T0 + obsTimes[i]
    D <- t - P
    mc <- multiplierIndex[i]
    A <- if (is.na(mc) || mc <= 1L) 1.0 else multiplierTable[mc - 1L]
    rc <- retentionIndex[i]
    H <- if (is.na(rc) || rc <= 0L) defaultRetention else retentionTable[rc]
    e1 <- exp((-k1) * t)
    e2 <- exp((-k2) * t)
    p1 <- exp((-k1) * P)
    p2 <- exp((-k2) * P)
    E <- ((p2 - e2) * inv2 - (p1 - e1) * inv1) * F
    G <- (A * a) * E
    R <- (G + U) * H
    Y <- ((G - R) + U) * 1.03
    S <- (e2 - e1) * F
    third <- (1 - e1) - S
    m <- (c0 * Y) * Y
    Q <- ((1 - H) * H) * (G + U)
    K <- (1 - H) * (1 - H)
    L <- E / D
    W <- ((D * (A * A)) * L) * (1 - L)
    Np <- (((q * K) * a) * a) * W
    Z <- (E * (A / Mx)) * (1 - A / Mx)
    Mv <- ((a * K) * Mx) * Z
    Cv <- K * V
    HH <- H * H
    gained <- (((((HH * q) * a) * a) * W) + Q) + (((HH * a) * Mx) * Z)
    if (rateTerm) {
      d1 <- exp((-k1) * D)
      d2 <- exp((-k2) * D)
      rho <- (F * (A * a)) * ((p2 * d2) - (d1 * p1))
      rv <- ((K * rho) * rho) * 0.25
      Pv <- (((((Q + Np) + Mv) + Cv) + rv) * 1.03) * 1.03
      V <- (V * HH) + ((((HH * rho) * rho) * 0.25) + gained)
    } else {
      rv <- NULL
      Pv <- ((((Q + Np) + Mv) + Cv) * 1.03) * 1.03
      V <- (V * HH) + gained
    }
    row <- c(output = Y, fractionFirst = e1, fractionSecond = S,
             fractionThird = third, produced = G, retained = R,
             proportionalVariance = m, propagatedVariance = Pv,
             totalVariance = m + Pv, partitionVariance = Q, multiplier = A,
             meanSecondFraction = L, multiplierVariance = Mv,
             productionVariance = Np, carriedVariance = Cv,
             rateVariance = rv)
    stopifnot(setequal(names(row), columns))
    out[i, ] <- row[columns]
    U <- R
    P <- t
  }
  out
}

# Calls an entry point with the seven arguments of a case and names the
# columns of the bare matrix it returns.
call_entry <- function(case, rateTerm = FALSE) {
  out <- .Call(if (rateTerm) "C_TrudavexWOt" else "C_Trudavex",
               case$params, case$obsTimes, case$multiplierIndex, case$nM,
               case$retentionIndex, case$nR, case$n, PACKAGE = "TrudavexT")
  colnames(out) <- entry_columns(rateTerm)
  out
}

call_reference <- function(case, rateTerm = FALSE) {
  reference_trudavex(case$params, case$obsTimes, case$multiplierIndex,
                     case$nM, case$retentionIndex, case$nR, case$n, rateTerm)
}

# Bit-for-bit equality: NaN where the other has NaN, and otherwise the same
# bits, so that 0 and -0 differ too.
expect_bitwise <- function(object, expected,
                           label = deparse(substitute(object))) {
  same_shape <- identical(dim(object), dim(expected)) &&
    identical(dimnames(object), dimnames(expected))
  same_nan <- same_shape && identical(is.nan(object), is.nan(expected))
  keep <- !is.nan(expected)
  same_bits <- same_nan &&
    identical(object[keep], expected[keep], num.eq = FALSE)
  where <- if (!same_shape) "shape or column names" else if (!same_nan) "NaN pattern" else {
    bad <- which(keep & !(object == expected & 1 / object == 1 / expected))
    bad <- bad[!is.na(bad)]
    if (length(bad)) sprintf("first at row %d, column %d",
                             (bad[1] - 1) %% nrow(expected) + 1,
                             (bad[1] - 1) %/% nrow(expected) + 1)
    else "bits"
  }
  expect(same_bits, sprintf("%s differs from the reference (%s)", label, where))
  invisible(object)
}

# A random case: parameters, irregular increasing times and categories that
# cover the reference and every table entry.
random_case <- function(n, nR, nM) {
  params <- c(log(stats::runif(1, 0.1, 3)),      # timeOffset
              log(stats::runif(1, 0.2, 2)),      # firstRate
              log(stats::runif(1, 0.01, 0.15)),  # secondRate
              stats::rnorm(1, -0.5, 0.5),        # defaultRetention
              log(stats::runif(1, 1, 100)),      # productionScale
              stats::rnorm(1, -1, 0.5),          # dispersion
              stats::rnorm(nR, -0.5, 1),         # retention table
              stats::rnorm(nM, 0, 0.5))          # multiplier table
  list(params = params,
       obsTimes = cumsum(stats::rexp(n, 0.5)),
       multiplierIndex = sample(0:(nM + 1L), n, replace = TRUE),
       nM = as.integer(nM),
       retentionIndex = sample(0:nR, n, replace = TRUE),
       nR = as.integer(nR),
       n = as.integer(n))
}

# The output and totalVariance of the model (both variants), for rates that
# may be equal or nearly so, by another road than the library's: the
# integral E of the second compartment's fraction by numerical quadrature
# (integrate()) of k1 (exp(-k2 s) - exp(-k1 s)) / (k1 - k2), written as
# k1 exp(-kL s) (1 - exp(-delta s)) / delta with kL the lower rate and
# delta the difference (s exp(-k s) at delta = 0), and the production rate
# from the same integrand at t. Accurate to about 1e-13 whatever the
# separation of the rates; an n x 2 matrix.
reference_near_equal <- function(params, obsTimes, multiplierIndex, nM,
                                 retentionIndex, nR, n, rateTerm = FALSE) {
  T0 <- exp(params[1]); k1 <- exp(params[2]); k2 <- exp(params[3])
  H0 <- exp(-exp(params[4])); a <- exp(params[5]); q <- exp(params[6])
  retentionTable <- exp(-exp(params[6 + seq_len(nR)]))
  multiplierTable <- exp(params[6 + nR + seq_len(nM)])
  Mx <- max(1, multiplierTable)
  kL <- min(k1, k2)
  delta <- abs(k1 - k2)
  curve <- function(s)  # F (exp(-k2 s) - exp(-k1 s))
    k1 * exp(-kL * s) * (if (delta == 0) s else -expm1(-delta * s) / delta)
  out <- matrix(0, n, 2, dimnames = list(NULL, c("output", "totalVariance")))
  U <- 0; V <- 0; P <- 0
  for (i in seq_len(n)) {
    t <- T0 + obsTimes[i]
    D <- t - P
    mc <- multiplierIndex[i]
    A <- if (mc <= 1L) 1 else multiplierTable[mc - 1L]
    rc <- retentionIndex[i]
    H <- if (rc <= 0L) H0 else retentionTable[rc]
    E <- stats::integrate(curve, P, t, rel.tol = 1e-13, abs.tol = 0,
                          subdivisions = 1000L)$value
    G <- A * a * E
    R <- (G + U) * H
    Y <- (G - R + U) * 1.03
    Q <- (1 - H) * H * (G + U)
    K <- (1 - H)^2
    L <- E / D
    W <- D * A^2 * L * (1 - L)
    Z <- E * (A / Mx) * (1 - A / Mx)
    rho <- if (rateTerm) A * a * curve(t) else 0
    Pv <- (Q + q * K * a^2 * W + a * K * Mx * Z + K * V +
           K * rho^2 / 4) * 1.03^2
    out[i, ] <- c(Y, 0.025^2 * Y^2 + Pv)
    V <- V * H^2 + H^2 * rho^2 / 4 + H^2 * q * a^2 * W + Q + H^2 * a * Mx * Z
    U <- R
    P <- t
  }
  out
}
