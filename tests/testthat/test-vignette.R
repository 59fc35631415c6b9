# The vignette's text about its own results: what it states is computed
# from the output (inline code) or shown by it, so running it must leave no
# inline code unevaluated, every identical() it shows TRUE, and no error
# but the refusals it shows on purpose.

# Long (workers, whole fits of many series, the vignette): run by
# tools/run-tests.R, not under R CMD check --as-cran.
skip_on_cran()

test_that("the vignette's statements match its output", {
  skip_if_not_installed("litedown")
  source_file <- file.path(Sys.getenv("TRUDAVEX_ROOT"), "vignettes",
                           "getting-started.Rmd")
  if (!file.exists(source_file))
    source_file <- system.file("doc", "getting-started.Rmd",
                               package = "TrudavexT")
  skip_if(!file.exists(source_file), "the vignette's source is not here")
  dir <- tempfile("vignette")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  file.copy(source_file, dir)
  out <- file.path(dir, "getting-started.md")
  # In a child process, so that the vignette's seed and plots stay there.
  code <- sprintf(paste0(".libPaths(%s); options(warn = 1); ",
                         "litedown::fuse(%s, %s)"),
                  paste(deparse(.libPaths()), collapse = ""),
                  deparse(file.path(dir, "getting-started.Rmd")),
                  deparse(out))
  log <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                 stdout = TRUE, stderr = TRUE)
  if (!file.exists(out)) testthat::fail(paste(log, collapse = "\n"))
  text <- readLines(out)
  expect_false(any(grepl("`{r}", text, fixed = TRUE)))
  expect_true(any(grepl("Here the optimiser converged", text)))
  expect_true(any(grepl("passes every check", text)))
  # Each identical() the text relies on is shown TRUE.
  shown <- grep("^identical\\(", text)
  expect_gte(length(shown), 3L)
  for (i in shown) {
    result <- grep("^#> ", text[-seq_len(i)], value = TRUE)[1]
    expect_identical(result, "#> [1] TRUE", info = text[i])
  }
  errors <- grep("^#> Error", text, value = TRUE)
  expect_length(errors, 2L)
  expect_match(errors[1], "codes 0 and 1, which both select the reference")
  expect_match(errors[2], "C_Trudavex")
})
