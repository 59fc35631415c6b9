# Sourced by the benchmarks. The machine's speed drifts over seconds, so the
# calls are timed in turn, in a new random order each round, in batches of
# about 2 ms (of 25 ns per observation); each median is taken over the
# rounds. A slow spell then slows all of them alike instead of the one that
# bench::mark would have been timing. The first round grows R's heap and is
# dropped. Returns the median seconds per call of each.
time_interleaved <- function(calls, n, rounds) {
  batch <- max(1L, as.integer(2e-3 / (n * 25e-9)))
  per_call <- matrix(NA_real_, rounds + 1L, length(calls),
                     dimnames = list(NULL, names(calls)))
  for (round in seq_len(rounds + 1L)) for (what in sample(names(calls))) {
    f <- calls[[what]]
    start <- bench::hires_time()
    for (k in seq_len(batch)) f()
    per_call[round, what] <- (bench::hires_time() - start) / batch
  }
  apply(per_call[-1L, , drop = FALSE], 2, median)
}
