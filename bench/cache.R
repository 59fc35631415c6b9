# The cost of the conversion cache comparing values against its own copy
# (R/remembered.R) beside the cache it replaced, which held the caller's
# objects and compared them by identity first: repeated calls of
# trudavex_loglik() and trudavex() with the same data, as an optimiser
# makes them. Both run in this process, timed in interleaved batches in a
# new random order each round; the table gives the median time per call
# and the ratio new / old.
#   Rscript bench/cache.R PACKAGE_LIB [ROUNDS]
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[1])
rounds <- if (length(args) >= 2) as.integer(args[2]) else 21L
.libPaths(c(lib, .libPaths()))
library(TrudavexT)
ns <- asNamespace("TrudavexT")

# The cache as it was: the key held as given, one warning kept.
old_remembered <- function(cache, key, make) {
  if (identical(key, cache$key, num.eq = FALSE)) {
    if (!is.null(cache$warning)) warning(cache$warning, call. = FALSE)
    return(cache$value)
  }
  cache$key <- NULL
  warned <- NULL
  value <- withCallingHandlers(make, warning = function(w)
    warned <<- conditionMessage(w))
  cache$key <- key
  cache$value <- value
  cache$warning <- warned
  value
}
# trudavex_loglik() and trudavex() with the old cache and caches of their
# own, the rest of the package as it is.
with_old_cache <- function(f) {
  env <- new.env(parent = ns)
  env$remembered <- old_remembered
  env$likelihood_cache <- new.env(parent = emptyenv())
  env$evaluation_cache <- new.env(parent = emptyenv())
  environment(f) <- env
  f
}
old_loglik <- with_old_cache(trudavex_loglik)
old_trudavex <- with_old_cache(trudavex)

time_batches <- function(calls, rounds, batch) {
  per <- matrix(NA_real_, rounds + 1L, length(calls),
                dimnames = list(NULL, names(calls)))
  for (r in seq_len(rounds + 1L)) for (what in sample(names(calls))) {
    f <- calls[[what]]
    start <- proc.time()[[3]]
    for (k in seq_len(batch)) f()
    per[r, what] <- (proc.time()[[3]] - start) / batch
  }
  apply(per[-1L, , drop = FALSE], 2, median)
}

p <- trudavex_params(timeOffset = 2, firstRate = 0.4, secondRate = 0.05,
                     defaultRetention = 0.6, productionScale = 20,
                     dispersion = 0.3, retentionTable = 0.9,
                     multiplierTable = 1.5)
rows <- list()
for (n in c(40L, 400L, 4000L)) {
  e <- trudavex_example[rep_len(seq_len(400), n), ]
  e$time <- seq(0.1, by = 0.1, length.out = n)
  calls <- list(
    loglik_new = function() trudavex_loglik(p, e$observed, e$time,
                                            e$multiplier, e$retention),
    loglik_old = function() old_loglik(p, e$observed, e$time, e$multiplier,
                                       e$retention),
    model_new = function() trudavex(p, e$time, e$multiplier, e$retention),
    model_old = function() old_trudavex(p, e$time, e$multiplier,
                                        e$retention))
  # The data are taken out of the data frame once, as an optimiser's
  # objective holds them.
  observed <- e$observed; time <- e$time; m <- e$multiplier; r <- e$retention
  calls$loglik_new <- function() trudavex_loglik(p, observed, time, m, r)
  calls$loglik_old <- function() old_loglik(p, observed, time, m, r)
  calls$model_new <- function() trudavex(p, time, m, r)
  calls$model_old <- function() old_trudavex(p, time, m, r)
  t <- time_batches(calls, rounds, as.integer(max(200, 4e5 / n)))
  rows[[length(rows) + 1L]] <- data.frame(
    n = n, function_ = c("trudavex_loglik", "trudavex"),
    old_us = 1e6 * t[c("loglik_old", "model_old")],
    new_us = 1e6 * t[c("loglik_new", "model_new")],
    ratio = t[c("loglik_new", "model_new")] / t[c("loglik_old", "model_old")],
    row.names = NULL)
}
out <- do.call(rbind, rows)
names(out)[2] <- "function"
print(out, digits = 3, row.names = FALSE)
