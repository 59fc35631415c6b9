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
    trudavex(example_params, example_times, rep(3L, 8), factor(rep("z", 8),
                                                          c("x", "y", "z"))))
  expect_identical(trudavex(example_params, example_times)[, "multiplier"],
                   rep(1, 8))
})

test_that("argument errors name the argument", {
  p <- example_params
  t <- example_times
  cases <- list(
    list(quote(trudavex("1", t)), "'params' must be a numeric vector"),
    list(quote(trudavex(p[-1], t)),
         "'params' has 10 elements, but 'retentionCount' = 2 and 'multiplierCount' = 3 need 6 \\+ 2 \\+ 3 = 11"),
    list(quote(trudavex(unname(p), t)),
         "'params' has 11 elements, but 'retentionCount' = 0 and 'multiplierCount' = 0"),
    list(quote(trudavex(p, as.character(t))), "'times' must be a numeric"),
    list(quote(trudavex(p, t, multiplier = 5)),
         "'multiplier'\\[1\\] is 5, outside the categories 0 to 4"),
    list(quote(trudavex(p, t, multiplier = c(1, 2.5, rep(1, 6)))),
         "'multiplier' must hold whole numbers"),
    list(quote(trudavex(p, t, multiplier = 1:3)),
         "'multiplier' has length 3, but 'times' has 8 observations"),
    list(quote(trudavex(p, t, multiplier = factor(letters[1:8]))),
         "'multiplier' has 8 levels, but the table sizes allow 4"),
    list(quote(trudavex(p, t, multiplier = "a")),
         "'multiplier' must be a factor or a vector of whole numbers"),
    list(quote(trudavex(p, t, retention = c(NA, rep(0, 7)))),
         "'retention' must not contain missing values"),
    list(quote(trudavex(p, t, retention = -1)),
         "'retention'\\[1\\] is -1, outside the categories 0 to 2"),
    list(quote(trudavex(p, t, retention = factor(letters[1:4]))),
         "'retention' has 4 levels, but the table sizes allow 3"),
    list(quote(trudavex(unname(p), t, retentionCount = 2, multiplierCount = -3)),
         "'multiplierCount' must be a single whole number"),
    list(quote(trudavex(unname(p), t, retentionCount = 1.5, multiplierCount = 3)),
         "'retentionCount' must be a single whole number"),
    list(quote(trudavex(p, t, rateTerm = NA)), "'rateTerm' must be TRUE or FALSE"),
    list(quote(trudavex_loglik(p, 1:3, t)),
         "'observed' must be a numeric vector as long as 'times'"),
    list(quote(trudavex_constants(p[1:5])), "'params' must be a numeric vector of at least 6"),
    list(quote(trudavex_constants(unname(p), retentionCount = 9)),
         "'params' has 11 elements, but 'retentionCount' = 9 and 'multiplierCount' = 0 need 15")
  )
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

test_that("constants outside their domain are errors naming the constant", {
  for (name in c("timeOffset", "firstRate", "secondRate", "productionScale",
                 "dispersion"))
    for (bad in list(0, -1, Inf, NA, c(1, 2), "1")) {
      args <- example_constants
      args[[name]] <- bad
      expect_error(do.call(trudavex_params, args),
                   sprintf("'%s' must be a single positive number", name))
    }
  for (bad in list(0, 1, 1.5, NaN)) {
    args <- example_constants
    args$defaultRetention <- bad
    expect_error(do.call(trudavex_params, args), "'defaultRetention' must be")
    args <- example_constants
    args$retentionTable <- c(0.5, bad)
    expect_error(do.call(trudavex_params, args), "'retentionTable' must hold")
  }
  args <- example_constants
  args$multiplierTable <- c(1, 0)
  expect_error(do.call(trudavex_params, args), "'multiplierTable' must hold")
})

test_that("natural and unbounded scales round-trip", {
  expect_identical(unname(example_params[1:7]),
                   c(log(0.5), log(0.8), log(0.05), log(-log(0.6)), log(20),
                     log(0.3), log(-log(0.9))))
  expect_identical(names(example_params)[6:11], c(
    "dispersion", "retentionTable1", "retentionTable2", "multiplierTable1",
    "multiplierTable2", "multiplierTable3"))
  back <- trudavex_constants(example_params)
  expect_equal(back[names(example_constants)], example_constants,
               tolerance = 1e-13)
  expect_identical(back$maxMultiplier, back$multiplierTable[3])
  # Decoded as the library decodes: its multiplier column is the table.
  out <- trudavex(example_params, example_times, example_mult)
  expect_identical(out[, "multiplier"],
                   c(1, back$multiplierTable)[as.integer(example_mult)])
  # Unnamed vectors take the counts, and the rest is the multiplier table.
  expect_identical(trudavex_constants(unname(example_params), 2), back)
  nan_first <- trudavex_constants(c(rep(0, 6), NaN, log(0.5)), 0)
  expect_identical(nan_first$maxMultiplier, 1)
})

test_that("the log-likelihood skips missing values and guards the optimiser", {
  d <- trudavex_example[1:40, ]
  truth <- do.call(trudavex_params, attr(trudavex_example, "constants"))
  fit <- trudavex(truth, d$time, d$multiplier, d$retention)
  obs <- d$observed
  obs[c(3, 17)] <- NA
  expect_equal(trudavex_loglik(truth, obs, d$time, d$multiplier, d$retention),
               sum(dnorm(obs, fit[, "output"], sqrt(fit[, "totalVariance"]),
                         log = TRUE), na.rm = TRUE), tolerance = 1e-14)
  # Equal rates and repeated times make the model undefined.
  equal <- truth
  equal["secondRate"] <- equal["firstRate"]
  expect_identical(trudavex_loglik(equal, obs, d$time, d$multiplier,
                                   d$retention),
                   eval(formals(trudavex_loglik)$invalid))
  expect_identical(trudavex_loglik(truth, obs, rep(d$time[1:20], each = 2),
                                   d$multiplier, d$retention, invalid = -7),
                   -7)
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

  expect_identical(run$fit$convergence, 0L)
  truth <- run$truth
  expect_lte(run$fit$objective, run$negloglik(do.call(trudavex_params, truth)))
  est <- unlist(run$fitted[names(truth)])
  relative_error <- abs(est / unlist(truth) - 1)
  # The time offset, the first rate and the dispersion are the weakly
  # identified constants of 400 observations; the others are sharper.
  tolerance <- c(timeOffset = 0.35, firstRate = 0.35, secondRate = 0.15,
                 defaultRetention = 0.15, productionScale = 0.15,
                 dispersion = 0.35, retentionTable = 0.15,
                 multiplierTable = 0.15)
  expect_true(all(relative_error <= tolerance[names(relative_error)]),
              info = paste(names(est), signif(est, 3), collapse = ", "))
})
