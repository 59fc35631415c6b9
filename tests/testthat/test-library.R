test_that("the shared library exports the two entry points and nothing else", {
  skip_if_not(nzchar(Sys.which("nm")), "nm is not installed")
  skip_on_os(c("windows", "mac"))
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")),
          "sanitizer builds carry their runtime's hooks")
  so <- getLoadedDLLs()[["TrudavexT"]][["path"]]
  symbols <- system2("nm", c("-D", "--defined-only", shQuote(so)),
                     stdout = TRUE)
  fields <- strsplit(trimws(symbols), "[[:space:]]+")
  functions <- vapply(Filter(function(f) length(f) == 3 &&
                               f[2] %in% c("T", "W", "i"), fields),
                      `[`, "", 3)
  expect_setequal(functions, c("C_Trudavex", "C_TrudavexWOt"))
})
