# memory-check: compiled paths
# The R interface: argument checking, scales, names, and the likelihood.

example_constants <- list(timeOffset = 0.5, firstRate = 0.8, secondRate = 0.05,
                          defaultRetention = 0.6, productionScale = 20,
                          dispersion = 0.3, retentionTable = c(0.9, 0.2),
                          multiplierTable = c(1.5, 0.7, 3))
example_params <- do.call(trudavex_params, example_constants)
example_times <- c(0.5, 1, 2, 3.5, 5, 7, 10, 14)
example_mult <- factor(c("a", "b", "c", "d", "a", "b", "c", "d"))
example_ret <- factor(c("x", "y", "z", "x", "y", "z", "x", "y"))

test_that("trudavex() returns exactly what the entry points return, named", {
  for (rateTerm in c(FALSE, TRUE)) {
    out <- trudavex(example_params, example_times, example_mult, example_ret,
                    rateTerm = rateTerm)
    # Factor level k is multiplier category k and retention category k - 1.
    direct <- .Call(if (rateTerm) "C_TrudavexWOt" else "C_Trudavex",
                    unname(example_params), example_times,
                    as.integer(example_mult), 3L,
                    as.integer(example_ret) - 1L, 2L, 8L,
                    PACKAGE = "TrudavexT")
    expect_identical(unname(out), direct)
    # The names the exactness tests check against the reference's.
    expect_identical(colnames(out), entry_columns(rateTerm))
    expect_identical(dim(trudavex(example_params, numeric(0),
                                  rateTerm = rateTerm)),
                     c(0L, length(entry_columns(rateTerm))))
  }
  # Whole numbers are the entry points' own codes; length 1 is recycled.
  expect_identical(
    trudavex(example_params, example_times, 3, 2),
    trudavex(example_params, example_times, rep(3L, 8), rep(2L, 8)))
  expect_identical(trudavex(example_params, example_times)[, "multiplier"],
                   rep(1, 8))
})

test_that("argument errors name the argument", {
  p <- example_params
  t <- example_times
  obs <- seq_along(t)
  up <- unname(p)
  d <- trudavex_example
  fit_with <- function(...) trudavex_fit(observed, time, data = d, ...)
  cases <- list(
    list(quote(trudavex(p, t, multiplier = Inf)),
         "'multiplier'\\[1\\] is Inf, outside the categories 0 to 4"),
    list(quote(trudavex_loglik(p, obs, t - 1, example_mult, example_ret)),
         "'times'\\[1\\] is -0.5: times count from the start of the process, .*so none can be negative"),
    list(quote(fit_with(multiplier = Inf)),
         "'multiplier'\\[1\\] is Inf: a category code must be a finite whole number"),
    list(quote(fit_with(retention = c(NaN, rep(0, 399)))),
         "'retention'\\[1\\] is NaN: every observation needs a category"),
    list(quote(fit_with(multiplier = 1e8)),
         "'multiplier'\\[1\\] is 1e\\+08: that code needs a table of 99999999 entries, more than the 400 observations"),
    list(quote(fit_with(retention = c(rep(0, 399), 401))),
         "'retention'\\[400\\] is 401: that code needs a table of 401 entries"),
    list(quote(fit_with(starts = Inf)),
         "'starts' must be a single whole number, 1 or more, not Inf"),
    list(quote(trudavex_fit(observed, time - 1, data = d)),
         "'times'\\[1\\] is -0.81: times count from the start"),
    list(quote(trudavex_fit(observed, time, multiplier, retention,
                            data = d[c(1, 2, 6), ])),
         "'observed' has 3 observed values, fewer than the 8 constants the fit estimates"),
    list(quote(trudavex(p, t, multiplierCount = Inf)),
         "'multiplierCount' must be a single whole number, 0 or more, not Inf"),
    list(quote(trudavex("1", t)), "'params' must be a numeric vector"),
    list(quote(trudavex(up, t, multiplierCount = 3, retentionCount = 1)),
         "'params' has 11 elements, but 'multiplierCount' = 3 and 'retentionCount' = 1 need 6 \\+ 1 \\+ 3 = 10"),
    list(quote(trudavex(p, t, multiplierCount = 2)),
         "'multiplierCount' is 2, but the names of 'params' give 3"),
    list(quote(trudavex(c(p, extra = 1), t)), "unknown: 'extra'"),
    list(quote(trudavex(p[-2], t)), "missing: 'log\\(firstRate\\)'"),
    list(quote(trudavex(c(p, p[1]), t)), "repeated: 'log\\(timeOffset\\)'"),
    list(quote(trudavex(p, as.character(t))), "'times' must be a numeric"),
    list(quote(trudavex(p, c(1, 3, 2))),
         "'times'\\[3\\] is 2, below 'times'\\[2\\] = 3 before it: order the observations by time"),
    list(quote(trudavex(p, c(1, NaN, 2))), "'times'\\[2\\] is NaN"),
    list(quote(trudavex(p, c(1, 2, Inf))), "'times'\\[3\\] is Inf: times must be finite"),
    list(quote(trudavex(p, t, multiplier = 5)),
         "'multiplier'\\[1\\] is 5, outside the categories 0 to 4"),
    list(quote(trudavex(p, t, multiplier = c(1, 2.5, rep(1, 6)))),
         "'multiplier'\\[2\\] is 2.5, not a whole number"),
    list(quote(trudavex(p, t, multiplier = 1:3)),
         "'multiplier' has length 3, but 'times' has 8 observations"),
    list(quote(trudavex(p, t, multiplier = factor(letters[1:8]))),
         "'multiplier' has 8 levels, but with 'multiplierCount' = 3 it can have at most 4"),
    list(quote(trudavex(p, t, multiplier = list(1))),
         "'multiplier' must be a factor, a character vector or whole numbers"),
    list(quote(trudavex(p, t, retention = c(NA, rep(0, 7)))),
         "'retention'\\[1\\] is NA: every observation needs a category"),
    list(quote(trudavex(p, t, retention = -1)),
         "'retention'\\[1\\] is -1, outside the categories 0 to 2"),
    list(quote(trudavex(up, t, retentionCount = 2, multiplierCount = -3)),
         "'multiplierCount' must be a single whole number"),
    list(quote(trudavex(p, t, rateTerm = NA)), "'rateTerm' must be TRUE or FALSE"),
    list(quote(trudavex_loglik(p, 1:3, t)),
         "'observed' has 3 values, but 'times' has 8"),
    list(quote(trudavex_loglik(p, replace(obs, 2, -Inf), t, example_mult,
                               example_ret)),
         "'observed'\\[2\\] is -Inf: observed values must be finite or missing"),
    list(quote(trudavex_loglik(p, obs, rep(1:4, each = 2), example_mult,
                               example_ret)),
         "observations 1, 2 share the time 1: the likelihood is undefined"),
    list(quote(trudavex_loglik(p, obs, t, example_mult, example_ret,
                               invalid = NA)), "'invalid' must be a single number"),
    list(quote(trudavex_params(1, 0.3, 0.3, 0.5, 1, 1)),
         "'firstRate' and 'secondRate' are both 0.3"),
    list(quote(trudavex_constants(up, multiplierCount = 3, retentionCount = 9)),
         "'params' has 11 elements, but 'multiplierCount' = 3 and 'retentionCount' = 9 need"),
    # A factor made by hand whose codes are none of its levels.
    list(quote(trudavex(p, t, multiplier = structure(c(0L, rep(1L, 7)),
                                                      levels = c("a", "b"),
                                                      class = "factor"))),
         "'multiplier' is a factor whose code 0 \\(element 1\\) is none of its 2 levels"),
    list(quote(trudavex_loglik(p, obs, t, example_mult,
                               structure(c(rep(1L, 7), 4L),
                                         levels = c("x", "y", "z"),
                                         class = "factor"))),
         "'retention' is a factor whose code 4 \\(element 8\\) is none of its 3 levels"),
    list(quote(fit_with(retention = structure(c(-1L, rep(1L, 399)),
                                              levels = "r", class = "factor"))),
         "'retention' is a factor whose code -1 \\(element 1\\)"),
    list(quote(trudavex(stats::setNames(p, replace(names(p), 3, NA)), t)),
         "'params' has no name at element 3 \\(NA\\)"),
    list(quote(fit_with(start = stats::setNames(c(1, 2), c("firstRate", NA)))),
         "'start' has no name at element 2 \\(NA\\)")
  )
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

test_that("an unnamed vector needs both table sizes in every function", {
  up <- unname(example_params)
  obs <- seq_along(example_times)
  calls <- list(
    function(...) trudavex(up, example_times, example_mult, example_ret, ...),
    function(...) trudavex_loglik(up, obs, example_times, example_mult,
                                  example_ret, ...),
    function(...) trudavex_constants(up, ...))
  for (f in calls) {
    expect_error(f(), "'params' has no names.*give both 'multiplierCount' and 'retentionCount'")
    expect_error(f(multiplierCount = 3), "'params' has no names")
    expect_no_error(f(multiplierCount = 3, retentionCount = 2))
  }
  expect_identical(trudavex_constants(up, 3, 2),
                   trudavex_constants(example_params))
})

test_that("a named vector is matched by name, in any order", {
  shuffled <- example_params[c(11, 3, 7, 1, 9, 2, 10, 4, 8, 6, 5)]
  obs <- seq_along(example_times)
  for (rateTerm in c(FALSE, TRUE))
    expect_identical(
      trudavex(shuffled, example_times, example_mult, example_ret,
               rateTerm = rateTerm),
      trudavex(example_params, example_times, example_mult, example_ret,
               rateTerm = rateTerm))
  expect_identical(
    trudavex_loglik(rev(example_params), obs, example_times, example_mult,
                    example_ret),
    trudavex_loglik(example_params, obs, example_times, example_mult,
                    example_ret))
  expect_identical(trudavex_constants(shuffled),
                   trudavex_constants(example_params))
})

test_that("swapped arguments are refused where they can be told apart", {
  obs <- c(5, 3, 8, 1, 9, 2, 7, 4)
  expect_error(trudavex_loglik(example_params, example_times, obs,
                               example_mult, example_ret),
               "trudavex_loglik\\(\\) takes 'observed' before 'times'")
  # Sizes given the wrong way round disagree with the names.
  expect_error(trudavex(example_params, example_times, example_mult,
                        example_ret, 2, 3), "'multiplierCount' is 2")
  # Categories given the wrong way round: too many levels for the table.
  expect_error(trudavex(example_params, example_times, example_ret,
                        example_mult), "'retention' has 4 levels")
})

test_that("categories: characters are factors, unused ones are flagged", {
  chr_mult <- as.character(example_mult)
  expect_identical(trudavex(example_params, example_times, chr_mult,
                            as.character(example_ret)),
                   trudavex(example_params, example_times, example_mult,
                            example_ret))
  obs <- seq_along(example_times)
  no_c <- factor(replace(chr_mult, chr_mult == "c", "a"), levels = letters[1:4])
  expect_warning(out <- trudavex(example_params, example_times, no_c,
                                 example_ret),
                 "level 'c' of 'multiplier' \\('multiplierTable2'\\) is used by no observation")
  expect_identical(out, trudavex(example_params, example_times,
                                 as.integer(no_c), example_ret))
  expect_error(trudavex_loglik(example_params, obs, example_times, no_c,
                               example_ret),
               "level 'c' of 'multiplier' selects 'multiplierTable2', but no observation has it")
  # Whole-number codes: every constant a category selects must be used.
  expect_error(trudavex_loglik(example_params, obs, example_times,
                               example_mult, rep(1:2, 4)),
               "category 0 of 'retention' selects 'defaultRetention'")
  expect_error(trudavex_loglik(example_params, obs, example_times,
                               example_mult, factor(rep(c("x", "y"), 4))),
               "no level of 'retention' selects 'retentionTable2'")
})

test_that("natural and unbounded scales round-trip", {
  expect_identical(unname(example_params[1:7]),
                   c(log(0.5), log(0.8), log(0.05), log(-log(0.6)), log(20),
                     log(0.3), log(-log(0.9))))
  expect_identical(names(example_params), c(
    "log(timeOffset)", "log(firstRate)", "log(secondRate)",
    "log(-log(defaultRetention))", "log(productionScale)", "log(dispersion)",
    "log(-log(retentionTable1))", "log(-log(retentionTable2))",
    "log(multiplierTable1)", "log(multiplierTable2)",
    "log(multiplierTable3)"))
  back <- trudavex_constants(example_params)
  expect_equal(back[names(example_constants)], example_constants,
               tolerance = 1e-13)
  expect_identical(back$maxMultiplier, back$multiplierTable[3])
  # Decoded as the library decodes: its multiplier column is the table.
  out <- trudavex(example_params, example_times, example_mult, example_ret)
  expect_identical(out[, "multiplier"],
                   c(1, back$multiplierTable)[as.integer(example_mult)])
  nan_first <- trudavex_constants(c(rep(0, 6), NaN, log(0.5)), 2, 0)
  expect_identical(nan_first$maxMultiplier, 1)
})

test_that("repeated times: NaN variances in trudavex(), an error in the likelihood", {
  t <- c(1, 2, 2, 3)
  out <- trudavex(example_params, t)
  expect_true(all(is.finite(out[, "output"])))
  expect_true(all(is.nan(out[3:4, "totalVariance"])))
  expect_error(trudavex_loglik(example_params, 1:4, t, 2:3, 1:2,
                               multiplierCount = 3, retentionCount = 2),
               "observations 2, 3 share the time 2")
})

test_that("the log-likelihood skips missing values and is -Inf where undefined", {
  d <- trudavex_example[1:40, ]
  truth <- do.call(trudavex_params, attr(trudavex_example, "constants"))
  fit <- trudavex(truth, d$time, d$multiplier, d$retention)
  obs <- d$observed
  obs[c(3, 17)] <- NA
  expect_equal(trudavex_loglik(truth, obs, d$time, d$multiplier, d$retention),
               sum(dnorm(obs, fit[, "output"], sqrt(fit[, "totalVariance"]),
                         log = TRUE), na.rm = TRUE), tolerance = 1e-14)
  undefined <- truth  # an infinite dispersion: infinite variances
  undefined["log(dispersion)"] <- 800
  expect_identical(trudavex_loglik(undefined, obs, d$time, d$multiplier,
                                   d$retention), -Inf)
  expect_identical(trudavex_loglik(undefined, obs, d$time, d$multiplier,
                                   d$retention, invalid = -1e300), -1e300)
  # A defined point far off is worse than -1e100: why the default is -Inf.
  far <- trudavex_params(timeOffset = 1, firstRate = 1000, secondRate = 100,
                         defaultRetention = 0.5, productionScale = 10,
                         dispersion = 1, retentionTable = 0.5,
                         multiplierTable = 1)
  d <- trudavex_example
  expect_lt(trudavex_loglik(far, d$observed, d$time, d$multiplier,
                            d$retention), -1e100)
})

test_that("the demo's fit recovers the constants of the example data", {
  demo_file <- system.file("demo", "fit_example.R", package = "TrudavexT")
  skip_if(demo_file == "", "the demo is not installed")
  dir <- tempfile("demo")
  dir.create(dir)
  old <- setwd(dir)
  on.exit({ setwd(old); unlink(dir, recursive = TRUE) })
  run <- new.env()
  printed <- capture.output(sys.source(demo_file, envir = run))
  expect_true(file.info(file.path(dir, "trudavex-demo.png"))$size > 10000)
  expect_match(printed[length(printed)], "Picture written to .*trudavex-demo.png")

  fit <- run$fit
  expect_true(fit$checks$converged)
  expect_true(fit$checks$positiveDefinite)
  est <- coef(fit)[names(run$truth)]
  relative_error <- abs(est / run$truth - 1)
  # The time offset, the first rate and the dispersion are the weakly
  # identified constants of 400 observations; the others are sharper.
  tolerance <- c(timeOffset = 0.35, firstRate = 0.35, secondRate = 0.15,
                 defaultRetention = 0.15, productionScale = 0.15,
                 dispersion = 0.35, retentionTable1 = 0.15,
                 multiplierTable1 = 0.15)
  expect_true(all(relative_error <= tolerance[names(relative_error)]),
              info = paste(names(est), signif(est, 3), collapse = ", "))
})

test_that("whole-number codes that select one constant are refused, warned in trudavex()", {
  d <- trudavex_example
  # Two groups coded 0/1: both codes select the reference multiplier.
  merged <- as.integer(d$multiplier) - 1L
  message <- "'multiplier' has the codes 0 and 1, which both select the reference multiplier 1: they would be one category. To tell them apart give a factor \\(e.g. factor\\(multiplier\\)\\)"
  expect_error(trudavex_fit(d$observed, d$time, merged, d$retention),
               message, class = "trudavex_codes")
  truth <- do.call(trudavex_params, attr(d, "constants"))
  expect_error(trudavex_loglik(truth, d$observed, d$time, merged,
                               d$retention), message)
  expect_warning(out <- trudavex(truth, d$time, merged, d$retention),
                 message, class = "trudavex_warning")
  # The entry points' convention stands: 0 is the reference, as 1 is.
  expect_identical(out, trudavex(truth, d$time, 1L, d$retention))
  # As a factor the two groups are two categories and fit as the data's.
  expect_equal(trudavex_fit(d$observed, d$time, factor(merged),
                            d$retention)$loglik,
               trudavex_fit(observed, time, multiplier, retention,
                            data = d)$loglik, tolerance = 1e-9)
  # 0 alone, or 1 with 2, selects each constant once.
  expect_no_warning(trudavex(truth, d$time, 0L, d$retention))
  expect_no_warning(trudavex(truth, d$time, merged + 1L, d$retention))
})

test_that("a huge category code is refused at once, within a small address space", {
  skip_on_os("windows")
  # The sanitizers' runtime reserves terabytes of address space up front.
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")),
          "a child under AddressSanitizer cannot run in a small address space")
  lib <- dirname(system.file(package = "TrudavexT"))
  code <- paste0(
    ".libPaths(c(", deparse(lib), ", .libPaths())); library(TrudavexT); ",
    "d <- trudavex_example; ",
    "for (m in list(.Machine$integer.max, 1e8, c(rep(1, 399), 2e9))) { ",
    "  e <- tryCatch(trudavex_fit(observed, time, multiplier = m, data = d), ",
    "                error = identity); ",
    "  cat(inherits(e, 'trudavex_codes'), conditionMessage(e), '\\n') }; ",
    "p <- trudavex_params(1, 0.5, 0.1, 0.5, 1, 1, multiplierTable = 1); ",
    "e <- tryCatch(trudavex_loglik(p, d$observed, d$time, 1e9), ",
    "              error = identity); cat(conditionMessage(e), '\\n')")
  rscript <- file.path(R.home("bin"), "Rscript")
  # 1.5 GB of address space: R and the package need a fraction of it, a
  # table sized by such a code needs more.
  out <- suppressWarnings(system2(
    "bash", c("-c", shQuote(paste("ulimit -v 1500000;", shQuote(rscript),
                                  "-e", shQuote(code)))),
    stdout = TRUE, stderr = TRUE))
  expect_lt(length(attr(out, "status")), 1L)
  expect_length(out, 4L)
  expect_match(out[1:3], "^TRUE 'multiplier'\\[[0-9]+\\] is .*more than the 400 observations")
  expect_match(out[4], "'multiplier'\\[1\\] is 1e\\+09, outside the categories 0 to 2")
})

test_that("negative times: refused by the likelihood, a warning in trudavex()", {
  early <- example_times - 1
  expect_warning(out <- trudavex(example_params, early, example_mult,
                                 example_ret),
                 "'times'\\[1\\] is -0.5: .*none can be negative; the rows before the start are not the model's",
                 class = "trudavex_times")
  # The rows are still the entry points' own.
  expect_identical(unname(out), .Call("C_Trudavex", unname(example_params),
                                      early, as.integer(example_mult), 3L,
                                      as.integer(example_ret) - 1L, 2L, 8L,
                                      PACKAGE = "TrudavexT"))
  # A time of 0 is the start itself, and fine.
  expect_no_warning(trudavex(example_params, c(0, example_times)))
  expect_error(trudavex_loglik(example_params, seq_along(early), early,
                               example_mult, example_ret),
               "'times'\\[1\\] is -0.5", class = "trudavex_error")
})

test_that("a repeated call gives every warning of its data again, classes and all", {
  early <- example_times - 1
  merged <- c(0, 1, 2, 3, 4, 0, 1, 2)
  signalled <- function() {
    seen <- list()
    withCallingHandlers(
      trudavex(example_params, early, merged, example_ret),
      warning = function(w) {
        seen[[length(seen) + 1L]] <<- class(w)
        invokeRestart("muffleWarning")
      })
    seen
  }
  first <- signalled()
  expect_identical(first, list(
    c("trudavex_times", "trudavex_warning", "warning", "condition"),
    c("trudavex_codes", "trudavex_warning", "warning", "condition")))
  expect_identical(signalled(), first)
})
