# Per-series work of a fit of many series together (joint and population
# fits) on the engine (R/engine.R): each step is one round in which every
# series does its part (its blocks, its log-likelihood at trial steps, its
# own fit with the shared constants held, its Laplace contribution) and
# the calling process puts the results together in the order of the
# series. Every result of a series depends on that series' inputs only,
# so the fit is the same whatever runs it, and in whatever chunks.
#
# The prepared series are the data of an engine pool for the life of the
# fit: forked workers inherit them, a cluster's workers keep those they
# were sent, and a round sends only the current values. On workers the
# series go in chunks, a few per worker, since a request's round trip
# (about 0.4 ms of the calling process for a series' payload and result)
# costs more than a series' work in most rounds; with a finite timeout
# each series is its own item, so that the timeout is a series' own.

# Chunks per worker: enough for the workers to share a round's work
# evenly when some chunks take longer.
chunks_per_worker <- 4L

# The handle of the rounds.
joint_rounds <- function(engine, series) {
  n <- length(series)
  names <- names(series) %||% as.character(seq_len(n))
  workers <- engine$workers %||% if (!is.null(engine$cluster))
    length(engine$cluster) else 16L
  count <- if (engine$kind == "turn") 1L
           else if (is.finite(engine$timeout %||% Inf)) n
           else min(n, chunks_per_worker * workers)
  chunks <- unname(split(seq_len(n), ceiling(seq_len(n) * count / n)))
  labels <- vapply(chunks, function(at)
    if (length(at) == 1L) sprintf("series '%s'", names[at])
    else sprintf("series '%s' to '%s'", names[at[1]], names[at[length(at)]]),
    "")
  pool <- engine_pool(engine, lapply(chunks, function(at) unname(series[at])),
                      labels)
  list(pool = pool, chunks = chunks, labels = labels, names = names)
}

joint_close <- function(handle) engine_close(handle$pool)

# One round: job (a function of the namespace, taking a series and its
# payload) for every series, with payloads[[i]] for series i; the values
# in the order of the series. A chunk whose worker was lost is run once
# more on the others; an error in a series ends the fit (what: "joint
# fit", "population fit") with the series named.
joint_round <- function(handle, job, payloads, names = handle$names,
                        what = "joint fit") {
  chunked <- lapply(handle$chunks, function(at)
    list(job = job, payloads = payloads[at]))
  results <- engine_round(handle$pool, job_chunk, chunked)
  lost <- which(vapply(results, function(r) isTRUE(r$lost), TRUE))
  if (length(lost))
    results[lost] <- engine_round(handle$pool, job_chunk, chunked, at = lost)
  for (k in seq_along(results)) {
    r <- results[[k]]
    if (!isTRUE(r$ok))
      fail("the %s failed in %s: %s", what, handle$labels[k], r$error)
  }
  values <- unlist(lapply(results, `[[`, "value"), recursive = FALSE)
  for (i in seq_along(values)) if (!isTRUE(values[[i]]$ok))
    fail("the %s failed in series '%s': %s", what, names[i],
         values[[i]]$error)
  lapply(values, `[[`, "value")
}

# A chunk's work: each series' job, its error kept as its own.
job_chunk <- function(chunk, payload) {
  lapply(seq_along(chunk), function(k)
    tryCatch(list(ok = TRUE, value = payload$job(chunk[[k]],
                                                 payload$payloads[[k]])),
             error = function(e) list(ok = FALSE,
                                      error = conditionMessage(e))))
}
