# The plots of fits show the misfit and the verdicts: they draw on real
# data, their axes are set by what can be measured, and what they cut
# they mark.

test_that("the axis across series is set by the estimates, not by huge interval ends or estimates at a limit", {
  limits <- TrudavexT:::across_limits
  # An interval end of 6e89 and an estimate at a limit at 1e-54 squash
  # nothing: the axis spans the other estimates and the ends near them.
  ylim <- limits(c(1, 3, 10, 1e-54), c(0.5, 0, 2, NA), c(2, 6e89, 20, NA),
                 c("", "", "", "-> 0"), FALSE)
  expect_equal(as.vector(ylim), c(0.5, 20))
  expect_false(attr(ylim, "none"))
  # Fractions stay within [0, 1] and reach the limit an estimate went to.
  ylim <- limits(c(0.2, 0.5, 1), c(0.1, 0.3, NA), c(0.3, 0.7, NA),
                 c("", "", "-> 1"), TRUE)
  expect_equal(as.vector(ylim), c(0.1, 1))
  # Every estimate at a limit: nothing to measure.
  expect_true(attr(limits(c(1e-30, 1e-20), c(NA, NA), c(NA, NA),
                          c("-> 0", "-> 0"), FALSE), "none"))
})

test_that("plots of single, many and joint fits draw on real data", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  quiet <- function(expr) suppressWarnings(expr)
  # An unbounded likelihood (its observation ringed), a fit whose Wald
  # standard errors are huge (the band cut at the edge), the example.
  for (d in list(subject(Theoph, 2), subject(Indometh, 1))) {
    fit <- quiet(trudavex_fit(conc, Time, data = d))
    expect_identical(plot(fit), fit)
  }
  expect_identical(TrudavexT:::unbounded_rows(
    quiet(trudavex_fit(conc, Time, data = subject(Theoph, 2)))), 1L)
  theoph <- as.data.frame(Theoph)
  theoph$conc[theoph$Time == 0 & theoph$conc == 0] <- NA
  theoph <- theoph[theoph$Subject %in% c("1", "2", "3", "4"), ]
  many <- quiet(trudavex_fit_many(theoph, "Subject", conc, Time))
  expect_identical(plot(many), many)
  expect_identical(plot(many, parm = c("timeOffset", "defaultRetention")),
                   many)
  joint <- quiet(trudavex_fit_many(theoph, "Subject", conc, Time,
                                   shared = "timeOffset"))
  expect_identical(plot(joint), joint)
  expect_identical(plot(joint, parm = c("timeOffset", "secondRate")), joint)
  expect_error(plot(joint, parm = "nope"),
               "'parm' must name constants of the joint fit")
  # The statuses of a joint fit's series, and of its shared block.
  status <- TrudavexT:::joint_status(joint)
  expect_named(status, names(joint$coefficients))
  expect_true(all(status %in% c("trusted", "not bounded",
                                "cannot be trusted")))
  expect_true(attr(status, "shared") %in% c("trusted", "not bounded",
                                            "cannot be trusted"))
})
