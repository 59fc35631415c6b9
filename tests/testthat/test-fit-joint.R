# Joint fits of many series with shared constants: the joint optimum, the
# same fit on every engine, the block algebra against dense matrices, the
# methods' names and tables, and the argument errors.

# Four series of 200 observations (every other row of the example's
# schedule) that share timeOffset and firstRate and differ in the rest.
joint_data <- function(series = 4L, seed = 11L) {
  old <- if (exists(".Random.seed", globalenv())) .Random.seed
  on.exit(if (!is.null(old)) assign(".Random.seed", old, envir = globalenv()))
  set.seed(seed)
  base <- attr(trudavex_example, "constants")
  schedule <- trudavex_example[seq(1, 400, by = 2),
                               c("time", "multiplier", "retention")]
  do.call(rbind, lapply(seq_len(series), function(i) {
    k <- base
    k$secondRate <- base$secondRate * exp(stats::rnorm(1, 0, 0.2))
    k$productionScale <- base$productionScale * exp(stats::rnorm(1, 0, 0.2))
    k$defaultRetention <- stats::plogis(stats::qlogis(base$defaultRetention) +
                                          stats::rnorm(1, 0, 0.3))
    m <- trudavex(do.call(trudavex_params, k), schedule$time,
                  schedule$multiplier, schedule$retention)
    data.frame(unit = sprintf("s%02d", i), schedule,
               observed = m[, "output"] +
                 stats::rnorm(nrow(schedule), sd = sqrt(m[, "totalVariance"])))
  }))
}

joint_shared <- c("timeOffset", "firstRate")
jd <- joint_data()
joint <- trudavex_fit_many(jd, "unit", observed, time, multiplier, retention,
                           shared = joint_shared)

# The whole Hessian of a joint fit as a dense matrix, in the order of its
# parameters (shared first), from its blocks.
dense_hessian <- function(object) {
  s <- length(object$shared)
  sizes <- vapply(object$free, sum, 1L)
  H <- matrix(0, s + sum(sizes), s + sum(sizes))
  H[seq_len(s), seq_len(s)] <- object$hessian$shared
  offset <- s
  for (i in seq_along(sizes)) {
    at <- offset + seq_len(sizes[i])
    H[at, at] <- object$hessian$own[[i]]
    H[at, seq_len(s)] <- object$hessian$cross[[i]]
    H[seq_len(s), at] <- t(object$hessian$cross[[i]])
    offset <- offset + sizes[i]
  }
  H
}

test_that("the joint fit reaches the joint optimum, with a negligible gradient", {
  expect_s3_class(joint, "trudavex_fit_joint")
  expect_true(joint$checks$converged)
  # At least as good as the series fitted with the shared constants held at
  # the values they were simulated from.
  truth <- suppressWarnings(trudavex_fit_many(
    jd, "unit", observed, time, multiplier, retention,
    fixed = list(timeOffset = 2, firstRate = 0.4)))
  held <- sum(vapply(truth$fits, function(f) f$loglik, 1))
  expect_gte(joint$loglik, held - 1e-8)
  # What a Newton step would still gain, per series and for the shared
  # block, is negligible, and the Hessian is positive definite.
  expect_true(all(joint$checks$decrementOwn < 1e-8))
  expect_lt(joint$checks$decrementShared, 1e-8)
  expect_true(all(joint$checks$positiveOwn))
  expect_true(joint$checks$positiveShared)
  checks <- trudavex_checks(joint)
  expect_identical(unique(checks$part), c("", sprintf("s%02d", 1:4), "shared"))
  expect_true(all(checks$ok))
  # The log-likelihood is the sum of the series' at the joint values, and
  # the shared values are the same in every series.
  each <- vapply(seq_along(joint$coefficients), function(i)
    trudavex_loglik(joint$coefficients[[i]], jd$observed[jd$unit == names(
      joint$coefficients)[i]], jd$time[jd$unit == names(joint$coefficients)[i]],
      jd$multiplier[jd$unit == names(joint$coefficients)[i]],
      jd$retention[jd$unit == names(joint$coefficients)[i]]), 1)
  expect_equal(joint$loglik, sum(each), tolerance = 1e-12)
  sharedValues <- vapply(joint$coefficients, function(x) x[1:2], numeric(2))
  expect_true(all(sharedValues == sharedValues[, 1]))
})

test_that("the Schur-complement solve and the block inverse match dense algebra", {
  set.seed(3)
  s <- 2L
  sizes <- c(3L, 1L, 4L)
  m <- s + sum(sizes)
  # A positive definite arrow: series meet only through the shared block.
  H <- matrix(0, m, m)
  offsets <- s + c(0L, cumsum(sizes))
  C <- diag(s)
  for (i in seq_along(sizes)) {
    at <- offsets[i] + seq_len(sizes[i])
    A <- matrix(stats::rnorm(sizes[i]^2), sizes[i])
    D <- crossprod(A) + diag(sizes[i])
    B <- matrix(stats::rnorm(sizes[i] * s), sizes[i], s)
    H[at, at] <- D
    H[at, seq_len(s)] <- B
    H[seq_len(s), at] <- t(B)
    C <- C + crossprod(B, solve(D, B))
  }
  H[seq_len(s), seq_len(s)] <- C
  g <- stats::rnorm(m)
  blocks <- lapply(seq_along(sizes), function(i) {
    at <- offsets[i] + seq_len(sizes[i])
    list(hOwn = H[at, at, drop = FALSE],
         hCross = H[at, seq_len(s), drop = FALSE],
         hShared = H[seq_len(s), seq_len(s)] / length(sizes),
         gOwn = g[at], gShared = g[seq_len(s)] / length(sizes))
  })
  solved <- arrow_solve(blocks, s)
  step <- -solve(H, g)
  expect_equal(solved$shared, step[seq_len(s)], tolerance = 1e-10)
  for (i in seq_along(sizes))
    expect_equal(solved$own[[i]], step[offsets[i] + seq_len(sizes[i])],
                 tolerance = 1e-10)
  expect_equal(sum(solved$decrement$own) + solved$decrement$shared,
               sum(g * solve(H, g)), tolerance = 1e-10)
  # An own block that is not positive definite is reported and the step is
  # still one that descends.
  bad <- blocks
  bad[[1]]$hOwn <- -bad[[1]]$hOwn
  solvedBad <- arrow_solve(bad, s)
  expect_false(solvedBad$positive$own[1])
  expect_true(all(solvedBad$positive$own[-1]))
  # It is held out of the covariance (see test-fit-joint-optimum.R).
  expect_true(all(is.na(solvedBad$inverse$own[[1]])))

  # The fit's covariance is the inverse of its whole Hessian.
  V <- vcov(joint, scale = "unbounded")
  expect_equal(unname(V), unname(solve(dense_hessian(joint))),
               tolerance = 1e-8)
  # Any series' part equals the matching part of the whole.
  part <- vcov(joint, scale = "unbounded", series = c("s03", "s01"))
  expect_identical(rownames(part)[1:2], c("log(timeOffset)", "log(firstRate)"))
  expect_true(all(startsWith(rownames(part)[3:8], "s03:")))
  expect_equal(part, V[rownames(part), rownames(part)], tolerance = 1e-12)
})

test_that("the joint fit is the same in turn, forked, on a PSOCK cluster and under a future plan", {
  kept <- function(j) unclass(j)[c("report", "optimizer", "parameters",
                                   "verdicts")]
  forked <- trudavex_fit_many(jd, "unit", observed, time, multiplier,
                              retention, shared = joint_shared, cl = 2)
  expect_identical(kept(forked), kept(joint))
  # Under valgrind this process's arithmetic differs from the native one
  # of a PSOCK cluster's workers in the last bits.
  if (!grepl("vgpreload", Sys.getenv("LD_PRELOAD"))) {
    old <- Sys.getenv("R_LIBS", unset = NA)
    Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
    cl <- parallel::makeCluster(2L)
    if (is.na(old)) Sys.unsetenv("R_LIBS") else Sys.setenv(R_LIBS = old)
    on.exit(parallel::stopCluster(cl), add = TRUE)
    psock <- trudavex_fit_many(jd, "unit", observed, time, multiplier,
                               retention, shared = joint_shared, cl = cl)
    expect_identical(kept(psock), kept(joint))
    # The workers forget the series after the fit.
    left <- parallel::clusterCall(cl, function()
      ls(asNamespace("TrudavexT")$pool_store))
    expect_identical(unlist(left), character(0))
  }
  skip_if_not_installed("future")
  oplan <- future::plan("sequential")
  on.exit(future::plan(oplan), add = TRUE)
  fut <- trudavex_fit_many(jd, "unit", observed, time, multiplier,
                           retention, shared = joint_shared, cl = "future")
  expect_identical(kept(fut), kept(joint))
})

test_that("without shared constants the fits are today's separate fits", {
  set.seed(5)
  a <- suppressWarnings(trudavex_fit_many(jd, "unit", observed, time,
                                          multiplier, retention))
  set.seed(5)
  b <- suppressWarnings(trudavex_fit_many(jd, "unit", observed, time,
                                          multiplier, retention,
                                          shared = NULL))
  expect_s3_class(b, "trudavex_fit_many")
  a$call <- b$call <- NULL
  expect_identical(a, b)
})

test_that("coef, vcov, logLik, anova and the tidiers name the shared and the per-series parts", {
  k <- coef(joint)
  expect_identical(rownames(k), sprintf("s%02d", 1:4))
  expect_identical(names(k)[1:3], c("unit", "timeOffset", "firstRate"))
  expect_true(all(k$timeOffset == k$timeOffset[1]))
  expect_true(all(k$firstRate == k$firstRate[1]))
  expect_false(all(k$secondRate == k$secondRate[1]))
  v <- vcov(joint)
  expect_identical(rownames(v)[1:3], c("timeOffset", "firstRate",
                                       "s01:secondRate"))
  expect_identical(dim(v), c(26L, 26L))
  expect_true(all(diag(v) > 0))
  ll <- logLik(joint)
  expect_identical(attr(ll, "df"), 2L + 4L * 6L)
  expect_identical(attr(ll, "nobs"), 800L)
  # The separate fits have (series - 1) more copies of each shared constant.
  a <- suppressWarnings(anova(joint))
  expect_identical(a$Df[2], length(joint_shared) * (4L - 1L))
  expect_gte(a$Chisq[2], 0)
  expect_true(a[["Pr(>Chisq)"]][2] > 0 && a[["Pr(>Chisq)"]][2] <= 1)
  separate <- suppressWarnings(trudavex_fit_many(jd, "unit", observed, time,
                                                 multiplier, retention))
  b <- suppressWarnings(anova(joint, separate, cl = 2))
  expect_identical(b$Df[2], 6L)
  expect_identical(b$logLik, a$logLik)
  expect_error(anova(joint, separate$fits[[1]]), "not a trudavex_fit_many")
  skip_if_not_installed("generics")
  t <- generics::tidy(joint, conf.int = TRUE)
  expect_identical(t$term[1:2], joint_shared)
  expect_true(all(is.na(t$unit[1:2])) && all(t$effect[1:2] == "shared"))
  expect_identical(nrow(t), 26L)
  expect_true(all(t$conf.low < t$estimate & t$estimate < t$conf.high))
  g <- generics::glance(joint)
  expect_identical(g$df, 26L)
  expect_true(g$trusted)
})

test_that("confint covers shared and per-series constants by Wald and by profile", {
  wald <- confint(joint, c("timeOffset", "firstRate", "s02:secondRate"))
  expect_identical(rownames(wald), c("timeOffset", "firstRate",
                                     "s02:secondRate"))
  estimate <- c(coef(joint)$timeOffset[1], coef(joint)$firstRate[1],
                coef(joint)$secondRate[2])
  expect_true(all(wald[, 1] < estimate & estimate < wald[, 2]))
  prof <- confint(joint, c("timeOffset", "s02:secondRate"),
                  method = "profile")
  expect_true(all(prof[, 1] < estimate[c(1, 3)] &
                    estimate[c(1, 3)] < prof[, 2]))
  # Near the Wald interval, not equal to it.
  width <- function(b) log(b[, 2]) - log(b[, 1])
  ratio <- width(prof) / width(wald[c(1, 3), ])
  expect_true(all(ratio > 0.7 & ratio < 1.4))
  expect_false(isTRUE(all.equal(unname(prof), unname(wald[c(1, 3), ]))))
  # At a profile endpoint the joint likelihood with the constant held there
  # is the cutoff below the optimum.
  held <- trudavex_fit_many(jd, "unit", observed, time, multiplier,
                            retention, shared = "firstRate",
                            fixed = list(timeOffset = prof[1, 2]))
  expect_equal(2 * (joint$loglik - held$loglik), stats::qchisq(0.95, 1),
               tolerance = 2e-3)
  expect_error(confint(joint, "s09:secondRate"), "no estimated parameter")
})

test_that("predictions, fitted values and residuals are those of each series at the joint values", {
  x <- joint$coefficients[["s02"]]
  rows <- jd[jd$unit == "s02", ]
  model <- trudavex(x, rows$time, rows$multiplier, rows$retention)
  f <- fitted(joint)
  expect_identical(unname(f[jd$unit == "s02"]), unname(model[, "output"]))
  expect_identical(unname(fitted(joint, series = "s02")),
                   unname(model[, "output"]))
  expect_identical(unname(residuals(joint, series = "s02")),
                   rows$observed - unname(model[, "output"]))
  p <- predict(joint, series = "s02", interval = "confidence")
  expect_identical(p$fit, unname(model[, "output"]))
  expect_true(all(p$lwr < p$fit & p$fit < p$upr))
  # The band is the delta method over the series' own and the shared
  # constants, with their covariance from the joint fit.
  # (vcov() orders the shared constants first.)
  estimated <- c("log(timeOffset)", "log(firstRate)",
                 setdiff(names(x), c("log(timeOffset)", "log(firstRate)")))
  se <- output_se_by_differences(
    x, rows, estimated, vcov(joint, scale = "unbounded", series = "s02"))
  expect_equal((p$upr - p$lwr) / (2 * qnorm(0.975)), se, tolerance = 1e-5)
  expect_identical(predict(joint, newdata = rows[1:30, ])$fit, p$fit[1:30])
  expect_error(predict(joint, newdata = transform(rows, unit = "s09")),
               "'newdata' row 1 belongs to no series")
})

test_that("shared and fixed work together, and the arguments are checked before any fit", {
  fit <- function(...) trudavex_fit_many(jd, "unit", observed, time,
                                         multiplier, retention, ...)
  expect_error(fit(shared = "timeoffset"),
               "'shared' names 'timeoffset', which is no constant")
  expect_error(fit(shared = c("firstRate", "firstRate")),
               "'shared' names 'firstRate' twice")
  expect_error(fit(shared = 1), "'shared' must name one or more constants")
  expect_error(fit(shared = "timeOffset", fixed = list(timeOffset = 2)),
               "'timeOffset' is both shared and fixed")
  expect_error(trudavex_fit_many(jd[jd$unit == "s01", ], "unit", observed,
                                 time, multiplier, retention,
                                 shared = "timeOffset"),
               "'by' gives one series, and a joint fit needs two or more")
  expect_error(fit(shared = "multiplierTable2"),
               "'shared' names 'multiplierTable2', which series 's01' does not have")
  both <- fit(shared = "timeOffset", fixed = list(firstRate = 0.4))
  expect_true(both$checks$converged)
  expect_identical(unname(vapply(both$coefficients, function(x) x[[2]], 1)),
                   rep(log(0.4), 4))
  expect_identical(attr(logLik(both), "df"), 1L + 4L * 6L)
})

test_that("trudavex_checks lists every check of every part, and a series may have no constants of its own", {
  checks <- trudavex_checks(joint)
  expect_identical(names(checks), c("part", "check", "ok", "value",
                                    "message"))
  expect_identical(checks[1, c("part", "check")],
                   data.frame(part = "", check = "converged"))
  expect_identical(unique(checks$part[-1]), c(sprintf("s%02d", 1:4), "shared"))
  expect_true(all(checks$ok))
  # Every verdict says in words what it found, passed or not.
  expect_true(all(nzchar(checks$message)))
  # Every constant shared but the dispersion, which is fixed: each series
  # has an empty block of its own, and the joint fit is one fit of all
  # the series' observations together.
  all <- c("timeOffset", "firstRate", "secondRate", "defaultRetention",
           "productionScale", "retentionTable1", "multiplierTable1")
  pooled <- suppressWarnings(trudavex_fit_many(
    jd, "unit", observed, time, multiplier, retention, shared = all,
    fixed = list(dispersion = 0.3)))
  expect_true(pooled$checks$converged)
  expect_identical(attr(logLik(pooled), "df"), 7L)
  expect_identical(dim(vcov(pooled)), c(7L, 7L))
  expect_true(all(vapply(pooled$free, sum, 1L) == 0L))
})

test_that("print and summary show the shared block, the series, and every failed check in words", {
  shown <- capture.output(print(joint))
  expect_true(any(grepl("^Shared constants", shown)))
  expect_true(any(grepl("^timeOffset", shown)))
  expect_true(any(grepl("^s04 ", shown)))
  expect_true(any(grepl("Shared block: passes every check", shown)))
  expect_false(any(grepl("cannot be trusted|Not bounded", shown)))
  # The print reads the verdicts: the same fit with the shared block's
  # Hessian made to fail there.
  bad <- joint
  row <- bad$verdicts$part == "shared" &
    bad$verdicts$check == "positiveDefinite"
  bad$verdicts$ok[row] <- FALSE
  bad$verdicts$message[row] <- "the Hessian is not positive definite"
  shown <- capture.output(print(bad))
  expect_true(any(grepl("Shared block: cannot be trusted as it stands",
                        shown)))
  expect_true(any(grepl("^Cannot be trusted as they stand:", shown)))
  expect_true(any(grepl(
    "shared block: the Hessian is not positive definite", shown)))
  expect_false(any(grepl("Not bounded", shown)))
  expect_identical(summary(bad)$status[["shared"]], "cannot be trusted")
  # The former field 'checks' written: the verdicts are made again from it.
  worse <- joint
  worse$checks$limitOwn[[3]] <- "dispersion"
  shown <- capture.output(print(worse))
  expect_true(any(grepl("series s03: the data do not bound dispersion",
                        shown)))
  expect_identical(summary(worse)$status[["s03"]], "not bounded")
  expect_identical(worse$parameters$role[worse$parameters$part == "s03" &
                                           worse$parameters$constant ==
                                             "dispersion"], "limit")
})

# Series 3 with its observed values shrunk towards the model: its
# dispersion goes to its limit 0 once the shared constants are held.
held_data <- function() {
  d <- jd
  rows <- d$unit == "s03"
  truthFit <- trudavex(joint$coefficients[["s03"]], d$time[rows],
                       d$multiplier[rows], d$retention[rows])[, "output"]
  d$observed[rows] <- truthFit + (d$observed[rows] - truthFit) * 1e-4
  d
}
held <- suppressWarnings(trudavex_fit_many(
  held_data(), "unit", observed, time, multiplier, retention,
  shared = joint_shared))

test_that("a series' own constant at a limit of the model is held there, and said so", {
  expect_true(held$checks$converged)
  expect_true("dispersion" %in% held$checks$held[["s03"]])
  checks <- trudavex_checks(held)
  row <- checks$part == "s03" & checks$check == "bounded"
  expect_false(checks$ok[row])
  expect_match(checks$message[row], paste0(
    "^the data do not bound dispersion \\(dispersion -> 0: .*\\): the ",
    "likelihood is as high at that limit"))
  expect_identical(attr(logLik(held), "df"), 2L + 4L * 6L)
  p <- held$parameters
  expect_identical(p$role[p$part == "s03" & p$constant == "dispersion"],
                   "limit")
  expect_identical(sum(p$role %in% c("shared", "free", "limit")), 26L)
})

test_that("joint profiles go through the walker of every fit: one-sided at a limit, read by confint, as.data.frame and plot", {
  # s03's dispersion is held at its limit 0: its profile stays within the
  # cutoff down to the edge of the box, so its interval is one-sided.
  prof <- profile(held, c("s03:dispersion", "timeOffset"))
  expect_s3_class(prof, c("profile.trudavex_fit_joint",
                          "profile.trudavex_fit", "profile"), exact = TRUE)
  sides <- attr(prof, "sides")
  down <- sides[sides$parameter == "s03:dispersion" &
                  sides$side == "lower", ]
  expect_true(down$oneSided)
  expect_match(down$meaning, "^dispersion -> 0")
  ci <- confint(prof)
  expect_identical(rownames(ci), c("s03:dispersion", "timeOffset"))
  expect_identical(ci[["s03:dispersion", 1]], 0)
  expect_true(is.finite(ci[["s03:dispersion", 2]]))
  expect_identical(ci, confint(held, c("s03:dispersion", "timeOffset"),
                               method = "profile"))
  # The upper end is where the joint fit with the constant held there is
  # the cutoff below the optimum, every other constant refitted.
  walk <- attr(prof, "walks")[["s03:dispersion"]]
  top <- walk$points[which.max(walk$points$value), ]
  expect_gte(abs(top$z), sqrt(stats::qchisq(0.95, 1)) - 0.01)
  long <- as.data.frame(prof)
  expect_identical(unique(long$parameter), c("s03:dispersion", "timeOffset"))
  expect_true(all(c("log(timeOffset)", "log(firstRate)",
                    "s03:log(secondRate)") %in% names(long)))
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(prof), prof)
  expect_error(profile(held, "s09:secondRate"), "no estimated parameter")
  expect_error(profile(held, "timeOffset", nope = 1), "unknown: 'nope'")
})

test_that("a constant at a limit keeps its row, with no standard error, in vcov, confint, tidy and the prints", {
  # Held, it is out of the covariance but keeps its row and column (NA),
  # so that vcov() has a row for every degree of freedom.
  v <- vcov(held)
  expect_identical(dim(v), c(26L, 26L))
  expect_true(all(is.na(v["s03:dispersion", ])))
  expect_true(all(is.na(v[, "s03:dispersion"])))
  others <- setdiff(rownames(v), "s03:dispersion")
  expect_true(all(is.finite(v[others, others])))
  # The other rows are those of the fit without it: its covariance.
  part <- vcov(held, scale = "unbounded", series = "s03")
  expect_identical(rownames(part)[c(1:2, 6)],
                   c("log(timeOffset)", "log(firstRate)", "s03:log(dispersion)"))
  expect_true(all(is.na(part[6, ])))
  ci <- confint(held, c("s03:dispersion", "s03:secondRate"))
  expect_true(all(is.na(ci["s03:dispersion", ])))
  expect_true(all(is.finite(ci["s03:secondRate", ])))
  # A constant named alone stands for it in every series.
  expect_identical(rownames(confint(held, "dispersion")),
                   sprintf("s%02d:dispersion", 1:4))
  s <- summary(held)
  expect_identical(s$status[["s03"]], "not bounded")
  expect_identical(s$labels[["s03"]], c(dispersion = "-> 0"))
  shown <- capture.output(print(held))
  expect_true(any(grepl("^s03 .*-> 0", shown)))
  expect_true(any(grepl("^Not bounded by the data", shown)))
  expect_true(any(grepl("series s03: the data do not bound dispersion",
                        shown)))
  expect_false(any(grepl("Cannot be trusted", shown)))
  skip_if_not_installed("generics")
  t <- generics::tidy(held, conf.int = TRUE)
  expect_identical(nrow(t), 26L)
  row <- t[which(t$unit == "s03" & t$term == "dispersion"), ]
  expect_true(is.na(row$std.error) && is.na(row$conf.low))
  expect_identical(row$estimate, unname(coef(held)["s03", "dispersion"]))
})

test_that("a joint fit starts from coef() of a joint fit in every form, through update()", {
  again <- update(joint, start = coef(joint))
  expect_equal(again$report$loglik, joint$report$loglik, tolerance = 1e-10)
  # Its separate fits start at the joint estimates of their series.
  for (name in c("s01", "s04"))
    expect_equal(again$separate$fits[[name]]$settings$start,
                 joint$coefficients[[name]], tolerance = 1e-14, info = name)
  # The same separate fits from the unbounded table and from tidy(), whose
  # shared rows (grouping columns NA) stand for every series.
  separate <- function(start)
    suppressWarnings(trudavex_fit_many(jd, "unit", observed, time,
                                       multiplier, retention, start = start))
  u <- separate(coef(joint, scale = "unbounded"))
  expect_identical(u$fits[["s02"]]$settings$start, joint$coefficients[["s02"]])
  skip_if_not_installed("generics")
  t <- separate(generics::tidy(joint))
  expect_equal(t$fits[["s03"]]$settings$start, joint$coefficients[["s03"]],
               tolerance = 1e-14)
})

test_that("anova() tests the sharing with the fits in either order", {
  separate <- joint$separate
  a <- anova(joint, separate)
  b <- anova(separate, joint)
  expect_identical(rownames(a), c("joint", "separate"))
  expect_identical(rownames(b), c("joint", "separate"))
  expect_identical(unclass(a), unclass(b))
  expect_identical(attr(a, "heading"), attr(b, "heading"))
  expect_error(anova(separate), "against a joint fit .*none was given")
})

test_that("augment() gives each series' observations at the joint estimates", {
  skip_if_not_installed("generics")
  a <- generics::augment(joint, se_fit = TRUE)
  expect_identical(names(a)[1:2], c("unit", "observed"))
  rows <- a$unit == "s02"
  expect_identical(a$.fitted[rows], unname(fitted(joint, series = "s02")))
  expect_identical(a$.resid[rows], unname(residuals(joint, series = "s02")))
  p <- predict(joint, series = "s02", interval = "confidence")
  expect_equal(a$.se.fit[rows], (p$upr - p$fit) / qnorm(0.975),
               tolerance = 1e-12)
})

test_that("a series held out of the joint covariance has NA rows, the others theirs", {
  # As the optimiser leaves a series whose block is degenerate: no block
  # of its own in the pieces of the inverse.
  out <- joint
  report <- out$report
  report$inverse$weights[2] <- list(NULL)
  out$report <- report
  v <- vcov(out)
  mine <- grepl("^s02:", rownames(v))
  expect_true(all(is.na(v[mine, ])) && all(is.na(v[, mine])))
  expect_identical(v[!mine, !mine], vcov(joint)[!mine, !mine])
  expect_warning(p <- predict(out, series = "s02", interval = "confidence"),
                 "held out of the joint fit's covariance")
  expect_true(all(is.na(p$lwr)))
})
