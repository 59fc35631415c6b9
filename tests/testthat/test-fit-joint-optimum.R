# Joint fits at their maximum in every series: the block algebra that
# holds series still or out of the covariance, the batched factors, own
# constants that must not stay frozen at a limit, series that cannot be
# fitted alone, a degenerate series, the refit of a shared constant's
# profile, and the parametric bootstrap of the test of the sharing.

# Long (workers, whole fits of many series, the vignette): run by
# tools/run-tests.R, not under R CMD check --as-cran.
skip_on_cran()

ns <- asNamespace("TrudavexT")

# A population of sharing_population() (helper-populations.R) from a
# seed, with the caller's generator put back afterwards.
short_population <- function(series, sizes, seed) {
  old <- if (exists(".Random.seed", globalenv())) .Random.seed
  on.exit(if (!is.null(old)) assign(".Random.seed", old, envir = globalenv()))
  set.seed(seed)
  sharing_population(series, sizes)
}

# Four series of 200 observations (every other row of the example's
# schedule) that differ in secondRate, and a way to add one of given
# constants to them.
herd_schedule <- trudavex_example[seq(1, 400, by = 2),
                                  c("time", "multiplier", "retention")]
herd_series <- function(name, k) {
  m <- trudavex(do.call(trudavex_params, k), herd_schedule$time,
                herd_schedule$multiplier, herd_schedule$retention)
  data.frame(unit = name, herd_schedule,
             observed = m[, "output"] +
               stats::rnorm(nrow(herd_schedule),
                            sd = sqrt(m[, "totalVariance"])))
}
herd <- local({
  old <- if (exists(".Random.seed", globalenv())) .Random.seed
  set.seed(11)
  base <- attr(trudavex_example, "constants")
  d <- do.call(rbind, lapply(1:4, function(i) {
    k <- base
    k$secondRate <- base$secondRate * exp(stats::rnorm(1, 0, 0.2))
    herd_series(sprintf("s%02d", i), k)
  }))
  # Its reference category produces next to nothing: productionScale goes
  # to 0 as multiplierTable1 goes to infinity, along a ridge where the
  # Hessian is not positive definite.
  ridge <- base
  ridge$productionScale <- 20e-6
  ridge$multiplierTable <- 1.5e6
  ridge <- herd_series("ridge", ridge)
  if (!is.null(old)) assign(".Random.seed", old, envir = globalenv())
  list(data = d, ridge = ridge)
})

shared2 <- c("timeOffset", "firstRate")
fit_shared <- function(d, ...)
  suppressWarnings(trudavex_fit_many(d, "unit", observed, time, multiplier,
                                     retention, shared = shared2, ...))

# Each series of a joint fit refitted alone with the shared constants
# fixed at the joint estimates, from its default start and from its
# joint values: the gain of the better over its part of the joint
# log-likelihood.
refit_gains <- function(joint, d) {
  k <- coef(joint)
  held <- as.list(k[1, shared2])
  vapply(rownames(k), function(name) {
    rows <- d[d$unit == name, ]
    own <- unlist(k[name, setdiff(names(k), c("unit", shared2))])
    best <- max(vapply(list(NULL, as.list(own[is.finite(own)])), function(s)
      suppressWarnings(trudavex_fit(observed, time, multiplier, retention,
                                    data = rows, fixed = held,
                                    start = s))$loglik, 1))
    best - joint$seriesLoglik[[name]]
  }, 1)
}

# Random arrow-shaped blocks: series i has an own block of sizes[i], and
# the shared block of s; its own block is positive definite unless
# bad[i].
random_blocks <- function(sizes, s, bad = logical(length(sizes)), seed = 3) {
  set.seed(seed)
  lapply(seq_along(sizes), function(i) {
    p <- sizes[i]
    A <- matrix(stats::rnorm(p * p), p)
    D <- crossprod(A) + diag(p)
    if (bad[i]) D <- D - (max(eigen(D)$values) + 1) * tcrossprod(A[, 1]) /
      sum(A[, 1]^2)
    B <- matrix(stats::rnorm(p * s), p, s)
    list(hOwn = D, hCross = B,
         hShared = crossprod(B, solve(crossprod(A) + diag(p), B)) + diag(s),
         gOwn = stats::rnorm(p), gShared = stats::rnorm(s))
  })
}

# The whole Hessian and gradient of blocks as dense matrices (shared
# first, then each series' own block).
dense <- function(blocks, s) {
  sizes <- vapply(blocks, function(b) length(b$gOwn), 1L)
  m <- s + sum(sizes)
  H <- matrix(0, m, m)
  g <- numeric(m)
  for (b in blocks) {
    H[seq_len(s), seq_len(s)] <- H[seq_len(s), seq_len(s)] + b$hShared
    g[seq_len(s)] <- g[seq_len(s)] + b$gShared
  }
  offset <- s
  at <- list()
  for (i in seq_along(blocks)) {
    k <- offset + seq_len(sizes[i])
    H[k, k] <- blocks[[i]]$hOwn
    H[k, seq_len(s)] <- blocks[[i]]$hCross
    H[seq_len(s), k] <- t(blocks[[i]]$hCross)
    g[k] <- blocks[[i]]$gOwn
    at[[i]] <- k
    offset <- offset + sizes[i]
  }
  list(H = H, g = g, at = at)
}

test_that("the batched Cholesky factors and solves are those of chol() and solve(), and tell the same matrices apart", {
  set.seed(7)
  p <- 4L
  make <- function(kind) {
    A <- matrix(stats::rnorm(p * p), p)
    switch(kind,
           positive = crossprod(A) + diag(p),
           indefinite = crossprod(A) - 3 * diag(p),
           singular = tcrossprod(A[, 1]),
           missing = replace(crossprod(A) + diag(p), c(2, 5), NA))
  }
  kinds <- c("positive", "indefinite", "positive", "singular", "missing",
             "positive")
  H <- array(unlist(lapply(kinds, make)), c(p, p, length(kinds)))
  f <- ns$batch_cholesky(H)
  expected <- vapply(seq_along(kinds), function(j)
    !is.null(ns$cholesky(H[, , j])), TRUE)
  expect_identical(f$ok, expected)
  expect_identical(f$ok, kinds == "positive")
  B <- array(stats::rnorm(p * 3 * length(kinds)), c(p, 3L, length(kinds)))
  X <- ns$batch_solve(f$L, B)
  for (j in which(f$ok)) {
    expect_equal(f$L[, , j], t(chol(H[, , j])), tolerance = 1e-12)
    expect_equal(X[, , j], solve(H[, , j], B[, , j]), tolerance = 1e-10)
  }
  # Blocks of size 1 and a single matrix keep their shapes.
  one <- ns$batch_cholesky(array(c(4, -1), c(1, 1, 2)))
  expect_identical(one$ok, c(TRUE, FALSE))
  expect_equal(ns$batch_solve(one$L[, , 1, drop = FALSE],
                              array(2, c(1, 1, 1)))[1], 0.5)
})

test_that("series held still step only in their shared rows, and the step is the dense one without their own rows", {
  s <- 2L
  blocks <- random_blocks(c(3L, 1L, 4L, 2L), s)
  frozen <- c(FALSE, TRUE, FALSE, TRUE)
  solved <- ns$arrow_solve(blocks, s, frozen)
  full <- dense(blocks, s)
  keep <- c(seq_len(s), unlist(full$at[!frozen]))
  step <- -solve(full$H[keep, keep], full$g[keep])
  expect_equal(solved$shared, step[seq_len(s)], tolerance = 1e-10)
  offset <- s
  for (i in which(!frozen)) {
    k <- offset + seq_along(blocks[[i]]$gOwn)
    expect_equal(solved$own[[i]], step[k], tolerance = 1e-10)
    offset <- offset + length(k)
  }
  for (i in which(frozen)) {
    expect_identical(solved$own[[i]], numeric(length(blocks[[i]]$gOwn)))
    # Its own Newton step with the shared constants held.
    expect_equal(solved$ownNewton[[i]],
                 -as.vector(solve(blocks[[i]]$hOwn, blocks[[i]]$gOwn)),
                 tolerance = 1e-10)
  }
  # The decrement of the series that move and the shared block is the
  # dense one of the same system.
  expect_equal(sum(solved$decrement$own[!frozen]) + solved$decrement$shared,
               sum(full$g[keep] * solve(full$H[keep, keep], full$g[keep])),
               tolerance = 1e-10)
})

test_that("a series whose own block is not positive definite is held out of the covariance, which the others give", {
  s <- 2L
  bad <- c(FALSE, FALSE, TRUE, FALSE)
  blocks <- random_blocks(c(3L, 2L, 3L, 1L), s, bad)
  solved <- ns$arrow_solve(blocks, s)
  expect_identical(solved$heldOut, bad)
  expect_identical(solved$positive$own, !bad)
  # The covariance is the inverse of the dense Hessian of the other series.
  kept <- dense(blocks[!bad], s)
  V <- solve(kept$H)
  expect_equal(solved$inverse$shared, V[seq_len(s), seq_len(s)],
               tolerance = 1e-10)
  for (j in seq_along(kept$at)) {
    i <- which(!bad)[j]
    k <- kept$at[[j]]
    expect_equal(solved$inverse$own[[i]] + solved$inverse$weights[[i]] %*%
                   solved$inverse$shared %*% t(solved$inverse$weights[[i]]),
                 V[k, k, drop = FALSE], tolerance = 1e-10)
    expect_equal(-solved$inverse$weights[[i]] %*% solved$inverse$shared,
                 V[k, seq_len(s), drop = FALSE], tolerance = 1e-10)
  }
  expect_true(all(is.na(solved$inverse$own[[3]])))
  expect_true(all(is.na(solved$inverse$weights[[3]])))
  # The step still descends: the bad block is replaced by its positive
  # version.
  full <- dense(blocks, s)
  step <- c(solved$shared, unlist(solved$own))
  expect_lt(sum(full$g * step), 0)
})

test_that("a degenerate series is named, held out of the covariance, and leaves the shared standard errors", {
  joint <- fit_shared(rbind(herd$data, herd$ridge))
  expect_identical(names(joint$coefficients)[joint$checks$heldOut], "ridge")
  se <- sqrt(diag(vcov(joint, series = "ridge", scale = "unbounded")))
  expect_true(all(is.finite(se[1:2])) && all(se[1:2] > 0))
  expect_true(all(is.na(se[-(1:2)])))
  shown <- capture.output(print(joint))
  expect_true(any(grepl("series ridge: .*held out of the joint covariance",
                        shown)))
  expect_true(any(grepl("Shared block: passes every check", shown)))
  status <- summary(joint)$status
  expect_true(all(status[c(sprintf("s%02d", 1:4), "shared")] == "trusted"))
  expect_identical(status[["ridge"]], "cannot be trusted")
  checks <- trudavex_checks(joint)
  expect_false(checks$ok[checks$part == "ridge" &
                           checks$check == "inCovariance"])
})

test_that("own constants do not stay frozen at a limit: no series gains by a refit alone", {
  # In the first population, separate fits leave dispersion at 0 in
  # series that the joint fit must bring back (a refit alone gained 2.3
  # when it did not); in the second, a series' own constants have a
  # better basin under the shared constants than the one its separate fit
  # leads to (1.2).
  for (seed in c(12L, 27L)) {
    d <- short_population(5L, 30:60, seed)
    joint <- fit_shared(d)
    expect_true(joint$checks$converged)
    gains <- refit_gains(joint, d)
    expect_true(all(gains <= 1e-3), info = paste(seed, ":", paste(
      signif(gains, 3), collapse = " ")))
  }
  # A constant reported as not bounded is at a limit in the refits too.
  for (name in names(which(lengths(joint$checks$held) > 0L))) {
    held <- joint$checks$held[[name]]
    rows <- d[d$unit == name, ]
    alone <- suppressWarnings(trudavex_fit(
      observed, time, multiplier, retention, data = rows,
      fixed = as.list(coef(joint)[1, shared2])))
    expect_true(all(ns$unbounded_names(held) %in% alone$checks$atLimit))
  }
  # The joint maximum is at least that of a more restricted fit: one
  # sharing a third constant.
  three <- suppressWarnings(trudavex_fit_many(
    d, "unit", observed, time, multiplier, retention,
    shared = c(shared2, "dispersion")))
  expect_gte(joint$loglik, three$loglik - 1e-6)
})

test_that("series that cannot be fitted alone are fitted jointly or left out with the reason, and the others are fitted", {
  d <- short_population(3L, 120L, 4L)
  pick <- function(unit, rows, name) {
    part <- d[d$unit == unit, ][rows, ]
    part$unit <- name
    part
  }
  reference <- which(d$unit == "s01" & d$multiplier == "standard" &
                       d$retention == "default")[5] - min(which(d$unit == "s01")) + 1L
  cases <- list(
    list(name = "one", rows = reference, joint = FALSE,
         reason = "1 observed value for its 4 own constants"),
    list(name = "empty", rows = 1:20, joint = FALSE, missing = TRUE,
         reason = "no value that is not missing"),
    list(name = "five", rows = seq(10, 110, length.out = 5), joint = FALSE,
         reason = "5 observed values for its 6 own constants"),
    list(name = "seven", rows = seq(10, 110, length.out = 7), joint = TRUE))
  extra <- do.call(rbind, lapply(cases, function(k) {
    part <- pick("s01", k$rows, k$name)
    if (isTRUE(k$missing)) part$observed <- NA
    part
  }))
  joint <- fit_shared(rbind(d, extra))
  expect_true(joint$checks$converged)
  for (k in cases) {
    if (k$joint) {
      expect_true(k$name %in% names(joint$coefficients))
      expect_false(k$name %in% names(joint$leftOut))
      expect_identical(joint$nobs[[k$name]], length(k$rows))
    } else {
      expect_match(joint$leftOut[[k$name]], k$reason, fixed = TRUE)
      expect_match(joint$notes[[k$name]], "left out of the joint fit")
      expect_false(k$name %in% names(joint$coefficients))
    }
  }
  shown <- capture.output(print(joint))
  expect_true(any(grepl("series five: left out of the joint fit", shown)))
  status <- summary(joint)$status
  expect_true(all(status[c("one", "empty", "five")] == "not fitted"))
  expect_warning(fit <- trudavex_fit_many(rbind(d, extra), "unit", observed,
                                          time, multiplier, retention,
                                          shared = shared2),
                 "of 7 series, 3 failed")
  expect_error(anova(joint), "left series '[a-z]+' out")
  # The series fitted alone are at their maximum given the shared
  # constants, and the joint log-likelihood is the sum of its parts.
  expect_true(all(refit_gains(joint, rbind(d, extra))[c("s01", "s02",
                                                        "s03")] <= 1e-3))
  expect_equal(joint$loglik, sum(joint$seriesLoglik), tolerance = 1e-12)
  # Its fitted values are those of its series at its joint values.
  rows <- extra[extra$unit == "seven", ]
  expect_equal(unname(fitted(joint, series = "seven")), unname(trudavex(
    joint$coefficients[["seven"]], rows$time, rows$multiplier,
    rows$retention)[, "output"]))
  # With no two series left to fit, it says which and why.
  expect_error(fit_shared(rbind(d[d$unit == "s01", ], extra[extra$unit %in%
                                                              c("one", "five"), ])),
               "needs two or more series it can fit")
})

test_that("a series whose fit alone is outside the model at the shared start starts from the others' values", {
  # Population 88 of a study's stream: series s15's fit alone runs along
  # a ridge (productionScale 1e-152, multiplierTable1 4e153) where, with
  # the shared constants at the start, the model is undefined.
  old <- if (exists(".Random.seed", globalenv())) .Random.seed
  on.exit(if (!is.null(old)) assign(".Random.seed", old, envir = globalenv()))
  set.seed(20270202L, kind = "L'Ecuyer-CMRG")
  seed <- .Random.seed
  for (k in 1:87) seed <- parallel::nextRNGStream(seed)
  assign(".Random.seed", seed, envir = globalenv())
  d <- sharing_population(30L, 30:60)
  joint <- fit_shared(d)
  expect_true(joint$checks$converged)
  separate <- joint$separate$fits[["s15"]]$coefficients
  start <- vapply(joint$separate$fits, function(f) f$coefficients[1:2],
                  numeric(2))
  # (The library now evaluates that start, at -64, as it evaluates
  # extreme multipliers; the population still tests the start.)
  rows <- d[d$unit == "s15", ]
  expect_lt(trudavex_loglik(replace(separate, 1:2,
                                    apply(start, 1, stats::median)),
                            rows$observed, rows$time, rows$multiplier,
                            rows$retention), -50)
  expect_lte(max(refit_gains(joint, d)), 1e-3)
})

test_that("a series whose own steps cannot gain (a kink of the likelihood) is held still and named, and the others converge", {
  # Seven observations of series s03, fitted jointly only: its maximum has
  # multiplierTable1 at 1, where the largest multiplier changes and the
  # likelihood has a kink, so that Newton steps overshoot it.
  seven <- herd$data[herd$data$unit == "s03", ][seq(20, 200,
                                                    length.out = 7), ]
  seven$unit <- "seven"
  joint <- fit_shared(rbind(herd$data, seven))
  expect_true(joint$checks$converged)
  expect_lte(joint$optimizer$steps, 15L)
  expect_identical(names(joint$coefficients)[joint$checks$frozen], "seven")
  expect_equal(coef(joint)["seven", "multiplierTable1"], 1, tolerance = 1e-3)
  checks <- trudavex_checks(joint)
  expect_true(all(checks$ok[checks$part %in% c(sprintf("s%02d", 1:4),
                                               "shared") &
                              checks$check == "smallGradient"]))
  row <- checks$part == "seven" & checks$check == "smallGradient"
  expect_false(checks$ok[row])
  expect_match(checks$message[row], "a kink or a ridge")
})

test_that("the refit of a joint profile is the joint fit with the constant fixed, warm-started along the path of the optimum", {
  d <- short_population(4L, 120L, 8L)
  joint <- fit_shared(d)
  report <- joint$report
  handle <- ns$joint_rounds(ns$fit_engine(NULL), ns$joint_prepared(joint))
  on.exit(ns$joint_close(handle))
  own <- lapply(report$free, which)
  held <- lapply(report$held, which)
  names <- names(report$coefficients)
  refit_of <- function(label) {
    rows <- match(label, ns$parameter_labels(joint$parameters))
    ns$joint_profile_refit(handle, ns$joint_positions(joint, rows), own,
                           report$sharedAt, names, joint$control, held)
  }
  # A shared constant (timeOffset), and a series' own one (secondRate of
  # s02: it sits in its series only).
  cases <- list(
    list(label = "timeOffset", series = NULL, at = 1L,
         fixed = function(v) list(timeOffset = exp(v)),
         shared = "firstRate"),
    list(label = "s02:secondRate", series = "s02", at = 3L))
  for (k in cases) {
    refit <- refit_of(k$label)
    i <- if (is.null(k$series)) 1L else match(k$series, names)
    estimate <- report$coefficients[[i]][[k$at]]
    centre <- list(x = report$coefficients)
    at <- refit(estimate, centre)
    expect_equal(at$nll, -joint$loglik, tolerance = 1e-8)
    near <- refit(estimate + 0.1, at$state)
    further <- refit(estimate + 0.2, near$state)
    expect_identical(further$convergence, 0L)
    # The state holds the value where it belongs, and the point before.
    expect_identical(further$state$value, estimate + 0.2)
    expect_identical(further$state$previous$value, estimate + 0.1)
    if (is.null(k$series))
      expect_true(all(vapply(further$state$x, function(x) x[[k$at]], 1) ==
                        estimate + 0.2))
    else expect_identical(further$state$x[[i]][[k$at]], estimate + 0.2)
    # Extrapolated or from the optimum, the same point.
    expect_equal(refit(estimate + 0.2, centre)$nll, further$nll,
                 tolerance = 1e-8)
    if (!is.null(k$fixed)) {
      fixed <- suppressWarnings(trudavex_fit_many(
        d, "unit", observed, time, multiplier, retention, shared = k$shared,
        fixed = k$fixed(estimate + 0.2)))
      expect_equal(further$nll, -fixed$loglik, tolerance = 1e-7)
    } else {
      # Held away from its estimate, the joint fit is below its optimum.
      expect_gt(further$nll, at$nll + 1e-6)
    }
  }
})

test_that("the parametric bootstrap of the sharing: its p-value, its streams and its arguments", {
  # The generator (its kind too) as the other tests find it.
  old <- if (exists(".Random.seed", globalenv())) .Random.seed
  on.exit(if (!is.null(old)) assign(".Random.seed", old, envir = globalenv()))
  d <- short_population(4L, 40:60, 21L)
  joint <- fit_shared(d)
  set.seed(2)
  a <- suppressWarnings(anova(joint, test = "bootstrap", nsim = 9))
  lr <- suppressWarnings(anova(joint))
  # The likelihood-ratio test is the same with the bootstrap beside it.
  expect_identical(unclass(a)[names(lr)], unclass(lr)[names(lr)])
  expect_true(any(grepl("parametric bootstrap, 9 data sets", attr(a,
                                                                 "heading"))))
  set.seed(2)
  boot <- ns$bootstrap_test(joint, joint$separate, lr$Chisq[2], 9L,
                            ns$fit_engine(NULL))
  expect_identical(a[["Pr(boot)"]], c(NA, boot$p.value))
  expect_true(all(boot$replicates >= 0))
  expect_identical(boot$p.value, (1 + sum(boot$replicates >= lr$Chisq[2])) /
                     (1 + 9))
  # The same simulations on forked workers, and the caller's generator
  # moved by one draw only.
  set.seed(2)
  forked <- ns$bootstrap_test(joint, joint$separate, lr$Chisq[2], 9L,
                              ns$fit_engine(2))
  expect_identical(forked$replicates, boot$replicates)
  after <- .Random.seed
  set.seed(2)
  invisible(sample.int(.Machine$integer.max, 1L))
  expect_identical(after, .Random.seed)
  # Each simulated statistic is that of a pair of fits to data drawn at
  # the joint estimates.
  contexts <- list(null = ns$bootstrap_context(joint),
                   alternative = ns$bootstrap_context(joint$separate))
  one <- ns$bootstrap_task(list(seed = ns$stream_seeds(5L, 1L)[[1]],
                                contexts = contexts))
  expect_equal(one$statistic, 2 * (one$alternative - one$null))
  expect_error(anova(joint, test = "bootstraps"), "'test' must be")
  expect_error(anova(joint, test = "bootstrap", nsim = 0), "'nsim' must be")
})

test_that("a series' blocks are the derivatives of its negative log-likelihood over its own and shared elements", {
  # Shared elements in and out of the vector's order, an element held
  # (neither own nor shared), over points about each case's constants:
  # a block built from the wrong rows or columns, or a wrong sign, fails.
  layouts <- list(list(sh = c(1L, 2L), held = integer(0)),
                  list(sh = c(5L, 2L), held = 4L))
  for (name in c("base, two categories in each table", "rate term",
                 "three categories in each table, rate term")) {
    case <- native_cases[[name]]
    nll <- function(x) -ns$series_loglik(case$series, x, -Inf)
    gradient <- function(x) -exact_gradient(case)(x)
    for (layout in layouts) {
      sh <- layout$sh
      own <- setdiff(seq_along(case$x), c(sh, layout$held))
      at <- c(own, sh)
      points <- native_points(case, 40)
      for (k in seq_along(points)) {
        x <- points[[k]]
        label <- sprintf("%s, shared %s, point %d", name,
                         paste(sh, collapse = ","), k)
        on <- function(f) function(theta) f(replace(x, at, theta))
        g <- richardson_gradient(on(nll), x[at])
        h <- richardson_jacobian(function(theta) on(gradient)(theta)[at],
                                 x[at])
        o <- seq_along(own)
        s <- length(own) + seq_along(sh)
        # The Hessian blocks are exact; a block from the wrong rows or
        # columns is off by the elements themselves.
        b <- ns$series_blocks(case$series, x, own, sh)
        tolerance <- 1e-6
        floor <- tolerance * max(abs(h))
        expect_identical(b$nll, nll(x))
        expect_derivatives(matrix(c(b$gOwn, b$gShared)), matrix(g),
                           label = paste(label, "gradient"))
        expect_derivatives(b$hOwn, h[o, o, drop = FALSE], tolerance,
                           floor, label = paste(label, "own block"))
        expect_derivatives(b$hCross, h[o, s, drop = FALSE], tolerance,
                           floor, label = paste(label, "cross block"))
        expect_derivatives(b$hShared, h[s, s, drop = FALSE], tolerance,
                           floor, label = paste(label, "shared block"))
      }
    }
  }
})
