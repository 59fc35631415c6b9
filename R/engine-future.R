# The user's future plan ('cl = "future"'): multisession or cluster
# workers, remote hosts, or an HPC scheduler through a future backend
# (future.batchtools, future.mirai). The plan is the user's; it is used,
# never set. (The socket workers of a plan(cluster) or plan(multisession)
# with a finite timeout do not come here: the package runs those workers
# itself, see plan_cluster().)
#
# future launches each future on a free worker and gives its value or the
# error of a worker that failed (a FutureError). Items go in chunks, about
# four per worker, since a future costs a few milliseconds, or with a
# timeout one per future; futures are launched only while a worker is
# free (so that launching never waits), and each has a deadline of
# 'timeout' seconds per item. A chunk whose worker failed is run again
# one item per future, so that only the item that fails again is lost; a
# future past its deadline is left as it is and its item returned as lost.
# It is not cancelled: future would then count its worker as free and
# launch the next future there, and writing to a host that no longer
# answers waits with no deadline; left running, the worker stays busy in
# future's eyes until it answers, and the next futures go to the others.
# For the same reason an interrupted run's futures are left to finish.
# Such futures are kept (future_left) and asked whether they finished by
# every later run, as it waits for its own, since future counts their
# workers busy until they are asked; their values are dropped.
#
# What the package cannot bound here is future's own reading of a reply
# once it has begun, and the launch of a future on a worker future thinks
# free: both wait as long as the backend lets them.

future_run <- function(engine, fun, items, tick, labels, pool = FALSE) {
  timeout <- engine$timeout
  name <- namespace_name(fun)
  # With a timeout, an item per future, so that a hung worker is given up
  # after the timeout of one item.
  chunks <- if (is.finite(timeout)) as.list(seq_along(items))
            else deal(seq_along(items), max(1L, future::nbrOfWorkers()))
  queue <- lapply(chunks, function(k) list(k = k, single = length(k) == 1L))
  results <- vector("list", length(items))
  flight <- list()
  hung <- 0L
  launches <- 0L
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
  # Whatever is in flight when the run ends (given up, or an interrupt)
  # is asked after by later runs.
  on.exit(future_leave(lapply(flight, `[[`, "future")))
  notice <- if (is.null(engine$notice)) Inf else engine$notice
  # Since when the queue has waited with no worker free and none of this
  # run's futures out (the workers run futures of earlier runs).
  idle <- NULL
  repeat {
    future_collect()
    if (length(queue) && !length(flight) && future_free() < 1L) {
      if (is.null(idle)) idle <- clock()
      if (hung || clock() - idle > timeout) {
        # Every worker left is one given up, or busy past the timeout
        # with what earlier runs left: nothing more can run.
        why <- if (hung) sprintf("%d given up", hung)
               else sprintf("all busy for %s s with futures of earlier runs",
                            seconds(timeout))
        for (job in queue) settle(job, lapply(job$k, function(i) engine_lost(
          sprintf("no worker of the future plan was left to run %s (%s)",
                  labels[i], why))))
        break
      }
    } else idle <- NULL
    while (length(queue) &&
           ((!length(flight) && !length(future_left$all)) ||
            future_free() > 0L)) {
      job <- queue[[1L]]
      queue <- queue[-1L]
      launched <- tryCatch(future::future(
        future_expression, substitute = FALSE,
        globals = list(.name = name, .items = items[job$k], .pool = pool),
        packages = "TrudavexT", seed = future_seed, envir = globalenv()),
        error = function(e) e)
      if (inherits(launched, "error")) {
        # The worker future chose could not take it (it died since the
        # last future there): the job is launched again, a few times.
        job$launches <- (if (is.null(job$launches)) 0L else job$launches) + 1L
        if (job$launches < 3L) queue <- c(list(job), queue)
        else again(job, sprintf("%s could not be launched under the future plan: %s",
                                labels[job$k[1L]], conditionMessage(launched)))
        next
      }
      job$future <- launched
      job$started <- clock()
      launches <- launches + 1L
      job$id <- launches
      flight <- c(flight, list(job))
    }
    if (!length(flight) && !length(queue)) break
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
          fail(paste0("a worker of the future plan cannot load TrudavexT: ",
                      "install it there, or make its library known to the ",
                      "workers (%s)"), conditionMessage(value))
        } else {
          again(job, sprintf("the worker of the future plan running %s failed: %s",
                             labels[job$k[1L]], conditionMessage(value)))
        }
      } else if (is.finite(timeout) &&
                 clock() - job$started > timeout * length(job$k)) {
        flight <- flight[-j]
        moved <- TRUE
        hung <- hung + 1L
        future_leave(list(job$future))
        again(job, late_message(labels[job$k[1L]], timeout,
                                "a worker of the future plan"))
      } else if (clock() - job$started > notice) {
        stall_notice(engine,
                     sprintf("the worker running future %d under the future plan",
                             job$id),
                     labels[job$k], clock() - job$started)
      }
    }
    if (!moved) Sys.sleep(0.005)
  }
  results
}

# The function goes by its name and is found in the namespace on the
# worker, and the future's environment is the global one, not this
# function's frame with every item in it. (future's cluster backend
# collects the garbage of a worker after each future by default, in three
# more calls to the worker that each serialize the future: 24 small series
# on 3 workers of plan(cluster) took 6.3 s, and 1.1 s under
# plan(cluster, workers = cl, gc = FALSE), the user's setting.)
future_expression <- quote(
  asNamespace("TrudavexT")$future_chunk(.name, .items, .pool))

future_chunk <- function(name, items, pool)
  lapply(items, function(item) mirai_task(name, item, pool))

# A fixed L'Ecuyer-CMRG seed for every future: it tells future that the
# items may draw random numbers (each item sets its own stream), without
# drawing from the caller's generator.
future_seed <- c(10407L, 1L, 2L, 3L, 4L, 5L, 6L)

future_free <- function()
  tryCatch(as.integer(future::nbrOfFreeWorkers()), error = function(e) 1L)

# Futures given up or left by an interrupt, still out on the plan's
# workers.
future_left <- new.env(parent = emptyenv())
future_left$all <- list()

future_leave <- function(futures)
  future_left$all <- c(future_left$all, futures)

# Asks each future left whether it finished, which frees its worker in
# future's eyes; forgets those that did, or that fail (their worker is
# lost, future's to start again). A reply already under way is read
# whole, within the connections' timeouts.
future_collect <- function() {
  if (!length(future_left$all)) return(invisible(0L))
  out <- vapply(future_left$all, function(f)
    !isTRUE(tryCatch(future::resolved(f), error = function(e) TRUE)), TRUE)
  future_left$all <- future_left$all[out]
  invisible(length(future_left$all))
}

# The nodes of a cluster backend's workers that run no future now, once
# the futures left by earlier runs are collected (each reply read within
# the patience socket_schedule() gives a run of this timeout). NULL when
# future does not say which nodes its futures run on (its cluster futures
# keep their node's number).
future_free_nodes <- function(backend, workers, timeout) {
  restore <- socket_patient(lapply(workers, `[[`, "con"),
                            socket_patience_of(timeout))
  on.exit(restore())
  future_collect()
  # listFutures() asks each future whether it finished, reading a reply
  # under way too; its column 'future' holds each future in a list.
  busy <- tryCatch(vapply(future::listFutures(backend)[["future"]],
                          function(f) as.integer(f[[1L]][["node"]]), 1L),
                   error = function(e) NULL)
  if (is.null(busy)) return(NULL)
  setdiff(seq_along(workers), busy)
}
