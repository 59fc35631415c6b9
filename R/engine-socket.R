# Socket clusters of the parallel package (PSOCK, parallelly's, and the
# forked workers of R/engine-fork.R), run with deadlines.
#
# Why this file speaks to the workers itself: parallel's own functions
# (clusterApplyLB(), parLapply()) wait for a reply with no deadline, stop
# the whole run at the first worker that died, and leave a request or a
# reply cut in two on the connection when an interrupt comes while it is
# written or read; no other library runs a parallel cluster the user made
# (future's cluster backend and mirai work on workers of their own). What
# is kept of parallel's worker protocol is the least a deadline needs:
# a request is parallel's "EXEC" message, written whole, and a reply its
# "VALUE" message, read whole (socket_write(), socket_read()). Everything
# else here is scheduling.
#
# What keeps a cluster usable:
# - Interrupts are held off while a message is written or read, and while
#   what was sent or received is recorded, so no message is ever cut by
#   one and the bookkeeping always matches the connection. The wait for
#   a reply (socketSelect()) is where interrupts land.
# - Every wait has a deadline: a message is written or read within
#   socket_patience seconds (the connection's own timeout, set for the
#   run), and an item may take 'timeout' seconds on a worker.
#   A worker past the deadline is given up: its item is returned as lost,
#   naming it, and the items waiting behind it go to the others.
# - Requests carry an identity of the run and the item, and replies bring
#   it back, so a reply left over from an earlier run (the workers finish
#   what they were given, whatever happened to the run) is recognised and
#   dropped. Each connection's state is remembered across runs (its
#   replies still owed, whether its stream broke), so a later run waits
#   for a worker to drain its late replies before giving it work, and
#   never uses a worker whose connection is lost.
# - A worker's item is started when the one before it is answered, so the
#   deadline of an item runs from there. Small requests are sent ahead, as
#   many as the worker's round trip needs to keep it busy; large ones go
#   only to a worker that is free to read them, so that a write never
#   waits for a busy worker.

# Seconds a message may take to be written or read once begun: at most
# socket_patience, the timeout if less, and at least 5.
socket_patience <- 30
socket_patience_of <- function(timeout) min(socket_patience, max(timeout, 5))

# Requests sent ahead of the one a worker is running: at most this many,
# and this many bytes, which the connection's buffers take while the
# worker is busy (a worker reads its next request only once it has
# answered the one before, and a write beyond the buffers would wait for
# that).
socket_ahead_max <- 64L
socket_ahead_bytes <- 256 * 1024

node_socket <- function(node) inherits(node$con, "sockconn")

# The state of a connection, kept across runs (connections are told apart
# by their conn_id, which R never reuses in a session).
socket_state <- function(node) {
  s <- socket_known(node)
  if (!is.null(s)) return(s)
  id <- attr(node$con, "conn_id")
  s <- new.env(parent = emptyenv())
  s$id <- id
  s$late <- 0L
  s$broken <- NULL
  s$checked <- FALSE
  s$held <- list()
  # Connections that were closed are forgotten.
  open <- vapply(socket_states$all, function(x) isTRUE(x$open()), TRUE)
  con <- node$con
  s$open <- function() tryCatch(isOpen(con), error = function(e) FALSE)
  socket_states$all <- c(socket_states$all[open], list(s))
  s
}

# The state of a connection this session has run, or NULL.
socket_known <- function(node) {
  id <- attr(node$con, "conn_id")
  for (s in socket_states$all) if (identical(s$id, id)) return(s)
  NULL
}

socket_states <- new.env(parent = emptyenv())
socket_states$all <- list()

# parallel's request message, serialized as the worker's side reads it.
socket_request <- function(node, fun, args, tag)
  serialize(list(type = "EXEC",
                 data = list(fun = fun, args = args, return = TRUE, tag = tag),
                 tag = NULL),
            NULL, xdr = !inherits(node, "SOCK0node"))

# Writes a whole message, within the connection's timeout (the patience,
# set by socket_patient()); NULL, or why it failed.
socket_write <- function(con, bytes)
  tryCatch(withCallingHandlers({
    writeBin(bytes, con)
    flush(con)
    NULL
  }, warning = muffle), error = conditionMessage)

# Reads a whole reply within the connection's timeout: list(reply) or
# list(error).
socket_read <- function(con)
  tryCatch(withCallingHandlers(list(reply = unserialize(con)),
                               warning = muffle),
           error = function(e) list(error = conditionMessage(e)))

muffle <- function(w) invokeRestart("muffleWarning")

# Gives the connections a timeout of 'patience' seconds for every write and
# read, once for a whole run; returns the function that puts their own
# timeouts back (on a connection still open).
socket_patient <- function(cons, patience) {
  old <- lapply(cons, function(con)
    tryCatch(socketTimeout(con, patience), error = function(e) NULL))
  function() for (k in seq_along(cons)) if (!is.null(old[[k]]))
    try(socketTimeout(cons[[k]], old[[k]]), silent = TRUE)
}

# The scheduler. nodes: the cluster's nodes; states: their socket_state();
# n items; request(i, w): list(fun, args) of item i for node w; choose(w,
# queue): the position in queue of the item node w takes next (0: none),
# default the first; done(i, w, value): called with each reply's value.
# who[w] names node w. Gives, per item, the reply's value (engine_task()'s
# list, or what fun gave when called bare), or a lost item; with
# raw = TRUE a bare call's failure is list(failed = <message>). engine,
# if given, is told of each worker silent for long (stall_notice()).
socket_schedule <- function(nodes, states, n, request, labels, timeout, who,
                            tick = function(k) NULL, choose = NULL,
                            done = NULL, raw = FALSE, on_give_up = NULL,
                            retire = TRUE, engine = NULL) {
  run <- run_identity()
  W <- length(nodes)
  cons <- lapply(nodes, `[[`, "con")
  results <- vector("list", n)
  finished <- logical(n)
  # The items waiting are queue[front:length(queue)]: taking the first moves
  # front on, since a copy of the queue for every item sent would grow with
  # the square of the items.
  queue <- seq_len(n)
  front <- 1L
  waiting <- function() if (front > length(queue)) integer(0)
                        else queue[front:length(queue)]
  flight <- replicate(W, list(), simplify = FALSE)
  out <- vapply(states, function(s) !is.null(s$broken), TRUE)
  why <- vapply(states, function(s) if (is.null(s$broken)) "" else s$broken, "")
  clock <- function() proc.time()[["elapsed"]]
  since <- rep(clock(), W)
  compute <- rep(NA_real_, W)
  overhead <- rep(NA_real_, W)
  ahead <- rep(1L, W)
  # Bytes of the requests sent ahead of each worker's running one.
  pending <- numeric(W)
  late <- function(s) s$late > 0L
  notice <- engine$notice %||% Inf
  restore <- socket_patient(cons, socket_patience_of(timeout))
  # Whatever is still in flight when the run ends (an interrupt
  # included) is owed by the worker to a later run.
  on.exit({
    for (w in seq_len(W)) if (length(flight[[w]]))
      states[[w]]$late <- states[[w]]$late + length(flight[[w]])
    restore()
  })

  ticks <- 0L
  finish <- function(i, value) {
    results[i] <<- list(value)
    finished[i] <<- TRUE
    ticks <<- ticks + 1L
  }
  # Node w is out of this run: its item running is lost with 'message',
  # the ones behind it go back to the queue.
  give_up <- function(w, message, broken = NULL, late = TRUE) {
    f <- flight[[w]]
    if (length(f)) {
      finish(f[[1L]]$i, engine_lost(message))
      queue <<- c(vapply(f[-1L], `[[`, 1L, "i"), waiting())
      front <<- 1L
    }
    if (late) states[[w]]$late <- states[[w]]$late + length(f)
    flight[[w]] <<- list()
    pending[w] <<- 0
    out[w] <<- TRUE
    why[w] <<- if (is.null(broken)) message else broken
    if (!is.null(broken)) {
      states[[w]]$broken <- broken
      if (retire) socket_retire(nodes[[w]], states[[w]])
    }
    if (!is.null(on_give_up)) on_give_up(w)
  }
  repeat {
    now <- clock()
    # Requests.
    for (w in which(!out)) {
      if (states[[w]]$late > 0L) next
      while (front <= length(queue) && length(flight[[w]]) <= ahead[w]) {
        k <- if (is.null(choose)) 1L else choose(w, waiting())
        if (!k) break
        pos <- front + k - 1L
        i <- queue[pos]
        # A reply waiting to be read is read first: a worker writing a
        # large reply reads nothing until it is read.
        ahead_of <- length(flight[[w]]) > 0L
        if (ahead_of && isTRUE(socketSelect(cons[w], timeout = 0))) break
        r <- request(i, w)
        bytes <- socket_request(nodes[[w]], r$fun, r$args,
                                list(run = run, item = i))
        if (ahead_of && pending[w] + length(bytes) > socket_ahead_bytes) break
        failed <- suspendInterrupts({
          failed <- socket_write(cons[[w]], bytes)
          if (is.null(failed)) {
            sent <- clock()
            if (ahead_of) pending[w] <- pending[w] + length(bytes)
            else since[w] <- sent
            flight[[w]] <- c(flight[[w]], list(list(
              i = i, bytes = length(bytes), sent = sent)))
            # The ones before it move up one.
            if (k > 1L) queue[(front + 1L):pos] <- queue[front:(pos - 1L)]
            front <- front + 1L
          }
          failed
        })
        if (!is.null(failed)) {
          give_up(w, died_message(labels[i], who[w]),
                  broken = sprintf("%s could not be written to (%s)", who[w],
                                   failed))
          break
        }
      }
    }
    if (all(finished)) break
    busy <- which(!out & (lengths(flight) > 0L | vapply(states, late, TRUE)))
    if (!length(busy)) {
      # No worker is left to run what is queued.
      for (i in waiting()) finish(i, engine_lost(sprintf(
        "no worker was left to run %s (%s)", labels[i],
        paste(unique(why[why != ""]), collapse = "; "))))
      queue <- integer(0)
      front <- 1L
      break
    }
    # The wait, until a reply comes or the nearest deadline.
    wait <- 1
    if (is.finite(timeout))
      wait <- max(0, min(wait, min(since[busy] + timeout) - clock()))
    ready <- socketSelect(cons[busy], timeout = wait)
    for (w in busy[ready]) {
      lost <- suspendInterrupts({
        got <- socket_read(cons[[w]])
        lost <- NULL
        if (!is.null(got$error)) {
          lost <- got$error
        } else {
          reply <- got$reply
          tag <- reply$tag
          if (is.list(tag) && identical(tag$run, run) && length(flight[[w]]) &&
              identical(tag$item, flight[[w]][[1L]]$i)) {
            head <- flight[[w]][[1L]]
            flight[[w]] <- flight[[w]][-1L]
            # The next one is running now, no longer waiting.
            if (length(flight[[w]]))
              pending[w] <- pending[w] - flight[[w]][[1L]]$bytes
            at <- clock()
            spent <- if (is.numeric(reply$time)) reply$time[[3L]] else NA
            if (is.finite(spent)) {
              compute[w] <- if (is.na(compute[w])) spent
                            else 0.8 * compute[w] + 0.2 * spent
              # The round trip, from an item sent to a free worker.
              if (is.na(overhead[w]) && head$sent <= since[w])
                overhead[w] <- max(0, at - head$sent - spent)
              if (!is.na(overhead[w]))
                ahead[w] <- as.integer(min(socket_ahead_max, max(1, ceiling(
                  overhead[w] / max(compute[w], 1e-3)))))
            }
            since[w] <- at
            value <- if (isTRUE(reply$success)) reply$value
                     else if (raw) list(failed = paste(as.character(reply$value),
                                                       collapse = " "))
                     else task_result(reply$value, who[w])
            finish(head$i, value)
            if (!is.null(done)) done(head$i, w, value)
          } else if (states[[w]]$late > 0L) {
            # A reply of an earlier run.
            states[[w]]$late <- states[[w]]$late - 1L
            since[w] <- clock()
          }
        }
        lost
      })
      if (!is.null(lost)) {
        i <- if (length(flight[[w]])) flight[[w]][[1L]]$i
        message <- if (is.null(i))
          sprintf("%s stopped answering (%s)", who[w], lost)
          else died_message(labels[i], who[w])
        give_up(w, message, broken = sprintf("%s stopped answering (%s)",
                                             who[w], lost), late = FALSE)
      }
    }
    # Workers silent for long are named.
    if (is.finite(notice)) {
      now <- clock()
      for (w in busy) if (!out[w] && now - since[w] >= notice)
        stall_notice(engine, who[w],
                     labels[vapply(flight[[w]], `[[`, 1L, "i")],
                     now - since[w])
    }
    # Deadlines. A worker whose reply is waiting to be read answered while
    # this process was busy (reading another's reply, up to the
    # patience): its reply is read next, not given up.
    if (is.finite(timeout)) {
      now <- clock()
      for (w in busy) if (!out[w] && now - since[w] > timeout &&
                          !isTRUE(socketSelect(cons[w], timeout = 0))) {
        if (length(flight[[w]])) {
          give_up(w, late_message(labels[flight[[w]][[1L]]$i], timeout, who[w]))
        } else give_up(w, sprintf(
          "%s did not finish the work of an earlier run within %s s",
          who[w], seconds(timeout)))
      }
    }
    if (ticks) {
      k <- ticks
      ticks <- 0L
      tick(k)
    }
  }
  if (ticks) tick(ticks)
  results
}

# A worker whose connection is lost is closed, and its slot among R's
# connections is given a connection that takes any write (the null
# device), kept with the worker's state: parallel's stopCluster() writes
# a last message to every worker, which on a closed connection is an error
# ("invalid connection"), and so it is on the socket of a worker that died
# with a request unread ("ignoring SIGPIPE signal"). So the user's
# stopCluster() still works. (A connection is its slot number; R gives a
# new connection the lowest free slot.)
socket_retire <- function(node, state) {
  slot <- as.integer(node$con)
  try(close(node$con), silent = TRUE)
  lower <- list()
  sink <- NULL
  while (length(lower) < 128L) {
    con <- file(nullfile(), open = "wb")
    if (as.integer(con) == slot) {
      sink <- con
      break
    }
    lower <- c(lower, list(con))
    if (as.integer(con) > slot) break
  }
  for (con in lower) close(con)
  state$sink <- sink
  invisible(NULL)
}

# fun(...) on each node of a socket cluster, the reply matched to it:
# one value per node, or list(failed = message) for a node that failed or
# did not answer in time. fun must be a function of base R (the workers
# may not have the package).
socket_each <- function(nodes, states, fun, args, who, timeout = 60,
                        retire = TRUE) {
  socket_schedule(nodes, states, length(nodes), retire = retire,
                  request = function(i, w) list(fun = fun, args = args),
                  labels = sprintf("the question to %s", who),
                  timeout = timeout, who = who, raw = TRUE,
                  choose = function(w, queue) {
                    k <- match(w, queue)
                    if (is.na(k)) 0L else k
                  })
}

# Whether a worker loads the package, and its version: a function of base
# R only, since the package may be missing there.
loaded_answer <- function(package) {
  ok <- requireNamespace(package, quietly = TRUE)
  c(loaded = if (ok) "TRUE" else "FALSE",
    version = if (ok) as.character(getNamespaceVersion(package)) else "")
}
environment(loaded_answer) <- baseenv()

# The user's socket cluster: which nodes can be used, checked once per
# connection for the package.
cluster_nodes <- function(engine) {
  cl <- engine$cluster
  states <- lapply(cl, socket_state)
  who <- sprintf("worker %d of %s%s", seq_along(cl), engine$owner,
                 vapply(cl, function(node)
                   if (is.character(node$host) && length(node$host) == 1L &&
                       !node$host %in% c("localhost", "127.0.0.1"))
                     sprintf(" (host '%s')", node$host) else "", ""))
  usable <- vapply(states, function(s) is.null(s$broken), TRUE)
  if (!any(usable))
    fail(paste0("no worker of %s can be used any more (%s): ",
                "stop it with parallel::stopCluster() and make a new one"),
         engine$owner,
         paste(vapply(states, function(s) s$broken, ""), collapse = "; "))
  unchecked <- which(usable & !vapply(states, function(s) s$checked, TRUE))
  if (length(unchecked)) {
    answers <- socket_each(cl[unchecked], states[unchecked], loaded_answer,
                           list("TrudavexT"), who[unchecked],
                           timeout = min(engine$timeout, 60))
    failed <- vapply(answers, is.list, TRUE)
    loaded <- vapply(answers, function(a) identical(a[["loaded"]], "TRUE"), TRUE)
    missing <- !failed & !loaded
    if (any(missing)) check_loaded(!missing, rep("", length(missing)),
                                   who[unchecked])
    ok <- !failed & loaded
    if (any(ok))
      check_loaded(rep(TRUE, sum(ok)),
                   vapply(answers[ok], `[[`, "", "version"), who[unchecked][ok])
    for (k in which(ok)) states[[unchecked[k]]]$checked <- TRUE
  }
  list(nodes = cl, states = states, who = who)
}

cluster_run <- function(engine, fun, items, tick, labels, done = NULL) {
  if (!engine$socket) return(other_cluster_run(engine, fun, items, tick))
  cl <- cluster_nodes(engine)
  socket_schedule(cl$nodes, cl$states, length(items),
                  request = function(i, w)
                    list(fun = engine_task, args = list(fun, items[[i]])),
                  labels = labels, timeout = engine$timeout, who = cl$who,
                  tick = tick, done = done, engine = engine)
}

# A pool on a socket cluster: a worker is sent an element with the first
# round item that needs it there and keeps it under the pool's key; later
# rounds give each worker the elements it holds first.
cluster_pool <- function(pool, data) {
  if (!pool$engine$socket) {
    pool$data <- data
    return(invisible(pool))
  }
  pool$data <- data
  pool$cluster <- cluster_nodes(pool$engine)
  invisible(pool)
}

cluster_round <- function(pool, fun, payloads, tick, at) {
  engine <- pool$engine
  if (!engine$socket)
    return(other_cluster_run(engine, pool_item_function(fun),
                             lapply(at, function(i)
                               list(data = pool$data[[i]],
                                    payload = payloads[[i]])), tick))
  cl <- pool$cluster
  key <- pool$key
  held <- lapply(cl$states, function(s) {
    h <- s$held[[key]]
    if (is.null(h)) logical(pool$n) else h
  })
  socket_schedule(
    cl$nodes, cl$states, length(at),
    request = function(j, w) {
      i <- at[j]
      list(fun = pool_task,
           args = list(key, i, fun, payloads[[i]],
                       if (!held[[w]][i]) pool$data[i]))
    },
    choose = function(w, queue) {
      k <- which(held[[w]][at[queue]])
      if (length(k)) k[1L] else 1L
    },
    done = function(j, w, value) {
      held[[w]][at[j]] <<- TRUE
      cl$states[[w]]$held[[key]] <- held[[w]]
    },
    labels = pool$labels[at], timeout = engine$timeout, who = cl$who,
    tick = tick, engine = engine)
}

cluster_close <- function(pool) {
  if (is.null(pool$cluster)) return(invisible(NULL))
  cl <- pool$cluster
  holding <- which(vapply(cl$states, function(s)
    is.null(s$broken) && s$late == 0L && !is.null(s$held[[pool$key]]), TRUE))
  for (w in seq_along(cl$states)) cl$states[[w]]$held[[pool$key]] <- NULL
  if (length(holding))
    try(socket_each(cl$nodes[holding], cl$states[holding], pool_forget,
                    list(pool$key), cl$who[holding],
                    timeout = min(pool$engine$timeout, 10)), silent = TRUE)
  invisible(NULL)
}

# What a worker keeps for pools, by key.
pool_store <- new.env(parent = emptyenv())

# A round item on a worker: the element comes with the request the first
# time (as a list of one), and is kept.
pool_task <- function(key, i, fun, payload, element = NULL) {
  if (!is.null(element)) {
    held <- if (exists(key, envir = pool_store, inherits = FALSE))
      get(key, envir = pool_store) else list()
    held[[as.character(i)]] <- element[[1L]]
    assign(key, held, envir = pool_store)
  }
  data <- get(key, envir = pool_store)[[as.character(i)]]
  engine_task(function(d) fun(d, payload), data)
}

pool_forget <- function(key) {
  if (exists(key, envir = pool_store, inherits = FALSE))
    rm(list = key, envir = pool_store)
  TRUE
}

# Clusters whose nodes are not sockets (MPI and the like) run through
# parallel's clusterApplyLB(), a chunk per request, with the results
# checked against their items; they cannot honour a timeout.
other_cluster_run <- function(engine, fun, items, tick) {
  if (is.finite(engine$timeout))
    fail(paste0("'timeout' needs a socket cluster (parallel::makeCluster()), ",
                "\"mirai\" or \"future\": the workers of 'cl' cannot be ",
                "given up"))
  cl <- engine$cluster
  loaded <- tryCatch(unlist(parallel::clusterCall(cl, requireNamespace,
                                                  "TrudavexT", quietly = TRUE)),
                     error = function(e) fail("the cluster 'cl' did not answer: %s",
                                              conditionMessage(e)))
  check_loaded(loaded, rep(as.character(getNamespaceVersion("TrudavexT")),
                           length(loaded)),
               sprintf("worker %d of the cluster 'cl'", seq_along(cl)))
  chunks <- deal(seq_along(items), length(cl))
  done <- tryCatch(
    parallel::clusterApplyLB(cl, lapply(chunks, function(k)
      list(fun = fun, items = items[k], at = k)), chunk_task),
    error = function(e)
      fail("the cluster 'cl' failed: %s", conditionMessage(e)))
  results <- vector("list", length(items))
  for (d in done) results[d$at] <- d$results
  if (any(vapply(results, is.null, TRUE)))
    fail(paste0("the cluster 'cl' answered with results that are not those ",
                "of this run: stop it with parallel::stopCluster() and make ",
                "a new one"))
  tick(length(items))
  results
}

chunk_task <- function(chunk)
  list(at = chunk$at, results = lapply(chunk$items, function(item)
    engine_task(chunk$fun, item)))

# Items dealt out in chunks, a few per worker, so that a fast worker takes
# more.
deal <- function(k, workers) {
  if (!length(k)) return(list())
  split(k, ceiling(seq_along(k) / max(1, ceiling(length(k) / (4 * workers)))))
}
