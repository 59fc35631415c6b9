# Per-call times of two builds of the library, kept and new, in one process.
#   Rscript bench/compare-kernels.R KEPT_SO NEW_SO ROUNDS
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

# timeOffset 0.5, rates 0.8 and 0.05, default retention 0.6, production
# scale 20, dispersion 0.3, retention table (0.9, 0.3), multipliers
# (1.5, 0.7, 2), on the unbounded scales.
params <- c(log(0.5), log(0.8), log(0.05), log(-log(0.6)), log(20), log(0.3),
            log(-log(c(0.9, 0.3))), log(c(1.5, 0.7, 2)))

rows <- list()
for (n in c(1000L, 100000L)) {
  set.seed(n)
  # Irregular increasing times over the same span whatever n (as in
  # bench/bench.R).
  times <- cumsum(rexp(n))
  times <- times * (200 / times[n])
  mult <- sample(0:4, n, replace = TRUE)
  ret <- sample(0:2, n, replace = TRUE)
  call <- function(build, entry)
    .Call(symbols[[build]][[entry]], params, times, mult, 3L, ret, 2L, n)
  for (entry in entries)
    if (!identical(call("kept", entry), call("new", entry)))
      stop(entry, " at n = ", n, ": the two builds give different results")

  batch <- max(1L, as.integer(1e-3 / (n * 25e-9)))
  per_call <- array(NA_real_, c(rounds + 1L, 2L, length(entries)),
                    list(NULL, names(builds), entries))
  gc()
  for (round in seq_len(rounds + 1L)) for (entry in sample(entries))
    for (build in sample(names(builds))) {
      start <- Sys.time()
      for (k in seq_len(batch)) call(build, entry)
      per_call[round, build, entry] <-
        as.numeric(Sys.time() - start, units = "secs") / batch
    }
  per_call <- per_call[-1L, , , drop = FALSE]  # the first round grows the heap
  for (entry in entries) {
    kept <- per_call[, "kept", entry]
    new <- per_call[, "new", entry]
    paired <- new / kept
    fastest <- function(x) quantile(x, 0.1, names = FALSE)
    rows[[length(rows) + 1L]] <- data.frame(
      entry = entry, n = format(n, big.mark = ","),
      `kept (us)` = sprintf("%.2f", median(kept) * 1e6),
      `new (us)` = sprintf("%.2f", median(new) * 1e6),
      `paired median` = sprintf("%.3f", median(paired)),
      `paired quartiles` = sprintf("%.3f-%.3f", quantile(paired, 0.25),
                                   quantile(paired, 0.75)),
      `fastest tenths` = sprintf("%.3f", fastest(new) / fastest(kept)),
      check.names = FALSE)
  }
}
cat(sprintf("%d rounds a size\n", rounds))
print(do.call(rbind, rows), row.names = FALSE, right = TRUE)
