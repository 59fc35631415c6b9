# memory-check: compiled paths
# Calls that break the contract end in an R error naming the argument, and
# leave the session usable.

contract_case <- local({
  set.seed(7)
  within(random_case(6, 2, 2), {
    multiplierIndex <- c(0L, 1L, 2L, 3L, 2L, 0L)
    retentionIndex <- c(0L, 1L, 2L, 0L, 1L, 2L)
  })
})

# Each row: what is broken, the argument the message must name, a pattern
# the message must match, and the edit of a valid call that breaks it.
broken <- function(breakage, name, message, edit)
  list(breakage = breakage, name = name, message = message, edit = edit)

broken_calls <- list(
  broken("params not double", "params",
         "must be a double vector, not of type 'integer'",
         function(a) { a$params <- as.integer(a$params); a }),
  broken("params short", "params",
         "holds 9 elements, fewer than 6 \\+ retentionCount \\+ multiplierCount = 10",
         function(a) { a$params <- a$params[1:9]; a }),
  broken("counts too big for any params", "params", "= 4294967300$",
         function(a) {
           a$retentionCount <- a$multiplierCount <- .Machine$integer.max; a }),
  broken("obsTimes a list", "obsTimes", "not of type 'list'",
         function(a) { a$obsTimes <- as.list(a$obsTimes); a }),
  broken("obsTimes short", "obsTimes",
         "holds 5 elements, fewer than obsCount = 6",
         function(a) { a$obsTimes <- a$obsTimes[1:5]; a }),
  broken("multiplierIndex double", "multiplierIndex",
         "must be an integer vector, not of type 'double'",
         function(a) { a$multiplierIndex <- as.double(a$multiplierIndex); a }),
  broken("multiplierIndex short", "multiplierIndex", "fewer than obsCount",
         function(a) { a$multiplierIndex <- a$multiplierIndex[1:2]; a }),
  broken("multiplier category beyond the table", "multiplierIndex",
         "\\[4\\] is 4, above the largest category 3 \\(multiplierCount \\+ 1\\)",
         function(a) { a$multiplierIndex[4:5] <- c(4L, 9L); a }),
  broken("retentionIndex NULL", "retentionIndex", "not of type 'NULL'",
         function(a) { a["retentionIndex"] <- list(NULL); a }),
  broken("retention category beyond the table", "retentionIndex",
         "\\[6\\] is 3, above the largest category 2 \\(retentionCount\\)",
         function(a) { a$retentionIndex[6] <- 3L; a }),
  broken("multiplierCount NA", "multiplierCount", "must not be NA",
         function(a) { a$multiplierCount <- NA_integer_; a }),
  broken("retentionCount negative", "retentionCount",
         "must not be negative, but is -1",
         function(a) { a$retentionCount <- -1L; a }),
  broken("obsCount empty", "obsCount", "must hold at least one element",
         function(a) { a$obsCount <- integer(0); a }),
  broken("obsCount double", "obsCount", "not of type 'double'",
         function(a) { a$obsCount <- 6; a }),
  broken("obsCount beyond the vectors", "obsTimes",
         "fewer than obsCount = 2147483647",
         function(a) { a$obsCount <- .Machine$integer.max; a })
)

test_that("each broken call is an R error that names the argument", {
  for (row in broken_calls) {
    args <- row$edit(entry_args(contract_case))
    expect_true(row$name %in% contract_breaches(args), label = row$breakage)
    for (rateTerm in c(FALSE, TRUE)) {
      err <- tryCatch(call_with(args, rateTerm), error = identity)
      expect_s3_class(err, "error")
      msg <- conditionMessage(err)
      expect_identical(named_argument(msg), row$name, label = row$breakage)
      expect_match(msg, row$message)
    }
  }
  # The session goes on as before.
  expect_bitwise(call_entry(contract_case), call_reference(contract_case))
})

test_that("categories at or below the reference, NA included, are in contract", {
  case <- within(contract_case, {
    multiplierIndex <- c(NA, -3L, 1L, 0L, .Machine$integer.max * -1L, 3L)
    retentionIndex <- c(NA, -1L, 0L, 2L, 1L, -.Machine$integer.max)
  })
  for (rateTerm in c(FALSE, TRUE))
    expect_bitwise(call_entry(case, rateTerm), call_reference(case, rateTerm))
  # Longer vectors than n are fine: only the first n elements are read.
  longer <- within(case, {
    obsTimes <- c(obsTimes, NaN)
    multiplierIndex <- c(multiplierIndex, 99L)
    retentionIndex <- c(retentionIndex, 99L)
    params <- c(params, NaN)
  })
  expect_identical(call_entry(longer), call_entry(case))
})

test_that("random calls, broken or not, give a matrix or an error", {
  run <- run_random_calls(2000, seed = 42)
  expect_identical(run$tally[["wrong"]], 0, info = paste(capture.output(
    str(run$wrong[seq_len(min(2, length(run$wrong)))])), collapse = "\n"))
  expect_gt(run$tally[["errors"]], 500)
  expect_gt(run$tally[["matrices"]], 500)
})
