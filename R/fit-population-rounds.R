# The rounds of a population fit's per-series work on the engine module
# (R/engine.R), the series taken in chunks: a round sends one request per
# chunk, not per series, since on workers the round trip of a request
# (about 0.4 ms of the calling process for a series' payload and result)
# costs more than a series' work in most rounds. Every series' result is
# its own, computed from its own data and payload whatever chunk it is
# in, so the fit is the same on every engine and with any chunks.

# Chunks per worker: enough for the workers to share a round's work
# evenly when some chunks take longer.
population_chunks_per_worker <- 4L

# The handle of the rounds: the prepared series, in chunks held by the
# workers for the fit's life. In turn, one chunk.
population_pool <- function(engine, series) {
  n <- length(series)
  workers <- engine$workers %||% if (!is.null(engine$cluster))
    length(engine$cluster) else 16L
  count <- if (engine$kind == "turn") 1L
           else min(n, population_chunks_per_worker * workers)
  chunks <- split(seq_len(n), ceiling(seq_len(n) * count / n))
  names <- names(series) %||% as.character(seq_len(n))
  labels <- vapply(chunks, function(at)
    if (length(at) == 1L) sprintf("series '%s'", names[at])
    else sprintf("series '%s' to '%s'", names[at[1]],
                 names[at[length(at)]]), "")
  pool <- engine_pool(engine, lapply(chunks, function(at)
    unname(series[at])), unname(labels))
  list(pool = pool, chunks = unname(chunks), labels = unname(labels),
       names = names)
}

population_close <- function(handle) engine_close(handle$pool)

# One round: job(series, payloads[[i]]) for every series i, the results
# in the order of the series. An error in a series ends the fit with the
# series named; a chunk whose worker was lost is run once more on the
# others (joint_round()).
population_call <- function(handle, job, payloads) {
  chunked <- lapply(handle$chunks, function(at)
    list(job = job, payloads = payloads[at]))
  values <- joint_round(handle$pool, job_population_chunk, chunked,
                        handle$labels)
  results <- unlist(values, recursive = FALSE)
  for (i in seq_along(results)) if (!isTRUE(results[[i]]$ok))
    fail("the population fit failed in series '%s': %s", handle$names[i],
         results[[i]]$error)
  lapply(results, `[[`, "value")
}

# A chunk's work: each series' job, its error kept as its own.
job_population_chunk <- function(chunk, payload) {
  lapply(seq_along(chunk), function(k)
    tryCatch(list(ok = TRUE, value = payload$job(chunk[[k]],
                                                 payload$payloads[[k]])),
             error = function(e) list(ok = FALSE,
                                      error = conditionMessage(e))))
}
