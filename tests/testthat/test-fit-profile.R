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

test_that("an open side is NA with a warning, never the search limit", {
  # Dispersion held: free, it runs off towards 0 in these 50 observations,
  # and every profile then climbs that ridge without end.
  short <- trudavex_fit(observed, time, multiplier, retention,
                        data = trudavex_example[1:50, ],
                        fixed = list(dispersion = 0.3))
  expect_true("log(firstRate)" %in% short$checks$ranOff)
  messages <- character(0)
  bounds <- withCallingHandlers(
    confint(short, c("secondRate", "productionScale"), method = "profile",
            scale = "unbounded"),
    warning = function(w) {
      messages <<- c(messages, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_true(anyNA(bounds))
  open <- grep("does not reach the 95% cutoff", messages, value = TRUE)
  expect_length(open, sum(is.na(bounds)))
  expect_match(open, "'(secondRate|productionScale)'.*its (lower|upper) side")
  finite <- bounds[!is.na(bounds)]
  expect_true(all(abs(finite) < 19))

  # Two steps cannot reach the cutoff: both sides open for want of steps.
  prof <- profile(fit, which = "secondRate", maxSteps = 2)
  sides <- attr(prof, "sides")
  expect_identical(sides$open, c(TRUE, TRUE))
  expect_identical(sides$reason, c("steps", "steps"))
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

test_that("a profile is not held in the basin of constants that ran off", {
  # Data from the example's constants where the fit sends firstRate off to
  # a huge value; there the likelihood is flat in firstRate, and refits
  # started from the neighbouring point alone keep it there and put the
  # upper end of timeOffset's interval near 0.8, below the truth 2.
  truth <- do.call(trudavex_params, attr(trudavex_example, "constants"))
  data <- trudavex_example
  model <- with(data, trudavex(truth, time, multiplier, retention))
  set.seed(2)
  data$observed <- model[, "output"] +
    rnorm(nrow(data), sd = sqrt(model[, "totalVariance"]))
  runaway <- trudavex_fit(observed, time, multiplier, retention, data = data)
  expect_true("log(firstRate)" %in% runaway$checks$ranOff)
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
    list(quote(profile(fit, 1, 0.9, 10, 3)),
         "no other arguments.*'\\(unnamed\\)'"),
    list(quote(confint(fit, "nope", method = "profile")),
         "'parm' names no constant"),
    list(quote(plot(prof, which = "firstRate")),
         "'which' must name profiled constants"),
    list(quote(plot(prof, which = 2)), "'which' must be positions 1 to 1"),
    list(quote(plot(prof, statistic = "deviance")), "'statistic' must be"),
    list(quote(plot(prof, levels = 1.5)), "'levels' must be"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})
