# Many fits that survive faults: a worker killed while it fits a series,
# or the calling process interrupted, in a process of its own
# (faults/worker-faults.R) with real signals; series told apart by value;
# the conversion cache against data changed in place.

# Long (workers, whole fits of many series, the vignette): run by
# tools/run-tests.R, not under R CMD check --as-cran.
skip_on_cran()

run_faults <- function(engine, case) {
  out <- tempfile(fileext = ".rds")
  log <- tempfile()
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(test_path("faults", "worker-faults.R")),
                      shQuote(out), engine, case),
                    stdout = log, stderr = log,
                    # Three workers, of which the faults take two; the
                    # fits are small.
                    env = c(sprintf("R_LIBS=%s", shQuote(paste(
                      .libPaths(), collapse = .Platform$path.sep))),
                      "_R_CHECK_LIMIT_CORES_=false"))
  expect_identical(status, 0L, label = paste(engine, case),
                   info = paste(readLines(log), collapse = "\n"))
  readRDS(out)
}

skip_faults <- function() {
  skip_on_os("windows")
  skip_if(grepl("vgpreload", Sys.getenv("LD_PRELOAD")),
          "the child process would run outside valgrind")
}

# The fits of a run agree with those in turn, series by series, and every
# fit has its own series' number of observations.
expect_series_right <- function(run, r, lost = character(0), label) {
  expect_null(run$refused, label = label)
  fitted <- !run$names %in% lost
  expect_identical(run$names, sprintf("s%02d", 1:12), label = label)
  expect_identical(unname(run$nobs[fitted]), r$lengths[fitted], label = label)
  expect_true(all(is.na(run$errors[fitted])), label = label)
  expect_identical(run$coef[fitted, ], r$turn$coef[fitted, ], label = label)
  expect_true(all(is.na(run$coef[!fitted, -1])), label = label)
}

# What each engine says of the series it lost: the killed worker's, then
# the stopped one's past the timeout.
fault_words <- list(
  psock = c("worker \\d of the cluster 'cl' died before it finished series 's05'",
            "series 's08' did not answer within 2 s on worker \\d of the cluster 'cl', which was given up"),
  fork = c("forked worker \\d died before it finished series 's05'",
           "series 's08' did not answer within 2 s on forked worker \\d, which was given up"),
  mirai = c("the mirai daemon running series 's05' was lost before it answered \\(its connection was reset\\)",
            "series 's08' did not answer within 2 s on a mirai daemon, which was given up"),
  future = c("worker \\d of the future plan's cluster died before it finished series 's05'",
             "series 's08' did not answer within 2 s on worker \\d of the future plan's cluster, which was given up"))

test_that("a lost worker costs only its series, on every engine, and the workers stay usable", {
  skip_faults()
  engines <- c("psock", "fork")
  if (requireNamespace("mirai", quietly = TRUE)) engines <- c(engines, "mirai")
  if (requireNamespace("future", quietly = TRUE)) engines <- c(engines, "future")
  for (engine in engines) {
    r <- run_faults(engine, "faults")
    expect_true(all(r$fired), label = engine)
    # A worker killed while it fits s05: s05 is named, the others fitted.
    expect_series_right(r$killed, r, "s05", engine)
    expect_match(r$killed$errors[5], fault_words[[engine]][1], label = engine)
    # A worker that stops (a hung host) while it fits s08, with a timeout:
    # s08 is named, the others fitted by the workers left.
    expect_series_right(r$stopped, r, "s08", engine)
    expect_match(r$stopped$errors[8], fault_words[[engine]][2], label = engine)
    expect_lt(r$stopped$time, 30, label = engine)
    # The next run uses the workers left and fits every series; the
    # workers are stopped as users stop them, with no error or warning,
    # and none of the engine's plumbing warned on the way.
    expect_series_right(r$after, r, label = engine)
    expect_identical(r$stop, "stopped", label = engine)
    for (run in c("killed", "stopped"))
      expect_identical(r[[run]]$warnings, "of 12 series, 1 failed: see summary()",
                       label = paste(engine, run))
    expect_identical(r$after$warnings, character(0), label = engine)
    expect_identical(r$childrenAfter, 0L, label = engine)
  }
})

test_that("a stopped multisession worker costs its series within the timeout, and the plan stays usable", {
  skip_faults()
  skip_if_not_installed("future")
  # A worker that stops while it fits s08, before its reply or half way
  # through writing it (where future would read on for 30 days).
  words <- c(stop = paste0("series 's08' did not answer within 2 s on worker ",
                           "\\d of the future plan's cluster, which was given up"),
             half = paste0("worker \\d of the future plan's cluster died ",
                           "before it finished series 's08'"))
  for (scenario in names(words)) {
    r <- run_faults("multisession", scenario)
    expect_true(r$fired, label = scenario)
    expect_series_right(r$untimed, r, label = paste(scenario, "no timeout"))
    expect_series_right(r$stopped, r, "s08", paste(scenario, "stopped"))
    expect_match(r$stopped$errors[8], words[[scenario]], label = scenario)
    expect_lt(r$stopped$time, 30, label = scenario)
    # The next runs, with and without a timeout, fit every series on the
    # workers left, though future counts the stopped one free.
    expect_series_right(r$after, r, label = paste(scenario, "after, timeout 2"))
    expect_series_right(r$untimedAfter, r,
                        label = paste(scenario, "after, no timeout"))
    expect_identical(r$untimed$coef, r$after$coef, label = scenario)
    expect_identical(r$stopped$warnings, "of 12 series, 1 failed: see summary()",
                     label = scenario)
    expect_identical(r$after$warnings, character(0), label = scenario)
  }
})

test_that("after an interrupt the same workers give every series its own fit", {
  skip_faults()
  engines <- c("psock", "fork")
  if (requireNamespace("mirai", quietly = TRUE)) engines <- c(engines, "mirai")
  if (requireNamespace("future", quietly = TRUE))
    engines <- c(engines, "multisession")
  for (engine in engines) {
    r <- run_faults(engine, "interrupt")
    expect_true(r$interrupted, label = engine)
    expect_identical(r$childrenAfterInterrupt, 0L, label = engine)
    # The workers finish what they were given when the interrupt came;
    # those replies must not be read as answers now, and the workers are
    # never refused.
    for (retry in c("first", "second"))
      expect_series_right(r[[retry]], r, label = paste(engine, retry, "retry"))
    # The futures the interrupt left were asked after, so future counts
    # every worker free again.
    if (engine == "multisession") expect_identical(r$free, 3L)
  }
})

test_that("a worker lost while a joint or population fit fits its series alone costs nothing", {
  skip_faults()
  for (engine in c("psock", "fork")) {
    r <- run_faults(engine, "together")
    expect_true(r$fired && r$firedJoint, label = engine)
    # The killed worker's series is fitted again by another: the fit is
    # the one made in turn, and nothing is said of the lost worker.
    for (kind in c("joint", "population")) {
      run <- r[[kind]]
      turn <- r[[paste0("turn", if (kind == "joint") "Joint" else "Population")]]
      label <- paste(engine, kind)
      expect_null(run$refused, label = label)
      expect_true(all(is.na(run$errors)), label = label)
      expect_identical(run$nobs, turn$nobs, label = label)
      expect_identical(run$coef, turn$coef, label = label)
      expect_identical(run$warnings, turn$warnings, label = label)
      expect_identical(run$messages, character(0), label = label)
    }
  }
})

test_that("a worker silent past control$stallNotice is named with its series, and the fit goes on", {
  skip_faults()
  who <- c(psock = "worker \\d of the cluster 'cl'", fork = "forked worker \\d",
           mirai = "the mirai daemon running series 's08'")
  engines <- c("psock", "fork")
  if (requireNamespace("mirai", quietly = TRUE)) engines <- c(engines, "mirai")
  for (engine in engines) {
    # The worker fitting s08 stops for 3 s, with no timeout and a notice
    # of 1 s.
    r <- run_faults(engine, "stall")
    expect_true(r$fired, label = engine)
    expect_series_right(r$stalled, r, label = engine)
    expect_identical(r$stalled$warnings, character(0), label = engine)
    expect_gte(length(r$stalled$messages), 1L, label = engine)
    expect_match(r$stalled$messages,
                 sprintf("^%s has not answered for \\d+ s; it holds series 's08'",
                         who[[engine]]), label = engine)
  }
})

test_that("series are the values of 'by' as R compares them, named apart", {
  d <- trudavex_example[c(1:80, 1:80, 1:80), ]
  d$dose <- rep(c(0.1 + 0.2, 0.3, 1 / 3), each = 80)
  d$site <- rep(c("b", "a", "b"), each = 80)
  d$level <- rep(c(0.333333333333333, 1 / 3, 1 / 3), each = 80)
  groups <- TrudavexT:::series_groups(d, "dose")
  expect_identical(groups$names,
                   c("0.3", "0.30000000000000004", "0.333333333333333"))
  expect_identical(lengths(groups$rows), c(80L, 80L, 80L))
  expect_identical(groups$series$dose, sort(unique(d$dose)))
  groups <- TrudavexT:::series_groups(d, "level")
  expect_identical(groups$names, c("0.333333333333333", "0.3333333333333333"))
  expect_identical(lengths(groups$rows), c(80L, 160L))
  # Several columns: the first the slowest to change.
  groups <- TrudavexT:::series_groups(d, c("site", "dose"))
  expect_identical(groups$names, c("a.0.3", "b.0.30000000000000004",
                                   "b.0.333333333333333"))
  expect_identical(groups$rows, list(81:160, 1:80, 161:240))
})

# A C function that writes into a double vector in place, as C code or
# data.table's set() may.
poke_function <- function() {
  dir <- tempfile()
  dir.create(dir)
  source <- file.path(dir, "poke.c")
  writeLines(c("#include <Rinternals.h>",
               "SEXP poke(SEXP x, SEXP i, SEXP v) {",
               "  REAL(x)[Rf_asInteger(i) - 1] = Rf_asReal(v); return R_NilValue; }"),
             source)
  built <- system2(file.path(R.home("bin"), "R"),
                   c("CMD", "SHLIB", shQuote(source)), stdout = FALSE,
                   stderr = FALSE)
  library <- file.path(dir, paste0("poke", .Platform$dynlib.ext))
  skip_if(built != 0L || !file.exists(library), "no C compiler")
  dll <- dyn.load(library)
  function(x, i, v) invisible(.Call(dll$poke, x, as.integer(i), as.double(v)))
}

test_that("data changed in place are not answered from the cache", {
  poke <- poke_function()
  e <- trudavex_example
  p <- trudavex_params(timeOffset = 2, firstRate = 0.4, secondRate = 0.05,
                       defaultRetention = 0.6, productionScale = 20,
                       dispersion = 0.3, retentionTable = 0.9,
                       multiplierTable = 1.5)
  observed <- e$observed + 0
  times <- e$time + 0
  before <- trudavex_loglik(p, observed, times, e$multiplier, e$retention)
  poke(observed, 10, 50)
  fresh <- observed + 0
  expect_identical(trudavex_loglik(p, observed, times, e$multiplier,
                                   e$retention),
                   trudavex_loglik(p, fresh, times + 0, e$multiplier,
                                   e$retention))
  expect_false(identical(trudavex_loglik(p, observed, times, e$multiplier,
                                         e$retention), before))
  # A time set to NA in place is found by the checks.
  out <- trudavex(p, times, e$multiplier, e$retention)
  poke(times, 3, NA)
  expect_error(trudavex(p, times, e$multiplier, e$retention),
               "'times'\\[3\\] is NA: every observation needs a time")
  expect_error(trudavex_loglik(p, observed, times, e$multiplier,
                               e$retention),
               "'times'\\[3\\] is NA")
})

test_that("a reused conversion gives every warning it gave", {
  p <- trudavex_params(timeOffset = 2, firstRate = 0.4, secondRate = 0.05,
                       defaultRetention = 0.6, productionScale = 20,
                       dispersion = 0.3, retentionTable = c(0.9, 0.8),
                       multiplierTable = c(1.5, 2))
  times <- c(1, 2, 3)
  m <- factor(c("a", "b", "a"), levels = c("a", "b", "c"))
  r <- factor(c("x", "y", "x"), levels = c("x", "y", "z"))
  for (k in 1:2) {
    warnings <- character(0)
    withCallingHandlers(trudavex(p, times, m, r), warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    expect_length(warnings, 2L)
    expect_match(warnings[1], "level 'c' of 'multiplier'")
    expect_match(warnings[2], "level 'z' of 'retention'")
  }
})
