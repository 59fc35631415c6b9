# Fits of many series: the same fits whatever runs them, failures kept with
# their series, arguments checked before any fit, and the methods' tables.

# Three pseudo-series of about 67 observations, every third row of half the
# example each, so that each spans the whole time range.
many_data <- function() {
  d <- trudavex_example[seq(1, nrow(trudavex_example), by = 2), ]
  d$batch <- rep_len(c(10, 2, 7), nrow(d))
  rownames(d) <- NULL
  d
}

# Fits and everything kept of them, without the words naming the engine
# and the calls (which show the arguments as written).
fitted_part <- function(m) {
  m$fits <- lapply(m$fits, function(fit) {
    fit$call <- NULL
    fit
  })
  m[c("fits", "errors", "warnings", "seeds", "series")]
}

test_that("the fits are the same in turn, by forked workers and on a PSOCK cluster", {
  d <- many_data()
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]), add = TRUE)
  # The caller's generator is not the streams' kind; it must be left as it
  # was, advanced by the one draw that seeds the streams.
  set.seed(7, kind = "Knuth-TAOCP-2002")
  turn <- suppressWarnings(
    trudavex_fit_many(d, "batch", observed, time, multiplier, retention,
                      starts = 2))
  after <- .Random.seed
  expect_identical(RNGkind()[1], "Knuth-TAOCP-2002")
  set.seed(7, kind = "Knuth-TAOCP-2002")
  invisible(sample.int(.Machine$integer.max, 1L))
  expect_identical(after, .Random.seed)

  expect_identical(names(turn$fits), c("2", "7", "10"))
  expect_identical(turn$engine, "in turn")
  # Each is the plain fit of its rows from its stream, jitter included.
  for (name in names(turn$fits)) {
    assign(".Random.seed", turn$seeds[[name]], envir = globalenv())
    # Its one-line warning of a failed check is what the many fits keep
    # as the checks' statements.
    single <- suppressWarnings(
      trudavex_fit(observed, time, multiplier, retention,
                   data = d[d$batch == as.numeric(name), ], starts = 2))
    expect_identical(turn$fits[[name]]$coefficients, single$coefficients)
    expect_identical(turn$fits[[name]]$starts, single$starts)
    expect_false(identical(single$starts$from[[1]], single$starts$from[[2]]))
  }
  expect_false(identical(turn$seeds[[1]], turn$seeds[[2]]))
  expect_identical(turn$seeds[[2]], parallel::nextRNGStream(turn$seeds[[1]]))

  engines <- list(forked = 2)
  if (.Platform$OS.type == "windows") engines$forked <- NULL
  # Under valgrind this process computes with valgrind's arithmetic, which
  # differs from the native one in the last bits, while the workers of a
  # PSOCK cluster run natively; forked workers stay under valgrind.
  if (!grepl("vgpreload", Sys.getenv("LD_PRELOAD"))) {
    cl <- psock_cluster(2)
    on.exit(parallel::stopCluster(cl), add = TRUE)
    engines$psock <- cl
  }
  for (engine in names(engines)) {
    set.seed(7, kind = "Knuth-TAOCP-2002")
    other <- suppressWarnings(
      trudavex_fit_many(d, "batch", observed = "observed", times = time,
                        multiplier, retention, starts = 2,
                        cl = engines[[engine]]))
    expect_identical(fitted_part(other), fitted_part(turn), label = engine)
    expect_identical(.Random.seed, after, label = engine)
  }
  if (!is.null(engines$psock))
    expect_match(other$engine, "cluster of 2 workers")

  # The streams come from one draw of the caller's generator.
  set.seed(7, kind = "Knuth-TAOCP-2002")
  set.seed(sample.int(.Machine$integer.max, 1L), kind = "L'Ecuyer-CMRG",
           normal.kind = "Inversion", sample.kind = "Rejection")
  expect_identical(turn$seeds[[1]], .Random.seed)
})

test_that("a failing series is kept with its error and named; the others are fitted", {
  d <- many_data()
  d$site <- factor(ifelse(d$time < 60, "north", "east"),
                   levels = c("north", "east"))
  d$batch <- rep_len(c(1, 2), nrow(d))
  # Two observations of series east.2 at one time: its likelihood is
  # undefined, so its fit stops with an error.
  east2 <- which(d$site == "east" & d$batch == 2)
  d$time[east2[3]] <- d$time[east2[2]]
  set.seed(1)
  engines <- list(NULL, 2)
  if (.Platform$OS.type == "windows") engines <- engines[1]
  for (cl in engines) {
    expect_warning(
      m <- trudavex_fit_many(d, c("site", "batch"), observed, time,
                             multiplier, retention, cl = cl),
      "of 4 series, 1 failed")
    expect_identical(names(m$fits),
                     c("north.1", "north.2", "east.1", "east.2"))
    expect_null(m$fits[["east.2"]])
    expect_match(m$errors[["east.2"]], "share the time")
    expect_true(all(is.na(m$errors[-4])))
    expect_s3_class(m[["east.1"]], "trudavex_fit")
  }
  expect_identical(m$series$site,
                   factor(c("north", "north", "east", "east"),
                          levels = c("north", "east")))
  expect_error(m[["east.2"]], "series 'east.2' has no fit: .*share the time")
  expect_error(m[["west.1"]], "'i' is 'west.1', which is not a series")
  expect_identical(m[[3]], m[["east.1"]])
  expect_output(print(m),
                "Failed series:\n  series east.2: the fit failed: observations")
  s <- summary(m)
  expect_identical(s$table$status[4], "not fitted")
  expect_output(print(s), "series east.2: the fit failed: observations")
  expect_true(all(is.na(coef(m)[4, -(1:2)])))
})

test_that("coef, summary, tidy and glance agree with the single fits; fits failing checks are flagged", {
  d <- many_data()
  set.seed(3)
  # Series 2 leaves timeOffset at a limit of the model, with every other
  # check passed: its other constants are estimated, conditional on it,
  # and it is told apart from a fit that cannot be trusted.
  expect_warning(m <- trudavex_fit_many(d, "batch", observed, time,
                                        multiplier, retention),
                 "of 3 series, 1 has a constant the data do not bound")
  k <- coef(m)
  expect_identical(rownames(k), c("2", "7", "10"))
  expect_identical(k$batch, c(2, 7, 10))
  s <- summary(m)$table
  expect_identical(s$status, c("not bounded", "trusted", "trusted"))
  expect_identical(unname(s$bounded), c(FALSE, TRUE, TRUE))
  expect_output(print(m), paste0("1 with a constant the data do not bound, ",
                                 "0 that cannot be trusted"))
  expect_output(print(m), paste0("Not bounded by the data .*:\n  series 2: ",
                                 "the data do not bound timeOffset ",
                                 "\\(timeOffset -> 0"))
  expect_false(any(grepl("Cannot be trusted",
                         capture.output(print(m)))))
  for (name in names(m$fits)) {
    fit <- m[[name]]
    expect_identical(unlist(k[name, names(coef(fit))]), coef(fit))
    expect_identical(unlist(coef(m, scale = "unbounded")[
      name, names(fit$coefficients)]), fit$coefficients)
    se <- if (is.null(fit$vcov)) NA_real_ else sqrt(diag(vcov(fit)))
    expect_equal(unname(unlist(s[name, paste0(names(coef(fit)), ".se")])),
                 unname(se + 0 * coef(fit)))
    expect_identical(s[name, "logLik"], fit$loglik)
    checks <- trudavex_checks(fit)
    expected <- checks$message[!checks$ok]
    expect_identical(m$warnings[[name]], expected)
    expect_identical(s[name, "trusted"], !length(expected))
    expect_identical(s[name, "positiveDefinite"], !is.null(fit$vcov))
  }
  pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_identical(plot(m, parm = c("secondRate", "dispersion")), m)
  expect_error(plot(m, parm = "speed"), "'parm' must name constants")

  skip_if_not_installed("generics")
  t <- generics::tidy(m, conf.int = TRUE, conf.level = 0.9)
  expect_named(t, c("batch", "effect", "term", "estimate", "std.error",
                    "conf.low", "conf.high"))
  fit <- m[["7"]]
  rows <- t[t$batch == 7, ]
  ci <- confint(fit, level = 0.9)
  expect_identical(rows$term, rownames(ci))
  expect_equal(rows$estimate, unname(coef(fit)[rows$term]))
  expect_equal(unname(cbind(rows$conf.low, rows$conf.high)), unname(ci))
  g <- generics::glance(m)
  expect_identical(nrow(g), 3L)
  expect_equal(g$logLik[g$batch == 7], as.numeric(logLik(fit)))
  expect_equal(g$AIC[g$batch == 7], AIC(fit))
  expect_equal(g$BIC[g$batch == 7], BIC(fit))
})

test_that("arguments are checked before any fit", {
  d <- many_data()
  cases <- list(
    list(quote(trudavex_fit_many(as.list(d), "batch", observed, time)),
         "'data' must be a data frame"),
    list(quote(trudavex_fit_many(d[0, ], "batch", observed, time)),
         "'data' has no rows"),
    list(quote(trudavex_fit_many(d, observed = observed, times = time)),
         "'by' must name one or more columns"),
    list(quote(trudavex_fit_many(d, c("batch", "animal"), observed, time)),
         "'by' names 'animal', which 'data' does not have"),
    list(quote(trudavex_fit_many(d, c(batch, animal), observed, time)),
         "'by' names 'animal', which 'data' does not have"),
    list(quote(trudavex_fit_many(d, paste0("bat", "ch", nowhere), observed,
                                 time)),
         "'by': object 'nowhere' not found"),
    list(quote(trudavex_fit_many(transform(d, batch = ifelse(time > 50, NA,
                                                             batch)),
                                 "batch", observed, time)),
         "'by' column 'batch' has no value in row \\d+"),
    list(quote(trudavex_fit_many(d, "batch", observed, time, cl = 0)),
         "'cl' must be NULL, a number of forked workers"),
    list(quote(trudavex_fit_many(d, "batch", observed, time, cl = 2.5)),
         "'cl' must be NULL"),
    list(quote(trudavex_fit_many(d, "batch", observed, time, cl = "fork")),
         "'cl' must be NULL"),
    list(quote(trudavex_fit_many(d, "batch", observed, time, speed = 1)),
         "'...' gives 'speed', which trudavex_fit\\(\\) does not take"),
    list(quote(trudavex_fit_many(d, "batch", observed)),
         "'...' must give 'times'"),
    list(quote(trudavex_fit_many(d, "batch", observed, time, starts = 0)),
         "'starts' must be a single whole number"),
    list(quote(trudavex_fit_many(d, "batch", observed, time, rateTerm = NA)),
         "'rateTerm' must be TRUE or FALSE"),
    list(quote(trudavex_fit_many(d, "batch", observed, time,
                                 control = list(speed = 1))),
         "'control' has unknown elements: 'speed'"),
    list(quote(trudavex_fit_many(d, "batch", nope, time)),
         "^'observed' names the column 'nope', which 'data' does not have"),
    list(quote(trudavex_fit_many(d, "batch", observed, times = "when")),
         "^'times' names the column 'when', which 'data' does not have"),
    list(quote(trudavex_fit_many(d, "batch", observed, time, start = nowhere)),
         "'start': object 'nowhere' not found"),
    # Rows out of time order are said once, for the first series.
    list(quote(trudavex_fit_many(d[order(d$observed), ], "batch", observed,
                                 time)),
         "^the rows of series '2' are not in order of time \\(its row 6 has time"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]],
                                   label = deparse(case[[1]])[1])
})

test_that("a cluster whose workers cannot load the package is named in the error", {
  skip_if(nzchar(system.file(package = "TrudavexT",
                             lib.loc = c(.Library.site, .Library))))
  cl <- parallel::makeCluster(1)
  on.exit(parallel::stopCluster(cl))
  hide <- function(lib) invisible(.libPaths(lib))
  environment(hide) <- globalenv()
  parallel::clusterCall(cl, hide, tempdir())
  expect_error(trudavex_fit_many(many_data(), "batch", observed, time,
                                 cl = cl),
               "worker 1 of the cluster 'cl' cannot load TrudavexT")
})

test_that("cl = \"future\" runs under the user's plan with the same fits", {
  skip_if_not_installed("future")
  d <- many_data()
  old <- future::plan(future::sequential)
  on.exit(future::plan(old))
  set.seed(4)
  turn <- suppressWarnings(
    trudavex_fit_many(d, "batch", observed, time, multiplier, retention,
                      starts = 2))
  after <- .Random.seed
  set.seed(4)
  planned <- suppressWarnings(
    trudavex_fit_many(d, "batch", observed, time, multiplier, retention,
                      starts = 2, cl = "future"))
  expect_identical(fitted_part(planned), fitted_part(turn))
  expect_identical(.Random.seed, after)
  expect_identical(planned$engine, "under the future plan")
})

test_that("a fit short of its maximum is told apart from one with a constant at a limit", {
  d <- many_data()
  set.seed(3)
  expect_warning(m <- trudavex_fit_many(d, "batch", observed, time,
                                        multiplier, retention,
                                        control = list(iter.max = 5L,
                                                       newton = 0L)),
                 "of 3 series, 3 have fits that cannot be trusted")
  expect_identical(summary(m)$table$status, rep("cannot be trusted", 3))
  expect_output(print(m), "cannot be trusted as they stand:\n  2: .*smallGradient|not at the maximum")
})

test_that("a tibble is read as the data frame it holds", {
  skip_if_not_installed("tibble")
  d <- many_data()
  set.seed(2)
  plain <- suppressWarnings(trudavex_fit_many(d, "batch", observed, time,
                                              multiplier, retention))
  set.seed(2)
  # The only warning is the fits' own: none from setting row names.
  expect_warning(
    tidy <- trudavex_fit_many(tibble::as_tibble(d), "batch", observed, time,
                              multiplier, retention),
    "^of 3 series, 1 has a constant the data do not bound")
  expect_identical(fitted_part(tidy), fitted_part(plain))
  expect_identical(coef(trudavex_fit(observed, time, multiplier, retention,
                                     data = tibble::as_tibble(d[1:200, ]))),
                   coef(trudavex_fit(observed, time, multiplier, retention,
                                     data = d[1:200, ])))
})
