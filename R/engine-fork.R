# Forked workers ('cl = N'): made for one run or one pool, and ended with
# it on any exit, an interrupt included.
#
# The workers are forked once each (parallel's makeForkCluster()), after
# the items (or a pool's data) are put where they inherit them, and are
# run as a socket cluster (R/engine-socket.R): a request names only the
# item, and each item comes back as it finishes. A fork per item would
# cost about as much as a fit of 400 observations, since the child's
# garbage collections copy the parent's heap page by page (1,000 fits on
# 15 cores: 6.2 s with a fork each, 0.8 s with a fork per worker; a fit
# in turn takes 6 ms). mirai's daemons cannot be forked: its network
# library refuses to run in a child of a process that has used it.

# What forked workers inherit for a run.
fork_work <- new.env(parent = emptyenv())

fork_run <- function(engine, fun, items, tick, labels, done = NULL) {
  fork_work$fun <- fun
  fork_work$items <- items
  on.exit(rm(list = c("fun", "items"), envir = fork_work))
  workers <- fork_start(min(engine$workers, length(items)))
  on.exit(fork_stop(workers), add = TRUE)
  socket_schedule(workers$nodes, workers$states, length(items),
                  request = function(i, w) list(fun = fork_item, args = list(i)),
                  labels = labels, timeout = engine$timeout, who = workers$who,
                  tick = tick, on_give_up = function(w) fork_kill(workers, w),
                  done = done, retire = FALSE, engine = engine)
}

fork_item <- function(i) engine_task(fork_work$fun, fork_work$items[[i]])

fork_pool <- function(pool, data) {
  assign(pool$key, stats::setNames(data, seq_along(data)), envir = pool_store)
  on.exit(rm(list = pool$key, envir = pool_store))
  pool$workers <- fork_start(min(pool$engine$workers, length(data)))
  invisible(pool)
}

fork_round <- function(pool, fun, payloads, tick, at) {
  workers <- pool$workers
  socket_schedule(workers$nodes, workers$states, length(at),
                  request = function(j, w)
                    list(fun = pool_task,
                         args = list(pool$key, at[j], fun, payloads[[at[j]]])),
                  labels = pool$labels[at], timeout = pool$engine$timeout,
                  who = workers$who, tick = tick,
                  on_give_up = function(w) fork_kill(workers, w), retire = FALSE,
                  engine = pool$engine)
}

fork_close <- function(pool) fork_stop(pool$workers)

# Forks the workers and learns their process ids. Without Nagle's
# algorithm on either side (the children inherit the option), each
# message goes out whole at once.
fork_start <- function(workers) {
  old <- options(socketOptions = "no-delay")
  cl <- tryCatch(fork_cluster(workers), error = function(e)
    fail("the %d forked workers could not be started: %s", workers,
         conditionMessage(e)), finally = options(old))
  out <- list(nodes = cl, states = lapply(cl, socket_state),
              who = sprintf("forked worker %d", seq_along(cl)),
              pids = rep(NA_integer_, length(cl)))
  # Stopped at once if none answers. A worker lost as they start (killed
  # from outside, say) is closed and left out: the others do the work, as
  # they would had it been lost later.
  done <- FALSE
  on.exit(if (!done) fork_stop(out))
  pids <- socket_each(cl, out$states, Sys.getpid, list(), out$who,
                      timeout = 30, retire = FALSE)
  answered <- !vapply(pids, is.list, TRUE)
  if (!any(answered))
    fail("none of the %d forked workers answered as they started: %s",
         workers, pids[[1L]]$failed)
  for (node in cl[!answered]) try(close(node$con), silent = TRUE)
  out$pids[answered] <- vapply(pids[answered], as.integer, 1L)
  if (!all(answered)) {
    message(package_condition(sprintf(
      "%s lost as the forked workers started: the work goes to the other %d\n",
      paste(out$who[!answered], collapse = ", "), sum(answered)),
      c("trudavex_lost", "trudavex_message", "message")))
    out <- list(nodes = cl[answered], states = out$states[answered],
                who = out$who[answered], pids = out$pids[answered])
  }
  done <- TRUE
  out
}

# A worker given up is killed: it is this session's own.
fork_kill <- function(workers, w) {
  pid <- workers$pids[w]
  if (!is.na(pid)) tools::pskill(pid, tools::SIGKILL)
}

# Every worker killed and its connection closed; none is left behind.
fork_stop <- function(workers) {
  pids <- workers$pids[!is.na(workers$pids)]
  if (length(pids)) tools::pskill(pids, tools::SIGKILL)
  for (node in workers$nodes) try(close(node$con), silent = TRUE)
  if (length(pids)) suppressWarnings(parallel::mccollect(pids, wait = TRUE))
  invisible(NULL)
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
