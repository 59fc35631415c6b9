# Per-series work of a joint fit on the engine (R/engine.R): each step of
# the joint fit is one round in which every series does its part (its
# blocks, its log-likelihood at trial steps, its own fit with the shared
# constants held) and the calling process puts the results together in the
# order of the series. Every result of a series depends on that series'
# inputs only, so the joint fit is the same whatever runs it.
#
# The prepared series are the data of an engine pool for the life of the
# fit: forked workers inherit them, a cluster's workers keep those they
# were sent, and a round sends only the current values.

# The handle of the rounds.
joint_rounds <- function(engine, series) {
  labels <- sprintf("series '%s'", names(series) %||%
                      as.character(seq_along(series)))
  engine_pool(engine, unname(series), labels)
}

joint_close <- function(handle) engine_close(handle)

# One round: job (a function of the namespace, taking a series and its
# payload) for every series, with payloads[[i]] for series i. A series
# whose worker was lost is run once more on the others; an error in a
# series ends the fit with the series named.
joint_round <- function(handle, job, payloads, names) {
  results <- engine_round(handle, job, payloads)
  lost <- which(vapply(results, function(r) isTRUE(r$lost), TRUE))
  if (length(lost))
    results[lost] <- engine_round(handle, job, payloads, at = lost)
  for (i in seq_along(results)) {
    r <- results[[i]]
    if (!isTRUE(r$ok))
      fail("the joint fit failed in series '%s': %s", names[i], r$error)
  }
  lapply(results, `[[`, "value")
}
