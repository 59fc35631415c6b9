# Per-series work of a joint fit on the engines of trudavex_fit_many():
# each step of the joint fit is one round in which every series does its
# part (its blocks, its log-likelihood at trial steps, its own fit with the
# shared constants held) and the calling process puts the results
# together in the order of the series. Every result of a series depends on
# that series' inputs only, so the joint fit is the same whatever runs it.
#
# The prepared series go to a cluster's workers once, at the start, and
# stay there for the rounds (each worker keeps a fixed share of them, in
# joint_store under a key of this fit); a round then sends only the
# current values. Forked workers inherit the series from the calling
# process; a future is sent its share's series with every round.

joint_store <- new.env(parent = emptyenv())

# The handle of the rounds: the engine, the series, and for a cluster the
# share of each worker and the key its share is stored under.
#
# Forked workers (cl a number) are forked once for all the rounds of a fit,
# as a fork cluster that is stopped with the fit: a fork per round would
# cost each round as much as its work, since every child copies the pages
# of the parent's heap that its garbage collections touch.
joint_rounds <- function(engine, series) {
  if (engine$kind == "fork") {
    # The workers inherit every series from this process: each takes its
    # share by position.
    key <- joint_key()
    assign(key, series, envir = joint_store)
    on.exit(joint_forget(key))
    workers <- min(engine$workers, length(series))
    cluster <- parallel::makeForkCluster(workers)
    return(list(engine = list(kind = "cluster", cluster = cluster,
                              label = engine$label, forked = TRUE),
                n = length(series), key = key,
                shares = contiguous_shares(length(series), workers),
                positions = TRUE))
  }
  handle <- list(engine = engine, series = series, n = length(series))
  if (engine$kind == "cluster") {
    load_on_cluster(engine$cluster)
    workers <- length(engine$cluster)
    handle$shares <- contiguous_shares(length(series), workers)
    handle$key <- joint_key()
    tryCatch(
      parallel::clusterApply(engine$cluster[seq_along(handle$shares)],
                             lapply(handle$shares, function(k)
                               list(key = handle$key, series = series[k])),
                             joint_keep),
      error = function(e)
        fail("the cluster 'cl' failed while taking the series: %s",
             conditionMessage(e)))
    handle$series <- NULL
  }
  handle
}

# 1..n in at most k runs of consecutive indices of nearly equal length.
contiguous_shares <- function(n, k) {
  k <- max(1, min(k, n))
  unname(split(seq_len(n), ceiling(seq_len(n) * k / n)))
}

# A key of this process and fit; the caller's generator is not used.
joint_key <- function() {
  count <- if (is.null(joint_store$.count)) 1L else joint_store$.count + 1L
  assign(".count", count, envir = joint_store)
  sprintf("fit%d.%d", Sys.getpid(), count)
}

joint_keep <- function(share) {
  assign(share$key, share$series, envir = joint_store)
  invisible(NULL)
}

joint_forget <- function(key) {
  if (exists(key, envir = joint_store, inherits = FALSE))
    rm(list = key, envir = joint_store)
  invisible(NULL)
}

joint_close <- function(handle) {
  if (isTRUE(handle$engine$forked)) {
    parallel::stopCluster(handle$engine$cluster)
    return(invisible(NULL))
  }
  if (!is.null(handle$key))
    try(parallel::clusterCall(handle$engine$cluster[seq_along(handle$shares)],
                              joint_forget, handle$key), silent = TRUE)
  invisible(NULL)
}

# One round: job (a function of the namespace, taking a series and its
# payload) for every series, with payloads[[i]] for series i. An error in
# a series ends the fit with the series named.
joint_round <- function(handle, job, payloads, names) {
  engine <- handle$engine
  n <- handle$n
  results <- switch(
    engine$kind,
    turn = lapply(seq_len(n), function(i)
      joint_task(job, handle$series[[i]], payloads[[i]])),
    fork = parallel::mclapply(seq_len(n), function(i)
      joint_task(job, handle$series[[i]], payloads[[i]]),
      mc.cores = engine$workers, mc.preschedule = TRUE, mc.set.seed = FALSE),
    cluster = {
      done <- tryCatch(
        parallel::clusterApply(
          engine$cluster[seq_along(handle$shares)],
          lapply(handle$shares, function(k)
            list(key = handle$key, job = job, payloads = payloads[k],
                 at = if (isTRUE(handle$positions)) k)),
          joint_share),
        error = function(e)
          fail("the cluster 'cl' failed during the joint fit: %s",
               conditionMessage(e)))
      unlist(done, recursive = FALSE)
    },
    future = {
      workers <- min(n, max(1, future::nbrOfWorkers()))
      shares <- contiguous_shares(n, workers)
      futures <- lapply(shares, function(k)
        future::future(quote(joint_future_share(share, job)),
                       substitute = FALSE, packages = "TrudavexT",
                       globals = list(joint_future_share = joint_future_share,
                                      job = job,
                                      share = list(series = handle$series[k],
                                                   payloads = payloads[k]))))
      done <- lapply(futures, function(f)
        tryCatch(future::value(f), error = function(e)
          fail("a future of the joint fit failed: %s", conditionMessage(e))))
      unlist(done, recursive = FALSE)
    })
  for (i in seq_len(n)) {
    r <- results[[i]]
    if (!is.list(r) || !is.null(r$error))
      fail("the joint fit failed in series '%s': %s", names[i],
           if (is.list(r) && is.character(r$error)) r$error
           else "its worker ended without a result")
  }
  results
}

# A cluster worker's share of a round, from the series it keeps.
joint_share <- function(task) {
  series <- get(task$key, envir = joint_store, inherits = FALSE)
  if (!is.null(task$at)) series <- series[task$at]
  lapply(seq_along(series), function(j)
    joint_task(task$job, series[[j]], task$payloads[[j]]))
}

# A future's share of a round, with the series it was sent.
joint_future_share <- function(share, job)
  lapply(seq_along(share$series), function(j)
    joint_task(job, share$series[[j]], share$payloads[[j]]))

joint_task <- function(job, series, payload)
  tryCatch(job(series, payload),
           error = function(e) list(error = conditionMessage(e)))
