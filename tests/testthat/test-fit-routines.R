# memory-check: compiled paths
# The fit library's registered routines refuse what they cannot hold before
# they allocate or write anything: a series of no rows (whose first block
# the sweeps would write into a tape of none), malformed series, and other
# arguments of the wrong type, length, shape or range. Each refusal is an R
# error that names the argument.

case <- native_cases[["base, two categories in each table"]]  # p = 10
routines_with_series <- setdiff(fit_routines, "C_sameData")

test_that("every routine refuses a series of no rows, and the process lives on", {
  skip_on_os("windows")
  skip_if_not(nzchar(Sys.which("bash")), "bash runs the child process")
  # Three calls each: heap corruption shows at the next allocation, or
  # after a few.
  args <- keeping_random_state({
    set.seed(1)
    lapply(stats::setNames(nm = routines_with_series), function(routine)
      replace(valid_fit_args(routine, case, m = 2L, q = 2L), "series",
              list(empty_series(case$series$native))))
  })
  saved <- tempfile(fileext = ".rds")
  on.exit(unlink(saved))
  saveRDS(args, saved)
  child <- run_child(c(
    "library(TrudavexT)",
    sprintf("args <- readRDS(%s)", deparse(saved)),
    "for (name in names(args)) for (k in 1:3) {",
    "  routine <- getFromNamespace(name, 'TrudavexT')",
    "  said <- tryCatch({",
    "    do.call(.Call, c(list(routine), unname(args[[name]])))",
    "    'returned'",
    "  }, error = conditionMessage)",
    "  cat(name, ': ', said, '\\n', sep = '')",
    "}",
    "cat('survived\\n')"))
  expect_identical(child$status, 0L)
  expect_identical(child$output,
                   c(sprintf("%s: 'series' has no rows: a prepared series holds at least one observation",
                             rep(routines_with_series, each = 3)),
                     "survived"))
})

test_that("each routine refuses malformed arguments with an error naming them", {
  native <- case$series$native
  layout <- function(k, value) replace(native, 4, list(replace(native[[4]], k, value)))
  row <- function(k, i, value) replace(native, k, list(replace(native[[k]], i, value)))
  int_max <- .Machine$integer.max
  # routine, the argument, its malformed value and the error.
  refusals <- list(
    list("C_seriesLoglik", "series", NULL,
         "'series' must be a list of 6 elements \\(a prepared series\\), not NULL of length 0"),
    list("C_seriesLoglik", "series", native[-6], "'series' must be a list of 6 elements"),
    list("C_seriesLoglik", "series", replace(native, 1, list(as.integer(native[[1]]))),
         "'series' element 1 \\(times\\) has the wrong type: integer, not double"),
    list("C_seriesLoglik", "series", replace(native, 5, list(native[[5]][-1])),
         "'series' element 5 \\(observed\\) has the wrong length: 79, not 80"),
    list("C_seriesLoglik", "series", replace(native, 4, list(1:4)),
         "'series' element 4 \\(layout\\) has the wrong length: 4, not 3"),
    list("C_seriesLoglik", "series", layout(1, NA),
         "'series' element 4 \\(layout\\) has multiplierCount NA: table sizes are 0 or more"),
    list("C_seriesLoglik", "series", layout(2, -1L),
         "'series' element 4 \\(layout\\) has retentionCount -1"),
    list("C_seriesLoglik", "series", layout(3, 2L),
         "'series' element 4 \\(layout\\) has rateTerm 2: it is 0 or 1"),
    list("C_seriesLoglik", "series", layout(1:2, int_max),
         "'series' element 4 \\(layout\\) gives 4294967300 parameters, more than a matrix can have rows"),
    list("C_seriesLoglikGradient", "series", row(2, 5, NA),
         "'series' element 2 \\(multiplier\\) is NA at row 5, beyond its table: the categories are 0 to 3"),
    list("C_seriesLoglikGradient", "series", row(2, 9, 4L),
         "'series' element 2 \\(multiplier\\) is 4 at row 9"),
    list("C_seriesLoglikGradient", "series", row(3, 7, -1L),
         "'series' element 3 \\(retention\\) is -1 at row 7, beyond its table: the categories are 0 to 2"),
    list("C_seriesLoglikGradient", "series", row(3, 80, int_max),
         "'series' element 3 \\(retention\\) is 2147483647 at row 80"),
    list("C_seriesLoglikGradient", "x", as.integer(case$x), "'x' must be a double vector, not of type 'integer'"),
    list("C_seriesLoglikGradient", "x", case$x[-1], "'x' has 9 elements, but the series needs 1 x \\(6 \\+ 2 \\+ 2\\)"),
    list("C_seriesLoglikColumns", "xs", case$x, "'xs' must be a matrix"),
    list("C_seriesLoglikColumns", "xs", matrix(0, 11, 0), "'xs' has 11 rows, but the series has 10 parameters"),
    list("C_seriesLoglikHessian", "columns", c(1, 2), "'columns' must be NULL or an integer vector"),
    list("C_seriesLoglikHessian", "columns", c(1L, 2L, NA), "'columns' element 3 is NA"),
    list("C_seriesLoglikHessian", "columns", c(1L, 11L), "'columns' element 2 is 11: columns are 1 to 10"),
    list("C_seriesLoglikHessian", "columns", 0L, "'columns' element 1 is 0"),
    list("C_seriesLoglikThird", "directions", rep(1, 10), "'directions' must be a double matrix of 10 rows"),
    list("C_seriesLoglikThird", "directions", matrix(1, 9, 2), "'directions' must be a double matrix of 10 rows"),
    list("C_seriesLoglikThird", "directions", matrix(1L, 10, 2), "'directions' must be a double matrix"),
    list("C_laplaceSeries", "random", integer(0), "'random' must be an integer vector of 1 to 10 positions"),
    list("C_laplaceSeries", "random", c(2, 5), "'random' must be an integer vector"),
    list("C_laplaceSeries", "random", c(2L, 11L), "'random' element 2 is not a position from 1 to 10"),
    list("C_laplaceSeries", "random", c(NA, 2L), "'random' element 1 is not a position"),
    list("C_laplaceSeries", "random", c(5L, 5L), "'random' gives position 5 twice"),
    list("C_laplaceSeries", "mean", 0, "'mean' must be a double vector of 2 elements"),
    list("C_laplaceSeries", "factor", diag(0.3, 3), "'factor' must be a double 2 x 2 matrix"),
    list("C_laplaceSeries", "factor", c(0.3, 0, 0, 0.3), "'factor' must be a double 2 x 2 matrix"),
    list("C_laplaceSeries", "mode", 1:2, "'mode' must be NULL or a double vector of 2 elements"),
    list("C_laplaceSeries", "from", numeric(3), "'from' must be NULL or the predictor of a call with as many random constants \\(50 doubles\\)"),
    list("C_laplaceSeries", "what", c(1, 10), "'what' must be three numbers"),
    list("C_laplaceSeries", "what", c(3, 10, 1e-8), "'what' must be three numbers"),
    list("C_laplaceSeries", "what", c(1, -1, 1e-8), "'what' must be three numbers"),
    list("C_laplaceSeries", "what", c(1, NA, 1e-8), "'what' must be three numbers"),
    list("C_laplaceSeries", "what", c(1, 10, Inf), "'what' must be three numbers"),
    list("C_seriesMoments", "x", NULL, "'x' must be a double vector, not of type 'NULL'"),
    list("C_sameData", "a", 1, "'a' must be a list \\(the data to compare\\), not of type 'double'"),
    list("C_sameData", "b", NULL, "'b' must be a list \\(the data to compare\\), not of type 'NULL'"))
  # And every routine that reads a series, on one of no rows.
  for (routine in routines_with_series)
    refusals[[length(refusals) + 1]] <-
      list(routine, "series", empty_series(native), "^'series' has no rows")
  keeping_random_state({
    set.seed(2)
    for (r in refusals) {
      args <- valid_fit_args(r[[1]], case, m = 2L, q = 2L)
      expect_no_error(call_fit_routine(r[[1]], args))
      args[r[[2]]] <- list(r[[3]])
      expect_error(call_fit_routine(r[[1]], args), r[[4]],
                   info = paste(r[[1]], r[[2]], r[[4]]))
    }
  })
})

test_that("two empty series compare, as any lists do", {
  empty <- empty_series(case$series$native)
  expect_true(call_fit_routine("C_sameData", list(empty, empty)))
  expect_false(call_fit_routine("C_sameData", list(empty, case$series$native)))
})

test_that("randomised calls of every routine return or refuse, naming an argument", {
  run <- keeping_random_state(run_fit_calls(300, 3, native_cases))
  expect_identical(run$tally[["wrong"]], 0, info = paste(capture.output(str(run$wrong)), collapse = "\n"))
  # Both outcomes occur.
  expect_gt(run$tally[["returned"]], 50)
  expect_gt(run$tally[["errors"]], 50)
})
