# Likelihood profiles of a fit and the profile intervals of confint().

fit <- trudavex_fit(observed, time, multiplier, retention,
                    data = trudavex_example)

test_that("profile intervals of a well-identified fit are close to Wald's", {
  # A rate and a fraction: for the fraction the unbounded scale runs the
  # other way, so its down side is the natural upper side.
  parm <- c("secondRate", "defaultRetention")
  profiled <- confint(fit, parm, method = "profile", scale = "unbounded")
  wald <- confint(fit, parm, scale = "unbounded")
  estimate <- coef(fit, scale = "unbounded")[c("log(secondRate)",
                                              "log(-log(defaultRetention))")]
  expect_true(all(profiled[, 1] < estimate & estimate < profiled[, 2]))
  # 400 observations: the two agree to a small part of the width.
  expect_lt(max(abs(profiled - wald) / (wald[, 2] - wald[, 1])), 0.1)
  expect_identical(dimnames(profiled), dimnames(wald))
  natural <- confint(fit, parm, method = "profile")
  expect_equal(natural["secondRate", ], exp(profiled["secondRate", ]))
  expect_equal(natural["defaultRetention", ],
               exp(-exp(profiled["defaultRetention", 2:1])),
               ignore_attr = TRUE)

  prof <- profile(fit, which = parm, level = 0.95)
  expect_s3_class(prof, c("profile.trudavex_fit", "profile"), exact = TRUE)
  expect_named(prof, parm)
  cutoff <- sqrt(qchisq(0.95, 1))
  for (name in parm) {
    table <- prof[[name]]
    expect_false(is.unsorted(table$unbounded, strictly = TRUE))
    expect_false(is.unsorted(table$z))
    expect_true(min(table$z) <= -cutoff && max(table$z) >= cutoff)
    # z is the signed root of the likelihood-ratio statistic.
    expect_equal(table$z^2 / 2, fit$loglik - table$loglik, tolerance = 1e-8)
    unbounded <- grep(name, colnames(table$coefficients), fixed = TRUE)
    expect_identical(table$coefficients[, unbounded], table$unbounded)
  }
  expect_equal(prof$secondRate$natural, exp(prof$secondRate$unbounded))
  sides <- attr(prof, "sides")
  expect_false(any(sides$open))
  expect_identical(sides$side[sides$parameter == "defaultRetention"],
                   c("upper", "lower"))
  expect_null(attr(prof, "restarts"))
  expect_identical(attr(prof, "optimum"), coef(fit, scale = "unbounded"))

  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(prof), prof)
  expect_identical(plot(prof, which = 2, statistic = "lr",
                        levels = c(0.9, 0.95)), prof)
})

test_that("a side that stays within the cutoff to the model's limit is one-sided; a search that ends early is NA", {
  # A data set from the example's constants whose likelihood does not bound
  # firstRate: its profile stays within the cutoff out to firstRate -> Inf.
  short <- suppressWarnings(trudavex_fit(observed, time, multiplier,
                                         retention, data = runaway_data()))
  parm <- c("firstRate", "defaultRetention", "retentionTable1")
  prof <- profile(short, which = parm, level = 0.95)
  bounds <- confint(prof)
  expect_identical(bounds["firstRate", 2], Inf)
  expect_match(attr(bounds, "limits"),
               "firstRate -> Inf: the first compartment passes its content on at once",
               all = FALSE)
  sides <- attr(prof, "sides")
  up <- sides[sides$parameter == "firstRate" & sides$side == "upper", ]
  expect_true(up$oneSided)
  expect_true(up$reason %in% c("limit", "flat"))
  # The other constants keep finite intervals about their estimates, inside
  # their domains (fractions below 1).
  others <- bounds[c("defaultRetention", "retentionTable1"), ]
  expect_true(all(is.finite(others) & others > 0 & others < 1))
  estimate <- TrudavexT:::to_natural(
    attr(prof, "optimum")[c("log(-log(defaultRetention))",
                            "log(-log(retentionTable1))")],
    c("defaultRetention", "retentionTable1"))
  expect_true(all(others[, 1] < estimate & estimate < others[, 2]))
  # On the unbounded scale the limit is infinite too.
  expect_identical(confint(prof, "firstRate", scale = "unbounded")[1, 2], Inf)
  # The printed fit and summary show where firstRate went, not the point
  # the optimiser stopped at on its way there.
  expect_output(print(short), "firstRate.*\n.*-> Inf")
  expect_output(print(summary(short)), "\nfirstRate +-> Inf +NA +NA +NA\n")

  # Two steps cannot reach the cutoff: both sides open for want of steps,
  # and their ends are NA with a warning each.
  prof <- profile(fit, which = "secondRate", maxSteps = 2)
  sides <- attr(prof, "sides")
  expect_identical(sides$open, c(TRUE, TRUE))
  expect_identical(sides$oneSided, c(FALSE, FALSE))
  expect_identical(sides$reason, c("steps", "steps"))
  messages <- character(0)
  bounds <- withCallingHandlers(confint(prof), warning = function(w) {
    messages <<- c(messages, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_true(all(is.na(bounds)))
  expect_length(messages, 2L)
  expect_match(messages, "'secondRate' does not reach the 95% cutoff on its (lower|upper) side")
})

test_that("confint() of a profile is confint(method = \"profile\"), in either order of work; long form", {
  parm <- c("secondRate", "retentionTable1")
  prof <- profile(fit, which = parm, level = 0.95)
  expect_identical(confint(prof), confint(fit, parm, method = "profile"))
  expect_identical(confint(prof, scale = "unbounded"),
                   confint(fit, parm, method = "profile",
                           scale = "unbounded"))
  # A lower level from the same profile, without profiling again: the
  # end interpolated between its points, against a profile refined at
  # that level.
  expect_equal(confint(prof, level = 0.9),
               confint(fit, parm, level = 0.9, method = "profile"),
               tolerance = 1e-4)
  long <- as.data.frame(prof)
  expect_identical(long$parameter,
                   rep(parm, vapply(prof, nrow, integer(1))))
  expect_identical(long$z, c(prof$secondRate$z, prof$retentionTable1$z))
  expect_identical(long[["log(dispersion)"]],
                   c(prof$secondRate$coefficients[, "log(dispersion)"],
                     prof$retentionTable1$coefficients[, "log(dispersion)"]))
})

test_that("profiles in parallel are identical to profiles in turn", {
  skip_on_os("windows")
  parm <- c("timeOffset", "secondRate", "dispersion")
  in_turn <- profile(fit, which = parm, level = 0.9)
  expect_identical(profile(fit, which = parm, level = 0.9, cl = 2), in_turn)
  # On a PSOCK cluster each reply is matched to the constant it profiles.
  cl <- psock_cluster(2)
  on.exit(parallel::stopCluster(cl))
  expect_identical(profile(fit, which = parm, level = 0.9, cl = cl), in_turn)
})

test_that("the fit's control is kept and used by its profiles", {
  loose <- update(fit, control = list(newton = 2L, decrement = 1e-6))
  expect_identical(loose$control[c("newton", "decrement")],
                   list(newton = 2L, decrement = 1e-6))
  # The refits of a profile stop where the fit's control says.
  rough <- fit
  rough$control$iter.max <- 3L
  rough$control$newton <- 0L
  tight <- profile(fit, which = "firstRate", level = 0.9)
  coarse <- suppressWarnings(profile(rough, which = "firstRate", level = 0.9))
  expect_false(identical(tight$firstRate$loglik, coarse$firstRate$loglik))
  expect_true(any(coarse$firstRate$convergence != 0L))
})

test_that("a profile point that beats the optimum refits from it", {
  # The same fit moved off its optimum: profiling finds better points.
  moved <- fit
  shift <- c("log(productionScale)" = 0.1, "log(dispersion)" = -0.3)
  moved$coefficients[names(shift)] <- moved$coefficients[names(shift)] +
    shift
  moved$loglik <- with(trudavex_example,
                       trudavex_loglik(moved$coefficients, observed, time,
                                       multiplier, retention))
  expect_lt(moved$loglik, fit$loglik - 1)
  expect_warning(prof <- profile(moved, which = "secondRate", level = 0.9),
                 "not at the optimum.*optimum moved to log-likelihood")
  restarts <- attr(prof, "restarts")
  expect_gte(nrow(restarts), 1L)
  expect_equal(restarts$oldLoglik[1], moved$loglik)
  expect_equal(attr(prof, "loglik"), fit$loglik, tolerance = 1e-6)
  expect_equal(attr(prof, "optimum"), coef(fit, scale = "unbounded"),
               tolerance = 1e-3)
  # The profile is about the new optimum: z is 0 there.
  expect_equal(max(prof$secondRate$loglik), attr(prof, "loglik"),
               tolerance = 1e-5)
})

test_that("a profile is not held in the basin of constants at a limit", {
  # Data from the example's constants where the fit sends firstRate off to
  # a huge value; there the likelihood is flat in firstRate, and refits
  # started from the neighbouring point alone keep it there and put the
  # upper end of timeOffset's interval near 0.8, below the truth 2.
  truth <- do.call(trudavex_params, attr(trudavex_example, "constants"))
  data <- runaway_data()
  runaway <- suppressWarnings(trudavex_fit(observed, time, multiplier,
                                           retention, data = data))
  expect_true("log(firstRate)" %in% runaway$checks$atLimit)
  atTruth <- trudavex_fit(observed, time, multiplier, retention, data = data,
                          fixed = list(timeOffset = 2), start = truth)
  expect_lt(2 * (runaway$loglik - atTruth$loglik), qchisq(0.95, 1) - 1)
  bounds <- suppressWarnings(confint(runaway, "timeOffset",
                                     method = "profile"))
  expect_true(bounds[1] < 2 && 2 < bounds[2])
})

test_that("bad arguments give errors that name them", {
  prof <- profile(fit, which = "secondRate", level = 0.5)
  cases <- list(
    list(quote(profile(fit, which = "nope")), "'which' names no constant"),
    list(quote(profile(fit, which = 9)), "'which' must be positions 1 to 8"),
    list(quote(profile(fit, which = character(0))),
         "'which' must name at least one"),
    list(quote(profile(fit, which = c("firstRate", "firstRate"))),
         "'which' names 'firstRate' more than once"),
    list(quote(profile(fit, level = 1)), "'level' must be a single number"),
    list(quote(profile(fit, level = "0.9")), "'level' must be"),
    list(quote(profile(fit, maxSteps = 0)), "'maxSteps' must be"),
    list(quote(profile(fit, maxSteps = 2.5)), "'maxSteps' must be"),
    list(quote(profile(fit, steps = 3)), "no other arguments.*'steps'"),
    list(quote(profile(fit, 1, 0.9, 10, NULL, 3)),
         "no other arguments.*'\\(unnamed\\)'"),
    list(quote(confint(fit, "nope", method = "profile")),
         "'parm' names no constant"),
    list(quote(confint(prof, "firstRate")),
         "'parm' must name profiled constants"),
    list(quote(confint(fit, method = "profile", cl = "many")),
         "'cl' must be NULL, a number"),
    list(quote(profile(fit, cl = 0)), "'cl' must be NULL, a number"),
    list(quote(plot(prof, which = "firstRate")),
         "'which' must name profiled constants"),
    list(quote(plot(prof, which = 2)), "'which' must be positions 1 to 1"),
    list(quote(plot(prof, statistic = "deviance")), "'statistic' must be"),
    list(quote(plot(prof, levels = 1.5)), "'levels' must be"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})
