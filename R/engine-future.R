# The user's future plan ('cl = "future"'): multisession or cluster
# workers, remote hosts, or an HPC scheduler through a future backend
# (future.batchtools, future.mirai). The plan is the user's; it is used,
# never set.
#
# future launches each future on a free worker and gives its value or the
# error of a worker that failed (a FutureError). Items go in chunks, about
# four per worker, since a future costs a few milliseconds; futures are
# launched only while a worker is free (so that launching never waits),
# and each has a deadline of 'timeout' seconds per item. A chunk whose
# worker failed or passed its deadline is cancelled and its items run
# again one per future, so that only the item that fails again is lost.

future_run <- function(engine, fun, items, tick, labels) {
  timeout <- engine$timeout
  queue <- lapply(deal(seq_along(items), max(1L, future::nbrOfWorkers())),
                  function(k) list(k = k, single = FALSE))
  results <- vector("list", length(items))
  flight <- list()
  on.exit(for (f in flight) future_cancel(f$future))
  clock <- function() proc.time()[["elapsed"]]
  settle <- function(job, value) {
    results[job$k] <<- value
    tick(length(job$k))
  }
  again <- function(job, message) {
    if (job$single) settle(job, list(engine_lost(message)))
    else queue <<- c(lapply(job$k, function(i) list(k = i, single = TRUE)),
                     queue)
  }
  repeat {
    while (length(queue) && (!length(flight) || future_free() > 0L)) {
      job <- queue[[1L]]
      queue <- queue[-1L]
      job$future <- future::future(
        quote(future_chunk(.fun, .items)), substitute = FALSE,
        globals = list(future_chunk = future_chunk, .fun = fun,
                       .items = items[job$k]),
        packages = "TrudavexT", seed = future_seed)
      job$started <- clock()
      flight <- c(flight, list(job))
    }
    if (!length(flight)) break
    moved <- FALSE
    for (j in rev(seq_along(flight))) {
      job <- flight[[j]]
      if (future::resolved(job$future)) {
        flight <- flight[-j]
        moved <- TRUE
        value <- tryCatch(future::value(job$future), error = function(e) e)
        if (!inherits(value, "error")) {
          settle(job, lapply(value, task_result,
                             what = "a worker of the future plan"))
        } else if (inherits(value, "packageNotFoundError") ||
                   grepl("there is no package called", conditionMessage(value),
                         fixed = TRUE)) {
          fail(paste0("TrudavexT cannot be loaded on a worker of the future ",
                      "plan: install it there, or make its library known ",
                      "to the workers (%s)"), conditionMessage(value))
        } else {
          again(job, sprintf("the worker of the future plan running %s failed: %s",
                             labels[job$k[1L]], conditionMessage(value)))
        }
      } else if (is.finite(timeout) &&
                 clock() - job$started > timeout * length(job$k)) {
        flight <- flight[-j]
        moved <- TRUE
        future_cancel(job$future)
        again(job, late_message(labels[job$k[1L]], timeout,
                                "a worker of the future plan"))
      }
    }
    if (!moved) Sys.sleep(0.005)
  }
  results
}

future_chunk <- function(fun, items) lapply(items, function(item)
  engine_task(fun, item))

# A fixed L'Ecuyer-CMRG seed for every future: it tells future that the
# items may draw random numbers (each item sets its own stream), without
# drawing from the caller's generator.
future_seed <- c(10407L, 1L, 2L, 3L, 4L, 5L, 6L)

future_free <- function()
  tryCatch(as.integer(future::nbrOfFreeWorkers()), error = function(e) 1L)

future_cancel <- function(f) {
  cancel <- get0("cancel", envir = asNamespace("future"), inherits = FALSE)
  if (is.function(cancel))
    try(suppressWarnings(cancel(f, interrupt = TRUE)), silent = TRUE)
  invisible(NULL)
}
