# memory-check: compiled paths
# A lookup table that cannot be allocated ends the call with an R error after
# the console line "erreur malloc". The child R processes below run under an
# address-space limit that leaves room for a parameter vector holding a big
# table block, but not for a second copy of that block.

skip_unless_limit_can_be_set <- function() {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")),
          "AddressSanitizer cannot run under an address-space limit")
  skip_if_not(nzchar(Sys.which("bash")), "bash is needed for ulimit")
  skip_if(system2("bash", c("-c", shQuote("ulimit -v 4000000")),
                  stdout = FALSE, stderr = FALSE) != 0,
          "ulimit -v cannot be set here")
}

big <- 2^24  # table entries: 128 MiB of doubles

child_prelude <- c(
  "library(TrudavexT)",
  sprintf("big <- %d", big),
  "vm_kb <- function() as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1',",
  "  grep('^VmSize', readLines('/proc/self/status'), value = TRUE)))",
  "params <- numeric(6 + 2 * big)",
  "evaluate <- function(nR, nM) .Call('C_Trudavex', params, 1, 0L,",
  "  as.integer(nM), 0L, as.integer(nR), 1L, PACKAGE = 'TrudavexT')",
  "attempt <- function(nR, nM) tryCatch({ evaluate(nR, nM); 'ok' },",
  "  error = function(e) conditionMessage(e))")

test_that("a failed table allocation is an R error that frees what it took", {
  skip_unless_limit_can_be_set()
  # Room for 1.5 blocks beyond the address space in use once params (two
  # blocks) exists: one table of a block fits, two do not, and neither does
  # a table of two blocks.
  probe <- run_child(c(child_prelude, "cat(vm_kb())"))
  expect_identical(probe$status, 0L)
  limit <- ceiling(as.numeric(tail(probe$output, 1)) + 1.5 * big * 8 / 1024)

  survive <- run_child(limit_kb = limit, c(child_prelude,
    "cat('retention:', attempt(2 * big, 0), '\\n')",
    "cat('multiplier:', attempt(big, big), '\\n')",
    # Had either failure (or a success) kept a block, these would fail.
    "for (k in 1:3) cat('afterwards:', attempt(big, 0), '\\n')"))
  expect_identical(survive$status, 0L)
  expect_identical(sum(survive$output == "erreur malloc"), 2L)
  expect_true(any(grepl(sprintf(
    "^retention: cannot allocate the parameter tables \\(retentionCount = %d,",
    2 * big), survive$output)))
  expect_true(any(grepl(sprintf(
    "^multiplier: cannot allocate .*multiplierCount = %d\\)", big),
    survive$output)))
  expect_identical(sum(survive$output == "afterwards: ok "), 3L)

  script <- run_child(limit_kb = limit,
                      c(child_prelude, "evaluate(2 * big, 0)",
                        "cat('not reached')"))
  expect_identical(script$status, 1L)
  expect_true("erreur malloc" %in% script$output)
  expect_false(any(grepl("not reached", script$output)))
})
