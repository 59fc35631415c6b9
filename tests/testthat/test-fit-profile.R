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
  # A fit creeping along a ridge: every refit gains a thousandth, and the
  # profile gives up saying by how much it moved, not that the fit is far
  # from its optimum.
  nll <- 10
  creep <- function(optimum) list(list(better = list(
    value = 0, nll = optimum$nll - 0.001, state = optimum$nll - 0.001)))
  expect_error(TrudavexT:::profile_rounds(
    creep, function(state) list(x = state, nll = state),
    list(x = nll, nll = nll), "timeOffset"),
    paste0("the optimum moved 11 times while profiling, and the ",
           "log-likelihood rose by 0.011 in all \\(from -10 to -9.989\\)"))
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

test_that("the profile walker claims only ends it computed", {
  cutoff <- sqrt(qchisq(0.95, 1))
  # A refit given as the negative log-likelihood of the held value alone;
  # the state counts the refits.
  walk <- function(cost, estimate = 0, step = 0.5, ...) {
    calls <- 0L
    refit <- function(value, from) {
      calls <<- calls + 1L
      list(nll = cost(value), state = calls, convergence = 0L)
    }
    out <- TrudavexT:::profile_walk(refit, estimate, cost(estimate), step,
                                    cutoff, from = 0L, ...)
    out$calls <- calls
    out
  }
  # A quadratic: z is linear, ends at -+cutoff, each confirmed by a refit
  # there within the end tolerance.
  quadratic <- walk(function(v) v^2 / 2)
  expect_identical(quadratic$sides$status, c("reached", "reached"))
  expect_equal(quadratic$sides$end, c(-cutoff, cutoff), tolerance = 0.01)
  near <- quadratic$points[which.min(abs(quadratic$points$value - cutoff)), ]
  expect_lt(abs(near$z - cutoff), 0.005)
  # A huge standard error cannot skip the search: the first step is
  # capped, and the cost that starts 10 units out is found.
  late <- walk(function(v) pmax(0, abs(v) - 10)^2, step = 0.5 * 755)
  expect_identical(late$sides$status, c("reached", "reached"))
  expect_equal(abs(late$sides$end), rep(10 + cutoff / sqrt(2), 2),
               tolerance = 0.01)
  expect_lte(max(abs(diff(late$points$value))), 4)
  # A flat side reaches the limit only by points evaluated out to it.
  flat <- walk(function(v) 0.001 * v^2, limits = c(-20, 20))
  expect_identical(flat$sides$status, c("limit", "limit"))
  expect_identical(range(flat$points$value), c(-20, 20))
  expect_true(all(abs(flat$points$z) < cutoff))
  expect_identical(flat$sides$end, c(-Inf, Inf))
  # An estimate at the limit: that side is the estimate itself, the other
  # walked from there.
  limit <- walk(function(v) pmax(0, v + 5)^2, estimate = -24,
                limits = c(-20, 20))
  expect_identical(limit$sides$status, c("limit", "reached"))
  expect_identical(min(limit$points$value), -24)
  expect_equal(limit$sides$end[2], -5 + cutoff / sqrt(2), tolerance = 0.01)
  # Where the model becomes undefined the side is open, its end NA.
  undefined <- walk(function(v) if (v > 1) Inf else v^2 / 2)
  expect_identical(undefined$sides$status, c("reached", "open"))
  expect_identical(undefined$sides$reason[2], "undefined")
  expect_identical(undefined$sides$end[2], NA_real_)
  # A refit below the optimum stops the walk and is returned.
  better <- walk(function(v) if (v > 0.9) -1 else v^2 / 2)
  expect_lt(better$better$nll, 0)
  expect_gt(better$better$value, 0.9)
  # Ends at another level from the same points.
  ends <- TrudavexT:::walk_ends(quadratic, sqrt(qchisq(0.9, 1)))
  expect_equal(vapply(ends, `[[`, 1, "end"),
               c(-1, 1) * sqrt(qchisq(0.9, 1)), tolerance = 0.02)
  higher <- TrudavexT:::walk_ends(quadratic, sqrt(qchisq(0.99, 1)))
  expect_identical(vapply(higher, `[[`, "", "reason"), c("level", "level"))
})

test_that("the walker's refits try the fit's other starts where the neighbouring state leaves the profile's basin", {
  cutoff <- sqrt(qchisq(0.95, 1))
  # From state "bad" a refit lands 5 units worse, from "good" on the
  # profile itself; the walk starts from "bad" everywhere but at its
  # centre, and "good" is one of its starts.
  refit <- function(value, from)
    list(nll = value^2 / 2 + if (identical(from, "good")) 0 else 5,
         state = "bad", convergence = 0L)
  out <- TrudavexT:::profile_walk(refit, 0, 0, 0.5, cutoff, from = "bad",
                                  starts = list("good"))
  expect_equal(out$sides$end, c(-cutoff, cutoff), tolerance = 0.01)
  none <- TrudavexT:::profile_walk(refit, 0, 0, 0.5, cutoff, from = "bad")
  expect_lt(max(abs(none$sides$end)), 1)
})

test_that("an end that the confirming refit crosses is walked past, or left open; a refit that did not converge makes no end", {
  cutoff <- sqrt(qchisq(0.95, 1))
  # The profile is v^2 / 8 (ends at -+2 cutoff); beyond v = 1 a refit
  # from any state but "good" lands 4 worse, in a basin that would end
  # the walk near 1. The confirming refit (the fit's own start search)
  # finds the profile, in state "good", or ("stuck") in state "bad".
  refit <- function(value, from)
    list(nll = value^2 / 8 + if (value > 1 && !identical(from, "good")) 4
                             else 0,
         state = from, convergence = 0L)
  confirm <- function(state) function(value)
    list(nll = value^2 / 8, state = state, convergence = 0L)
  moved <- TrudavexT:::profile_walk(refit, 0, 0, 0.5, cutoff, from = "bad",
                                    confirm = confirm("good"))
  expect_identical(moved$sides$status, c("reached", "reached"))
  expect_equal(moved$sides$end, c(-2, 2) * cutoff, tolerance = 0.01)
  # The false points past the move are gone: other levels read the rest.
  ends <- TrudavexT:::walk_ends(moved, cutoff)
  expect_equal(ends[[2]]$end, 2 * cutoff, tolerance = 0.01)
  stuck <- TrudavexT:::profile_walk(refit, 0, 0, 0.5, cutoff, from = "bad",
                                    confirm = confirm("bad"))
  expect_identical(stuck$sides$status, c("reached", "open"))
  expect_identical(stuck$sides$reason[2], "unconfirmed")
  expect_identical(stuck$sides$end[2], NA_real_)
  expect_identical(TrudavexT:::walk_ends(stuck, cutoff)[[2]]$status, "open")
  # Without a confirmation of its own the walker confirms by the refit
  # from the estimates, which here lands in the same basin: the end stays.
  plain <- TrudavexT:::profile_walk(refit, 0, 0, 0.5, cutoff, from = "bad")
  expect_lt(plain$sides$end[2], 1.5)

  # Refits between 1.4 and 1.8 do not converge and cost 5 more: they are
  # walked past, marked, and the end is where the converged ones put it.
  jagged <- function(value, from) {
    band <- value > 1.4 && value < 1.8
    list(nll = value^2 / 2 + if (band) 5 else 0, state = from,
         convergence = if (band) 1L else 0L)
  }
  out <- TrudavexT:::profile_walk(jagged, 0, 0, 0.5, cutoff, from = 0)
  expect_equal(out$sides$end, c(-cutoff, cutoff), tolerance = 0.01)
  expect_true(any(!out$points$converged))
  expect_identical(out$points$converged, out$points$convergence == 0L)
  expect_equal(TrudavexT:::walk_ends(out, cutoff)[[2]]$end, cutoff,
               tolerance = 0.01)
})

test_that("a fit with firstRate fixed at its lower profile end costs what the profile says", {
  # Indometh 2, 5 and 6: from 1, 5 or 20 starts such fixed fits once
  # ended 2.4 to 4.6 below the optimum, in another basin.
  for (s in c(2, 5, 6)) {
    d <- subject(Indometh, s)
    fit <- suppressWarnings(trudavex_fit(conc, time, data = d))
    prof <- suppressWarnings(profile(fit, "firstRate"))
    lower <- confint(prof)[1, 1]
    fixed <- suppressWarnings(trudavex_fit(conc, time, data = d,
                                           fixed = list(firstRate = lower)))
    expect_equal(fit$loglik - fixed$loglik, qchisq(0.95, 1) / 2,
                 tolerance = 0.05 / 1.92, label = paste("Indometh", s))
    expect_true(is.logical(prof$firstRate$converged))
  }
})

test_that("on real data every profile end agrees with a refit at that value", {
  cutoff <- qchisq(0.95, 1) / 2
  # Indometh subject 1: standard errors in the hundreds on the unbounded
  # scale once; Theoph subject 1: dispersion at its limit 0, profiled from
  # there; Theoph subject 10.
  cases <- list(list(d = subject(Indometh, 1),
                     parm = c("timeOffset", "firstRate")),
                list(d = subject(Theoph, 1), parm = "dispersion"),
                list(d = subject(Theoph, 10), parm = c("dispersion",
                                                       "timeOffset")))
  for (case in cases) {
    fit <- suppressWarnings(trudavex_fit(conc, Time, data = case$d))
    prof <- suppressWarnings(profile(fit, case$parm))
    ci <- confint(prof)
    top <- attr(prof, "loglik")
    for (name in case$parm) for (k in 1:2) {
      end <- ci[name, k]
      limit <- end %in% c(0, Inf)
      unbounded <- TrudavexT:::unbounded_names(name)
      box <- TrudavexT:::fit_box(unbounded, fit$series)
      value <- if (limit) stats::setNames(if (k == 1) box$lower else box$upper,
                                          unbounded)
               else stats::setNames(log(end), unbounded)
      table <- prof[[name]]
      state <- table$coefficients[which.min(abs(table$unbounded - value)), ]
      state <- state[names(state) != unbounded]
      refit <- suppressWarnings(trudavex_fit(conc, Time, data = case$d,
                                             fixed = as.list(value),
                                             start = state))
      cost <- top - refit$loglik
      info <- sprintf("%s %s end %g", name, c("lower", "upper")[k], end)
      if (limit) expect_lt(cost, cutoff, label = info)
      else expect_equal(cost, cutoff, tolerance = 0.02, label = info)
    }
  }
  # The claims of the issue, in numbers: Indometh 1's offset has a finite
  # upper end, and Theoph 1's dispersion at 1 costs more than the cutoff.
  fit <- suppressWarnings(trudavex_fit(conc, Time, data = subject(Indometh, 1)))
  expect_true(is.finite(confint(fit, "timeOffset", method = "profile")[2]))
  theoph <- suppressWarnings(trudavex_fit(conc, Time, data = subject(Theoph, 1)))
  bounds <- confint(theoph, "dispersion", method = "profile")
  expect_identical(bounds[1, 1], 0)
  expect_true(is.finite(bounds[1, 2]) && bounds[1, 2] < 1)
  atOne <- suppressWarnings(trudavex_fit(conc, Time, data = subject(Theoph, 1),
                                         fixed = list(dispersion = 1)))
  expect_gt(theoph$loglik - atOne$loglik, cutoff)
})

test_that("profile() and confint() share the level 0.95; gains below the fit's tolerance do not move the optimum", {
  prof <- profile(fit, which = "secondRate")
  expect_identical(attr(prof, "level"), 0.95)
  expect_identical(colnames(confint(prof)), c("2.5 %", "97.5 %"))
  expect_equal(confint(prof), confint(fit, "secondRate", method = "profile"))
  # The fit moved off its optimum in productionScale alone, by a loss of
  # about 0.6: a profile's refits beat it, which is "not at the optimum",
  # unless the fit's own tolerance for a gain (control$decrement) is
  # larger.
  nudged <- fit
  at <- "log(productionScale)"
  nudged$coefficients[[at]] <- fit$coefficients[[at]] +
    sqrt(1.2 / fit$hessian[at, at])
  nudged$loglik <- with(trudavex_example,
                        trudavex_loglik(nudged$coefficients, observed, time,
                                        multiplier, retention))
  expect_true(fit$loglik - nudged$loglik > 0.5 &&
                fit$loglik - nudged$loglik < 0.7)
  expect_warning(profile(nudged, which = "secondRate"),
                 "the fit was not at the optimum")
  nudged$control$decrement <- 1
  expect_silent(profile(nudged, which = "secondRate"))
})
