# Per-call times of two builds of the library, kept and new, in one process.
#   Rscript bench/compare-kernels.R KEPT_SO NEW_SO ROUNDS [KEPT_FIT NEW_FIT]
# With the two builds of the fit library, its log-likelihood and gradient
# (C_seriesLoglik, C_seriesLoglikGradient) are timed the same way, on the
# entry points' data with observed values at n = 400 and 100,000.
# Each round times, for each entry point in turn, the two builds one right
# after the other, in a new random order each time and in batches of about
# 1 ms, so that a slow spell of the machine (another process on the same
# core, say) mostly falls on both of a pair. The ratio new/kept is given as
# the median of the pairs' ratios, with their quartiles, and as the ratio of
# the builds' fastest tenths (the times of a quiet machine).
args <- commandArgs(trailingOnly = TRUE)
options(width = 200)
rounds <- as.integer(args[3])
builds <- list(kept = dyn.load(args[1]), new = dyn.load(args[2]))
entries <- c("C_Trudavex", "C_TrudavexWOt")
symbols <- lapply(builds, function(dll)
  lapply(setNames(entries, entries), getNativeSymbolInfo, PACKAGE = dll))
fit_routines <- c("C_seriesLoglik", "C_seriesLoglikGradient")
fits <- if (length(args) >= 5)
  lapply(list(kept = dyn.load(args[4]), new = dyn.load(args[5])),
         function(dll) lapply(setNames(fit_routines, fit_routines),
                              getNativeSymbolInfo, PACKAGE = dll))

# timeOffset 0.5, rates 0.8 and 0.05, default retention 0.6, production
# scale 20, dispersion 0.3, retention table (0.9, 0.3), multipliers
# (1.5, 0.7, 2), on the unbounded scales.
params <- c(log(0.5), log(0.8), log(0.05), log(-log(0.6)), log(20), log(0.3),
            log(-log(c(0.9, 0.3))), log(c(1.5, 0.7, 2)))

# Times call(build, what) for each of whats, the two builds of one after
# the other in random order, and adds a row per what to rows.
rows <- list()
time_pairs <- function(whats, call, n) {
  batch <- max(1L, as.integer(1e-3 / (n * 25e-9)))
  per_call <- array(NA_real_, c(rounds + 1L, 2L, length(whats)),
                    list(NULL, c("kept", "new"), whats))
  gc()
  for (round in seq_len(rounds + 1L)) for (what in sample(whats))
    for (build in sample(c("kept", "new"))) {
      start <- Sys.time()
      for (k in seq_len(batch)) call(build, what)
      per_call[round, build, what] <-
        as.numeric(Sys.time() - start, units = "secs") / batch
    }
  per_call <- per_call[-1L, , , drop = FALSE]  # the first round grows the heap
  for (what in whats) {
    kept <- per_call[, "kept", what]
    new <- per_call[, "new", what]
    paired <- new / kept
    fastest <- function(x) quantile(x, 0.1, names = FALSE)
    rows[[length(rows) + 1L]] <<- data.frame(
      entry = what, n = format(n, big.mark = ","),
      `kept (us)` = sprintf("%.2f", median(kept) * 1e6),
      `new (us)` = sprintf("%.2f", median(new) * 1e6),
      `paired median` = sprintf("%.3f", median(paired)),
      `paired quartiles` = sprintf("%.3f-%.3f", quantile(paired, 0.25),
                                   quantile(paired, 0.75)),
      `fastest tenths` = sprintf("%.3f", fastest(new) / fastest(kept)),
      check.names = FALSE)
  }
}

data_for <- function(n) {
  set.seed(n)
  # Irregular increasing times over the same span whatever n (as in
  # bench/bench.R).
  times <- cumsum(rexp(n))
  times <- times * (200 / times[n])
  list(times = times, mult = sample(0:4, n, replace = TRUE),
       ret = sample(0:2, n, replace = TRUE))
}

for (n in c(1000L, 100000L)) {
  d <- data_for(n)
  call <- function(build, entry)
    .Call(symbols[[build]][[entry]], params, d$times, d$mult, 3L, d$ret, 2L,
          n)
  for (entry in entries)
    if (!identical(call("kept", entry), call("new", entry)))
      stop(entry, " at n = ", n, ": the two builds give different results")
  time_pairs(entries, call, n)
}

if (!is.null(fits)) for (n in c(400L, 100000L)) {
  d <- data_for(n)
  out <- .Call(symbols$new$C_Trudavex, params, d$times, d$mult, 3L, d$ret, 2L,
               n)
  observed <- out[, 1] + sqrt(out[, 9]) * rnorm(n)
  observed[seq(7, n, by = 50)] <- NA
  # The prepared series as the fit library reads it (R/loglik.R).
  series <- list(d$times, as.integer(d$mult), as.integer(d$ret),
                 c(3L, 2L, 0L), observed,
                 -0.5 * sum(!is.na(observed)) * log(2 * pi))
  call <- function(build, routine)
    .Call(fits[[build]][[routine]], series, params)
  for (routine in fit_routines)
    if (!identical(call("kept", routine), call("new", routine)))
      stop(routine, " at n = ", n, ": the two builds give different results")
  time_pairs(fit_routines, call, n)
}
cat(sprintf("%d rounds a size\n", rounds))
print(do.call(rbind, rows), row.names = FALSE, right = TRUE)
