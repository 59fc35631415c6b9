# What the check that every table entry is used costs against counting
# the entries in a table sized by the largest code (the way it was done
# before, with no bound on that size): once per preparation, for series of
# n observations with 3 and with n / 2 + 1 distinct codes, and for a table
# larger than the series, which is then worked out from the distinct codes
# ("table" there is what counting would cost). Times are medians over
# rounds that run the two in turn, in a new random order each round.
#   Rscript bench/codes.R PACKAGE_LIB
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1]), .libPaths()))
library(TrudavexT)
check_used <- TrudavexT:::check_used

# The former check: tabulate() over size + 1 bins.
by_table <- function(codes, name, size, entry, reference, levels_x, strict) {
  bins <- if (strict) size + 1L else length(levels_x)
  unused <- which(tabulate(codes + (1L - reference), bins) == 0L)
  if (strict && reference == 1L) unused <- unused[unused > 1L]
  length(unused)
}

time_in_turn <- function(calls, rounds = 31L) {
  seconds <- matrix(NA_real_, rounds, length(calls),
                    dimnames = list(NULL, names(calls)))
  for (r in seq_len(rounds)) for (what in sample(names(calls))) {
    reps <- 0L
    start <- proc.time()[["elapsed"]]
    repeat {
      calls[[what]]()
      reps <- reps + 1L
      spent <- proc.time()[["elapsed"]] - start
      if (spent > 0.02) break
    }
    seconds[r, what] <- spent / reps
  }
  apply(seconds, 2, median)
}

set.seed(1)
rows <- list()
for (n in c(400L, 1e5L, 1e6L)) for (distinct in c(2L, n %/% 2L, 2L * n)) {
  used <- min(distinct, n - 1L)
  codes <- sample(c(1L, seq_len(used) + 1L))
  codes <- c(codes, sample(codes, n - length(codes), replace = TRUE))
  size <- distinct
  t <- time_in_turn(list(
    # An unused entry is an error; its cost is part of the check.
    distinct = function() tryCatch(
      check_used(codes, "multiplier", size, "multiplierTable", 1L, NULL,
                 TRUE), error = function(e) NULL),
    table = function() by_table(codes, "multiplier", size,
                                "multiplierTable", 1L, NULL, TRUE)))
  rows[[length(rows) + 1L]] <- data.frame(
    n = n, tableSize = size, check_us = 1e6 * t[["distinct"]],
    table_us = 1e6 * t[["table"]], ratio = t[["distinct"]] / t[["table"]])
}
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
