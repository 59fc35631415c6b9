# Running the fits of trudavex_fit_many() on an engine: in turn, forked
# workers, a cluster or the user's future plan, each series from its own
# random-number stream.

# How to run the fits, from cl (the convention of pbapply and boot): NULL
# in turn, a number of forked workers, a cluster, or "future".
fit_engine <- function(cl) {
  if (is.null(cl)) return(list(kind = "turn", label = "in turn"))
  if (inherits(cl, "cluster")) {
    if (!length(cl)) fail("'cl' is a cluster with no workers")
    return(list(kind = "cluster", cluster = cl,
                label = sprintf("on a cluster of %d workers", length(cl))))
  }
  if (identical(cl, "future")) {
    if (!requireNamespace("future.apply", quietly = TRUE))
      fail(paste0("'cl' = \"future\" needs the package future.apply: ",
                  "install.packages(\"future.apply\")"))
    return(list(kind = "future", label = "under the future plan"))
  }
  if (is.numeric(cl) && length(cl) == 1L && !is.na(cl) && cl >= 1 &&
      cl == round(cl) && is.finite(cl)) {
    if (cl == 1) return(list(kind = "turn", label = "in turn"))
    if (.Platform$OS.type == "windows") {
      message("forked workers are not available on Windows: the series ",
              "are fitted in turn (give 'cl' a cluster from ",
              "parallel::makeCluster() to fit them in parallel)")
      return(list(kind = "turn", label = "in turn"))
    }
    return(list(kind = "fork", workers = as.integer(cl),
                label = sprintf("by %d forked workers", as.integer(cl))))
  }
  fail(paste0("'cl' must be NULL, a number of forked workers, a cluster ",
              "from parallel::makeCluster() or \"future\""))
}

# One L'Ecuyer-CMRG stream per series, each the next of the one before:
# the streams of parallel's mclapply and clusterSetRNGStream, whatever
# generator the caller uses. The normal and sample kinds are fixed too, so
# the caller's choice of them does not change the fits.
stream_seeds <- function(first, n) {
  set.seed(first, kind = "L'Ecuyer-CMRG", normal.kind = "Inversion",
           sample.kind = "Rejection")
  seeds <- vector("list", n)
  seed <- get(".Random.seed", envir = globalenv())
  for (i in seq_len(n)) {
    seeds[[i]] <- seed
    seed <- parallel::nextRNGStream(seed)
  }
  seeds
}

# Runs fit_series() over the tasks on the engine. A cluster's workers load
# the package first; fit_series() is a function of the namespace, so only
# a reference to it is sent, never the caller's environment.
#
# A fork per series costs about as much as a fit (the child's garbage
# collections copy the parent's heap page by page), so mclapply gives each
# worker its share at once. A cluster gets its series in a few chunks per
# worker, dealt out as workers finish: a message per series would wait on
# the socket's delayed acknowledgement about as long as a fit takes, and a
# few chunks per worker still let the fast ones take more.
run_series <- function(tasks, engine) {
  results <- switch(
    engine$kind,
    turn = lapply(tasks, fit_series),
    fork = parallel::mclapply(tasks, fit_series, mc.cores = engine$workers,
                              mc.preschedule = TRUE, mc.set.seed = FALSE),
    cluster = {
      load_on_cluster(engine$cluster)
      chunks <- split(seq_along(tasks),
                      rep_len(seq_len(3L * length(engine$cluster)),
                              length(tasks)))
      done <- tryCatch(
        parallel::clusterApplyLB(engine$cluster,
                                 lapply(chunks, function(k) tasks[k]),
                                 fit_chunk),
        error = function(e)
          fail("the cluster 'cl' failed while fitting the series: %s",
               conditionMessage(e)))
      unlist(done, recursive = FALSE)[order(unlist(chunks))]
    },
    future = future.apply::future_lapply(tasks, fit_series,
                                         future.seed = TRUE,
                                         future.packages = "TrudavexT"))
  # A forked worker that died leaves NULL or a try-error in its place.
  lapply(seq_along(tasks), function(i) {
    r <- results[[i]]
    if (is.list(r) && !is.null(r$name)) return(r)
    list(name = tasks[[i]]$name, fit = NULL, warnings = character(0),
         error = sprintf("the worker fitting series '%s' ended without a result%s",
                         tasks[[i]]$name,
                         if (inherits(r, "try-error"))
                           paste0(": ", conditionMessage(attr(r, "condition")))
                         else ""))
  })
}

# requireNamespace and getNamespaceVersion are sent as functions of base,
# so the workers need nothing but an installed package.
load_on_cluster <- function(cl) {
  loaded <- tryCatch(
    unlist(parallel::clusterCall(cl, requireNamespace, "TrudavexT",
                                 quietly = TRUE)),
    error = function(e) fail("the cluster 'cl' did not answer: %s",
                             conditionMessage(e)))
  if (!all(loaded))
    fail(paste0("worker%s %s of the cluster 'cl' cannot load TrudavexT: ",
                "install it there, or make its library known to them ",
                "(R_LIBS when the cluster starts, or .libPaths() on each)"),
         if (sum(!loaded) > 1) "s" else "",
         paste(which(!loaded), collapse = ", "))
  versions <- unlist(lapply(parallel::clusterCall(cl, getNamespaceVersion,
                                                  "TrudavexT"),
                            as.character))
  here <- as.character(getNamespaceVersion("TrudavexT"))
  if (any(versions != here))
    warn(paste0("workers of the cluster 'cl' have TrudavexT %s, this ",
                "session %s: their fits may differ from fits here"),
         paste(unique(versions[versions != here]), collapse = ", "), here)
}

# One series, in whichever process runs it: its stream is set first (and
# left set: a worker's generator is its own). An error or a warning is kept
# with the series; the other series go on. The call trudavex_fit() records
# here holds the data inline, so it is dropped; the caller sets a readable
# one.
fit_series <- function(task) {
  assign(".Random.seed", task$seed, envir = globalenv())
  warnings <- character(0)
  fit <- tryCatch(
    withCallingHandlers(
      do.call(trudavex_fit, c(task$columns, task$arguments), quote = TRUE),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      }),
    error = function(e) e)
  if (inherits(fit, "error"))
    return(list(name = task$name, fit = NULL, warnings = warnings,
                error = conditionMessage(fit)))
  fit$call <- NULL
  list(name = task$name, fit = fit, error = NA_character_,
       warnings = unique(c(warnings, check_warnings(fit$checks))))
}

fit_chunk <- function(tasks) lapply(tasks, fit_series)

