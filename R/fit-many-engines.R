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
    if (!requireNamespace("future", quietly = TRUE))
      fail(paste0("'cl' = \"future\" needs the package future: ",
                  "install.packages(\"future\")"))
    return(list(kind = "future", label = "under the future plan"))
  }
  if (is_whole(cl) && cl >= 1) {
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

# Runs fit_series() over the tasks on the engine and gives one result per
# task, in the order of the tasks: list(name, fit, error, warnings, counts).
# Results come back per series as each finishes, so a worker that dies
# costs only the series it was fitting: that series is kept as failed,
# saying so, and the series it had not begun are fitted by the others.
# tick(n) is called as n more series are done.
#
# Only the turn engine keeps the whole fit; the others send back a fit
# without its data and prepared series (see fit_series()), which the
# caller already holds.
run_series <- function(tasks, engine, tick = function(n) NULL) {
  switch(engine$kind,
         turn = lapply(tasks, function(task) {
           result <- fit_series(task, slim = FALSE)
           tick(1L)
           result
         }),
         fork = run_forked(tasks, engine$workers, tick),
         cluster = run_on_cluster(tasks, engine$cluster, tick),
         future = run_future(tasks, tick))
}

# The result of a series whose worker died while fitting it.
died <- function(task, who)
  list(name = task$name, fit = NULL, warnings = character(0),
       error = sprintf("%s, fitting series '%s', died before it finished",
                       who, task$name))

# Where results come back per request and not per series (futures, and
# clusters whose nodes have no socket), the series are dealt out in chunks,
# a few per worker, so that a fast worker takes more.
deal <- function(k, workers) {
  if (!length(k)) return(list())
  split(k, ceiling(seq_along(k) / max(1, ceiling(length(k) / (4 * workers)))))
}

# Forked workers: a cluster of forked processes (parallel's
# makeForkCluster()), made for this call and spoken to as any socket
# cluster (run_on_cluster()), so that each series comes back as it
# finishes and the series are dealt out one by one. A fork per series
# would cost about as much as a fit (the child's garbage collections copy
# the parent's heap page by page); a fork per worker does not. The workers
# share this session's package, so it is not checked on them. On any
# exit, an interrupt included, every worker is killed and its connection
# closed, so that none is left behind.
run_forked <- function(tasks, workers, tick) {
  # Without Nagle's algorithm on either side (the children inherit the
  # option), each message goes out whole.
  old <- options(socketOptions = "no-delay")
  cl <- tryCatch(fork_cluster(workers), error = function(e)
    fail("the %d forked workers could not be started: %s", workers,
         conditionMessage(e)), finally = options(old))
  # A worker whose connection closes ends; one that is killed is reaped.
  pids <- integer(0)
  on.exit({
    if (length(pids)) tools::pskill(pids, tools::SIGKILL)
    for (node in cl) try(close(node$con), silent = TRUE)
    if (length(pids)) suppressWarnings(parallel::mccollect(pids, wait = TRUE))
  })
  pids <- tryCatch(unlist(ask_each(cl, Sys.getpid)), error = function(e)
    fail("the forked workers do not answer: %s", conditionMessage(e)))
  run_on_cluster(tasks, cl, tick, check = FALSE, who = "forked worker %d")
}

# The workers connect back to a port this session listens on. parallel's
# own choice of port is made from the random numbers when it is loaded, so
# sessions that set the same seed first (batch jobs, tests) choose the same
# port, and one started at the same moment as another cannot open it. Its
# children are forked before the port is opened, so a retry after such a
# failure would leave them behind: a free port is found first instead,
# from a few chosen from the process and the time (the caller's random
# numbers are not touched), each tried by opening and closing it.
fork_cluster <- function(workers) {
  first <- (Sys.getpid() * 131 + floor(as.numeric(Sys.time()) * 1000)) %% 20000
  ports <- 11000 + (first + 2003 * (0:7)) %% 20000
  free <- vapply(ports, function(port) {
    socket <- tryCatch(serverSocket(port), error = function(e) NULL)
    if (!is.null(socket)) close(socket)
    !is.null(socket)
  }, TRUE)
  if (!any(free))
    stop("no port of ", paste(ports, collapse = ", "), " could be opened")
  parallel::makeForkCluster(workers, port = ports[which(free)[1L]])
}

# A cluster of parallel's socket workers is spoken to directly, in the
# message format of parallel's worker loop: a request is a list of type
# "EXEC" with the function, its arguments and a tag the worker sends back
# with the value. The tag here carries an identity made for this run and
# the task's position, and the result names its series: a reply is taken
# only as the answer to the request it belongs to. A reply left over from
# an earlier run that was interrupted (the workers finish what they were
# given) carries another identity and is read and dropped, so such a
# cluster is drained as it goes and its answers never land on the wrong
# series. (parallel's own clusterApplyLB() takes the next reply as the
# answer, whatever it answers.)
#
# Each worker is given a series at a time, with one more waiting behind it
# so that it does not idle while its reply travels. A worker whose
# connection ends has died: the series it was fitting is kept as failed,
# the one waiting for it goes to the others. After an interrupt, a worker
# fits at most those two before it answers a new run.
#
# Clusters of other kinds (no socket connection per node) run through
# clusterApplyLB(), a chunk per request, with the results checked against
# their series; one that answers for another run is refused.
run_on_cluster <- function(tasks, cl, tick, depth = 2L, check = TRUE,
                           who = "worker %d of the cluster 'cl'",
                           fun = fit_series) {
  if (!all(vapply(cl, node_socket, TRUE)))
    return(run_on_other_cluster(tasks, cl, tick))
  refuse_cut(cl)
  if (check) load_on_cluster(cl)
  cons <- lapply(cl, `[[`, "con")
  run <- run_identity()
  results <- vector("list", length(tasks))
  queue <- seq_along(tasks)
  given <- replicate(length(cl), integer(0), simplify = FALSE)
  alive <- rep(TRUE, length(cl))
  lose <- function(w) {
    alive[w] <<- FALSE
    k <- given[[w]]
    given[[w]] <<- integer(0)
    if (length(k)) {
      results[[k[1L]]] <<- died(tasks[[k[1L]]], sprintf(who, w))
      tick(1L)
      queue <<- c(k[-1L], queue)
    }
  }
  repeat {
    for (w in which(alive)) while (length(queue) && length(given[[w]]) < depth) {
      k <- queue[1L]
      queue <- queue[-1L]
      given[[w]] <- c(given[[w]], k)
      sent <- tryCatch({
        send_request(cons[[w]], fun, list(tasks[[k]]),
                     list(run = run, task = k))
        TRUE
      }, error = function(e) FALSE)
      if (!sent) {
        lose(w)
        break
      }
    }
    if (!any(lengths(given))) break
    if (!any(alive)) break
    busy <- which(lengths(given) > 0L)
    ready <- socketSelect(cons[busy], timeout = 0.1)
    for (w in busy[ready]) {
      reply <- tryCatch(read_reply(cons[[w]]), error = function(e) NULL)
      if (is.null(reply)) {
        lose(w)
        next
      }
      tag <- reply$tag
      if (!is.list(tag) || !identical(tag$run, run)) next
      k <- tag$task
      # A worker answers its requests in the order they were sent.
      if (!identical(k, given[[w]][1L]))
        fail("%s answered for series '%s' before series '%s', given to it first",
             sprintf(who, w), tasks[[k]]$name, tasks[[given[[w]][1L]]]$name)
      given[[w]] <- given[[w]][-1L]
      results[[k]] <- worker_result(reply, tasks[[k]], sprintf(who, w))
      tick(1L)
    }
  }
  if (length(queue)) {
    for (k in queue)
      results[[k]] <- list(name = tasks[[k]]$name, fit = NULL,
                           warnings = character(0),
                           error = "every worker died before this series was fitted")
  }
  results
}

# A request in the format of parallel's worker loop, written at once: a
# message serialized straight onto the socket goes out in pieces of a few
# kilobytes, and the last piece waits for the acknowledgement of the one
# before (Nagle's algorithm), which the worker's side delays; one write
# leaves nothing waiting.
#
# A reply is read once the socket has its first part; the rest may wait in
# the worker's system for the acknowledgement of that part (Nagle's
# algorithm), which the receiving side delays by up to some 40 ms. A short
# message parallel's worker loop ignores (type "NOOP") is written first:
# it carries the acknowledgement at once, so the reply follows without
# the wait.
#
# R lets an interrupt through while a read waits for the socket, and one
# that comes in the middle of a reply leaves the rest of that reply on the
# connection, where no later message can be read. Such a connection is
# remembered, and refused by later runs with a message saying how to
# recover; replies that an interrupt left whole are drained.
send_request <- function(con, fun, args, tag) {
  message <- serialize(list(type = "EXEC",
                            data = list(fun = fun, args = args, return = TRUE,
                                        tag = tag)), NULL)
  writeBin(message, con)
}

read_reply <- function(con) {
  try(writeBin(nudge, con), silent = TRUE)
  withCallingHandlers(unserialize(con), interrupt = function(e)
    cut_connections$ids <- c(cut_connections$ids,
                             list(attr(con, "conn_id"))))
}

nudge <- serialize(list(type = "NOOP"), NULL)

# The connections an interrupt cut in the middle of a reply.
cut_connections <- new.env(parent = emptyenv())

refuse_cut <- function(cl) {
  cut <- vapply(cl, function(node) {
    id <- attr(node$con, "conn_id")
    any(vapply(cut_connections$ids, identical, TRUE, id))
  }, TRUE)
  if (any(cut))
    fail(paste0("the connection%s to worker%s %s of the cluster 'cl' %s cut ",
                "by an interrupt in the middle of a reply, and cannot be read ",
                "any more: stop the cluster (parallel::stopCluster()) and ",
                "make a new one"),
         if (sum(cut) > 1) "s" else "", if (sum(cut) > 1) "s" else "",
         paste(which(cut), collapse = ", "),
         if (sum(cut) > 1) "were" else "was")
}

node_socket <- function(node) inherits(node$con, "sockconn")

# An identity no other run makes: this process, the time, and a count of
# the runs of this session (the caller's random numbers are not touched).
run_identity <- function() {
  runs$count <- runs$count + 1
  sprintf("%d-%.6f-%.0f", Sys.getpid(), as.numeric(Sys.time()), runs$count)
}

runs <- new.env(parent = emptyenv())
runs$count <- 0

# The value of a reply, checked against the series it was asked for.
worker_result <- function(reply, task, who) {
  value <- reply$value
  if (!isTRUE(reply$success) || !is.list(value))
    return(list(name = task$name, fit = NULL, warnings = character(0),
                error = sprintf("%s failed: %s", who,
                                paste(as.character(value), collapse = " "))))
  if (!identical(value$name, task$name))
    fail("%s answered for series '%s' when asked for '%s'", who,
         as.character(value$name)[1], task$name)
  value
}

run_on_other_cluster <- function(tasks, cl, tick) {
  load_on_cluster(cl)
  chunks <- deal(seq_along(tasks), length(cl))
  done <- tryCatch(
    parallel::clusterApplyLB(cl, lapply(chunks, function(k) tasks[k]),
                             fit_chunk),
    error = function(e)
      fail("the cluster 'cl' failed while fitting the series: %s",
           conditionMessage(e)))
  results <- unlist(done, recursive = FALSE)[order(unlist(chunks))]
  names <- vapply(results, function(r)
    if (is.list(r) && is.character(r$name)) r$name[1] else NA_character_, "")
  if (length(results) != length(tasks) ||
      !identical(names, vapply(tasks, `[[`, "", "name")))
    fail(paste0("the cluster 'cl' answered with results that are not those ",
                "of this run (left over from an interrupted one?): stop it ",
                "with parallel::stopCluster() and make a new one"))
  tick(length(tasks))
  results
}

fit_chunk <- function(tasks) lapply(tasks, fit_series)

# Checks that every worker loads the package, in the same version.
# requireNamespace and getNamespaceVersion are sent as functions of base,
# so the workers need nothing but an installed package. A socket cluster
# is asked through its connections, with tags, like the fits.
load_on_cluster <- function(cl) {
  ask <- if (all(vapply(cl, node_socket, TRUE))) ask_each else
    function(cl, fun, ...) parallel::clusterCall(cl, fun, ...)
  loaded <- tryCatch(
    unlist(ask(cl, requireNamespace, "TrudavexT", quietly = TRUE)),
    error = function(e) fail("the cluster 'cl' did not answer: %s",
                             conditionMessage(e)))
  if (!all(loaded))
    fail(paste0("worker%s %s of the cluster 'cl' cannot load TrudavexT: ",
                "install it there, or make its library known to them ",
                "(R_LIBS when the cluster starts, or .libPaths() on each)"),
         if (sum(!loaded) > 1) "s" else "",
         paste(which(!loaded), collapse = ", "))
  versions <- unlist(lapply(ask(cl, getNamespaceVersion, "TrudavexT"),
                            as.character))
  here <- as.character(getNamespaceVersion("TrudavexT"))
  if (any(versions != here))
    warn(paste0("workers of the cluster 'cl' have TrudavexT %s, this ",
                "session %s: their fits may differ from fits here"),
         paste(unique(versions[versions != here]), collapse = ", "), here)
}

# fun(...) on every worker of a socket cluster, each reply matched to its
# request by its tag; replies of earlier runs are dropped.
ask_each <- function(cl, fun, ...) {
  refuse_cut(cl)
  cons <- lapply(cl, `[[`, "con")
  run <- run_identity()
  args <- list(...)
  for (w in seq_along(cl))
    tryCatch(send_request(cons[[w]], fun, args, list(run = run, task = w)),
             error = function(e)
               fail("worker %d of the cluster 'cl' cannot be reached: %s", w,
                    conditionMessage(e)))
  values <- vector("list", length(cl))
  waiting <- rep(TRUE, length(cl))
  while (any(waiting)) {
    ready <- socketSelect(cons[waiting], timeout = 0.1)
    for (w in which(waiting)[ready]) {
      reply <- tryCatch(read_reply(cons[[w]]), error = function(e)
        fail("worker %d of the cluster 'cl' does not answer (has it died?): %s",
             w, conditionMessage(e)))
      tag <- reply$tag
      if (!is.list(tag) || !identical(tag$run, run) ||
          !identical(tag$task, w)) next
      if (!isTRUE(reply$success))
        fail("worker %d of the cluster 'cl' failed: %s", w,
             paste(as.character(reply$value), collapse = " "))
      values[w] <- list(reply$value)
      waiting[w] <- FALSE
    }
  }
  values
}

# Under the user's future plan: a future per chunk, a few per worker. A
# future whose worker died gives an error for its whole chunk; its series
# are then fitted again one per future, so that only the series that
# kills its worker again is lost (and kept as failed).
run_future <- function(tasks, tick) {
  chunks <- deal(seq_along(tasks), future::nbrOfWorkers())
  results <- vector("list", length(tasks))
  # The seed given to future() is only there to tell it that random
  # numbers are drawn: each series sets its own stream.
  launch <- function(k)
    future::future(quote(fit_chunk(chunk)), substitute = FALSE,
                   seed = tasks[[k[1L]]]$seed, packages = "TrudavexT",
                   globals = list(fit_chunk = fit_chunk, chunk = tasks[k]))
  retry <- integer(0)
  collect <- function(items, single) {
    for (item in items) {
      value <- tryCatch(future::value(item$future), error = function(e) e)
      if (!inherits(value, "error")) {
        answered <- vapply(value, function(r) as.character(r$name)[1], "")
        if (!identical(answered, vapply(tasks[item$k], `[[`, "", "name")))
          fail("a future answered for other series than it was given")
        results[item$k] <<- value
        tick(length(item$k))
      } else if (!single && length(item$k) > 1L) {
        retry <<- c(retry, item$k)
      } else {
        results[[item$k]] <<- list(
          name = tasks[[item$k]]$name, fit = NULL, warnings = character(0),
          error = sprintf("the future fitting series '%s' failed: %s",
                          tasks[[item$k]]$name, conditionMessage(value)))
        tick(1L)
      }
    }
  }
  items <- lapply(chunks, function(k) list(k = k, future = launch(k)))
  collect(items, FALSE)
  if (length(retry)) {
    items <- lapply(retry, function(k) list(k = k, future = launch(k)))
    collect(items, TRUE)
  }
  results
}

# One series, in whichever process runs it: its stream is set first (and
# left set: a worker's generator is its own). An error or a warning is kept
# with the series; the other series go on. The call trudavex_fit() records
# here holds the data inline, so it is dropped; the caller sets a readable
# one. slim drops what the caller already holds or rebuilds (the data and
# the prepared series), keeping the table sizes to rebuild it with.
fit_series <- function(task, slim = TRUE) {
  assign(".Random.seed", task$seed, envir = globalenv())
  warnings <- character(0)
  fit <- tryCatch(
    withCallingHandlers(
      do.call(trudavex_fit, c(task$columns, task$arguments), quote = TRUE),
      warning = function(w) {
        # The fit's one-line summary of its failed checks: the series
        # keeps the checks' own statements below instead.
        if (!inherits(w, "trudavex_checks_warning"))
          warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      }),
    error = function(e) e)
  if (inherits(fit, "error"))
    return(list(name = task$name, fit = NULL, warnings = warnings,
                error = conditionMessage(fit)))
  fit$call <- NULL
  if (slim) {
    fit["counts"] <- list(c(fit$series$multiplierCount,
                            fit$series$retentionCount))
    fit["data"] <- list(NULL)
    fit["series"] <- list(NULL)
  }
  list(name = task$name, fit = fit, error = NA_character_,
       warnings = unique(c(warnings, verdict_statements(fit$verdicts))))
}

# The data and prepared series of a fit sent back without them, rebuilt
# from the columns the caller sent: the same conversion the worker made.
restore_fit <- function(fit, columns) {
  if (is.null(fit) || is.null(fit$counts)) return(fit)
  data <- list(observed = columns$observed, times = columns$times,
               multiplier = if (is.null(columns$multiplier)) 1L
                            else columns$multiplier,
               retention = if (is.null(columns$retention)) 0L
                           else columns$retention)
  fit$data <- data
  fit$series <- likelihood_series(data$observed, data$times, data$multiplier,
                                  data$retention, fit$counts[1L],
                                  fit$counts[2L], fit$rateTerm)
  fit$counts <- NULL
  fit
}
