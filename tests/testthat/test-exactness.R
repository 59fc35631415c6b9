# memory-check: compiled paths
# Every case runs through both entry points and must equal the reference
# transcription bit for bit.

with_params <- function(case, ...) {
  edits <- list(...)
  for (k in names(edits)) case$params[as.integer(k)] <- edits[[k]]
  case
}

exactness_cases <- local({
  set.seed(20261218)
  cases <- list(
    "n = 0" = random_case(0, 2, 2),
    "n = 1, no tables" = random_case(1, 0, 0),
    "n = 5, nR = 2, nM = 1" = random_case(5, 2, 1),
    "n = 60, nR = 3, nM = 0" = random_case(60, 3, 0),
    "n = 200, nR = 0, nM = 4" = random_case(200, 0, 4),
    "n = 300, nR = 5, nM = 3" = random_case(300, 5, 3)
  )
  base <- random_case(40, 2, 2)
  # Element 3 (R index 4) overflowing gives H = 0, underflowing H = 1.
  cases[["default retention exactly 0"]] <-
    within(with_params(base, "4" = 800), retentionIndex[] <- 0L)
  cases[["default retention exactly 1"]] <-
    within(with_params(base, "4" = -800), retentionIndex[] <- 0L)
  cases[["repeated times"]] <-
    within(base, obsTimes <- rep(sort(obsTimes)[1:20], each = 2))
  cases[["decreasing times"]] <- within(base, obsTimes <- rev(obsTimes))
  cases[["equal rates"]] <- with_params(base, "3" = base$params[2])
  cases[["first rate overflows"]] <- with_params(base, "2" = 800)
  cases[["second rate overflows"]] <- with_params(base, "3" = 800)
  cases[["NaN multiplier never the maximum"]] <-
    within(random_case(30, 1, 3), params[8:10] <- c(NaN, log(0.5), log(2)))
  cases[["all multipliers below 1"]] <-
    within(random_case(30, 0, 2), params[7:8] <- log(c(0.3, 0.9)))
  cases[["infinite and NaN times"]] <-
    within(base, obsTimes[c(5, 20)] <- c(Inf, NaN))
  # An odd number of rows past several blocks of rows.
  cases[["n = 257, nR = 2, nM = 2"]] <- random_case(257, 2, 2)
  cases
})

test_that("both entry points equal the reference over the case table", {
  for (name in names(exactness_cases)) {
    case <- exactness_cases[[name]]
    for (rateTerm in c(FALSE, TRUE)) {
      expect_bitwise(call_entry(case, rateTerm),
                     call_reference(case, rateTerm),
                     label = sprintf("%s (%s)", name,
                                     if (rateTerm) "rate term" else "base"))
    }
  }
})

test_that("the multiplier block starts behind the retention block", {
  case <- random_case(12, 2, 1)
  case$params[9] <- log(3)                       # element 8
  case$multiplierIndex <- rep(c(0L, 1L, 2L), 4)
  out <- call_entry(case)
  expect_identical(out[, "multiplier"], rep(c(1, 1, exp(log(3))), 4))
  case$retentionIndex <- rep(2L, 12)
  case$params[8] <- 800                          # retention entry 1 is 0
  expect_identical(call_entry(case)[, "retained"], rep(0, 12))
})

test_that("the two entry points share all but the rate-squared term", {
  case <- exactness_cases[["n = 300, nR = 5, nM = 3"]]
  base <- call_entry(case)
  ext <- call_entry(case, rateTerm = TRUE)
  expect_identical(setdiff(colnames(ext), colnames(base)), "rateVariance")
  # The rate term enters the propagated variance, and through the carried
  # variance every later row.
  touched <- c("propagatedVariance", "totalVariance", "carriedVariance")
  shared <- setdiff(colnames(base), touched)
  expect_identical(ext[, shared], base[, shared])
  expect_identical(ext[1, "carriedVariance"], base[1, "carriedVariance"])
  expect_false(identical(ext[, "carriedVariance"], base[, "carriedVariance"]))
  # The rate term is reported and folded into the propagated variance.
  expect_true(all(ext[, "rateVariance"] >= 0))
  expect_true(all(ext[, "propagatedVariance"] >= base[, "propagatedVariance"]))
})

test_that("the means stay finite where the variances meet 0 / 0", {
  out <- call_entry(exactness_cases[["repeated times"]])
  nan_cols <- colnames(out)[is.nan(out[2, ])]
  expect_setequal(nan_cols, c("propagatedVariance", "totalVariance",
                              "meanSecondFraction", "productionVariance"))
  means <- c("output", "fractionFirst", "fractionSecond", "fractionThird",
             "produced", "retained")
  expect_true(all(is.finite(out[, means])))
  # Row 2 repeats row 1's time; its NaN reaches V and every later row.
  expect_true(all(is.nan(out[-(1:2), "carriedVariance"])))
})
