# memory-check: compiled paths
# The dynamic symbols a shared library defines: functions only (code, weak
# and indirect symbols), by name.
defined_functions <- function(so) {
  symbols <- system2("nm", c("-D", "--defined-only", shQuote(so)),
                     stdout = TRUE)
  fields <- strsplit(trimws(symbols), "[[:space:]]+")
  vapply(Filter(function(f) length(f) == 3 && f[2] %in% c("T", "W", "i"),
                fields), `[`, "", 3)
}

skip_unless_symbols_can_be_read <- function() {
  skip_if_not(nzchar(Sys.which("nm")), "nm is not installed")
  skip_on_os(c("windows", "mac"))
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")),
          "sanitizer builds carry their runtime's hooks")
}

test_that("the shared library exports the two entry points and nothing else", {
  skip_unless_symbols_can_be_read()
  so <- getLoadedDLLs()[["TrudavexT"]][["path"]]
  expect_setequal(defined_functions(so), c("C_Trudavex", "C_TrudavexWOt"))
})

test_that("the fit library exports only its init and is found by registration only", {
  dll <- getLoadedDLLs()[["TrudavexTfit"]]
  expect_false(is.null(dll))
  info <- unclass(dll)
  expect_false(info$dynamicLookup)
  routines <- getDLLRegisteredRoutines(dll)$.Call
  expect_setequal(names(routines),
                  c("C_seriesLoglik", "C_seriesLoglikColumns",
                    "C_seriesLoglikGradient", "C_seriesLoglikHessian",
                    "C_seriesLoglikThird", "C_seriesMoments", "C_sameData"))
  # Only the registered symbol objects reach a routine, not its name
  # (R_forceSymbols).
  expect_error(.Call("C_seriesLoglik", list(), 0, PACKAGE = "TrudavexTfit"),
               "not available")
  # The library TrudavexT registers nothing and is looked up by name.
  main <- unclass(getLoadedDLLs()[["TrudavexT"]])
  expect_true(main$dynamicLookup)
  expect_length(getDLLRegisteredRoutines("TrudavexT")$.Call, 0L)
  skip_unless_symbols_can_be_read()
  expect_setequal(defined_functions(info$path), "R_init_TrudavexTfit")
})
