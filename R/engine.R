# The engine module: every parallel job of the package goes through these
# functions (fits of many series, profiles, the rounds of joint fits), so
# that each guarantee is kept in one place.
#
#   engine  <- fit_engine(cl, timeout, notice)   how to run, checked before work
#   results <- engine_run(engine, fun, items, tick, labels, retry = FALSE)
#   pool    <- engine_pool(engine, data, labels)   data held by the workers
#   results <- engine_round(pool, fun, payloads, tick)
#   engine_close(pool)
#
# results[[i]] is list(ok = TRUE, value = fun's value), or
# list(ok = FALSE, error = <message>, lost = <TRUE/FALSE>): lost when the
# worker died or did not answer within the timeout (the message names the
# worker and the item), not lost when fun raised an error (its message).
# With retry = TRUE, engine_run() runs its lost items once more on the
# workers left, and an item is lost only when that is lost too.
#
# A worker that has not answered for engine$notice seconds is named in a
# message, once per engine$notice seconds (stall_notice(), which every
# engine's wait calls): with no timeout, a run waits for a stalled worker
# for as long as it takes, and the user should see which it is.
#
# What runs the work, by 'cl':
#   NULL or 1     in turn, in this process (R/engine-turn.R)
#   N > 1         N forked workers of this call (R/engine-fork.R): they
#                 inherit the items, so none is sent to them
#   a cluster     of the parallel package: socket clusters (PSOCK,
#                 parallelly's) through R/engine-socket.R; clusters of
#                 mirai::make_cluster() through their own mirai daemons
#   "future"      the user's future plan (R/engine-future.R)
#   "mirai"       the user's mirai daemons (R/engine-mirai.R)
# The package starts no daemon and sets no plan; only the forked workers
# of 'cl = N' are its own, and they end with the call that made them.
#
# Random numbers: no engine touches the caller's generator or sets one;
# a fun that draws random numbers sets its stream from its item.

# notice: the seconds of silence after which a worker is named, Inf for
# never (control$stallNotice, checked by fit_control()).
fit_engine <- function(cl, timeout = Inf, notice = default_stall_notice) {
  timeout <- timeout_arg(timeout)
  engine <- engine_of(cl, timeout)
  engine$timeout <- timeout
  engine$notice <- notice %||% default_stall_notice
  # When each worker was last named, by its label: kept by the engine, so
  # that a worker silent across several rounds is named once a notice.
  engine$said <- new.env(parent = emptyenv())
  engine
}

default_stall_notice <- 60

# The engine of a method that works on a fit (profiles, intervals,
# tests): 'cl' as given, and the stall notice of the control the fit was
# made with (a fit of many series keeps it in each series' fit).
object_engine <- function(object, cl) {
  control <- object$control
  if (is.null(control) && is.list(object$fits))
    control <- Find(Negate(is.null), object$fits)$control
  fit_engine(cl, notice = control$stallNotice)
}

# Called by each engine as it waits, for each worker it waits on: who
# names the worker ("forked worker 3"), labels the items it holds, waited
# the seconds since it last answered. A message names the worker once it
# has been silent for engine$notice seconds, and again at most once per
# engine$notice seconds while it stays silent.
stall_notice <- function(engine, who, labels, waited) {
  notice <- engine$notice %||% Inf
  said <- engine$said
  if (is.null(said) || !isTRUE(waited >= notice)) return(invisible(FALSE))
  now <- proc.time()[["elapsed"]]
  last <- said[[who]]
  if (!is.null(last) && now - last < notice) return(invisible(FALSE))
  assign(who, now, envir = said)
  message(package_condition(stall_message(who, labels, waited,
                                          engine$timeout %||% Inf),
                            c("trudavex_stall", "trudavex_message",
                              "message")))
  invisible(TRUE)
}

stall_message <- function(who, labels, waited, timeout) {
  held <- if (!length(labels)) "the work of an earlier run"
          else if (length(labels) <= 4L) paste(labels, collapse = ", ")
          else sprintf("%s and %d more", paste(labels[1:3], collapse = ", "),
                       length(labels) - 3L)
  sprintf("%s has not answered for %s s; it holds %s (%s)\n", who,
          format(round(waited)), held,
          if (is.finite(timeout))
            sprintf("it is given up after %s s", seconds(timeout))
          else "with no timeout the run waits for it: see 'timeout'")
}

engine_of <- function(cl, timeout = Inf) {
  if (is.null(cl)) return(list(kind = "turn", label = "in turn"))
  if (inherits(cl, "cluster")) {
    if (!length(cl)) fail("'cl' is a cluster with no workers")
    if (inherits(cl, "miraiCluster")) {
      mirai_needed("'cl' is a cluster of mirai, and")
      return(list(kind = "mirai", profile = attr(cl, "id"),
                  label = sprintf("on a mirai cluster of %d workers",
                                  length(cl))))
    }
    return(list(kind = "cluster", cluster = cl, owner = "the cluster 'cl'",
                socket = all(vapply(cl, node_socket, TRUE)),
                label = sprintf("on a cluster of %d workers", length(cl))))
  }
  if (identical(cl, "future")) {
    if (!requireNamespace("future", quietly = TRUE))
      fail(paste0("'cl' = \"future\" needs the package future: ",
                  "install.packages(\"future\")"))
    workers <- plan_cluster(timeout)
    if (!is.null(workers))
      return(list(kind = "cluster", cluster = workers, socket = TRUE,
                  owner = "the future plan's cluster",
                  label = sprintf("on the %d workers of the future plan's cluster",
                                  length(workers))))
    return(list(kind = "future", label = "under the future plan"))
  }
  if (identical(cl, "mirai")) {
    mirai_needed("'cl' = \"mirai\" runs on mirai daemons, and")
    if (!mirai::daemons_set())
      fail(paste0("'cl' = \"mirai\" runs on the mirai daemons of this ",
                  "session, and none are set: set them first, e.g. ",
                  "mirai::daemons(4)"))
    return(list(kind = "mirai", profile = NULL,
                label = "on the mirai daemons"))
  }
  if (is_whole(cl) && cl >= 1) {
    if (cl == 1) return(list(kind = "turn", label = "in turn"))
    if (.Platform$OS.type == "windows") {
      message("forked workers are not available on Windows: the work runs ",
              "in turn (give 'cl' a cluster from parallel::makeCluster() ",
              "to run it in parallel)")
      return(list(kind = "turn", label = "in turn"))
    }
    return(list(kind = "fork", workers = as.integer(cl),
                label = sprintf("by %d forked workers", as.integer(cl))))
  }
  fail(paste0("'cl' must be NULL, a number of forked workers, a cluster ",
              "from parallel::makeCluster() or mirai::make_cluster(), ",
              "\"future\" or \"mirai\""))
}

# mirai 2.7.2 is the first whose race_mirai() gives an index and waits on
# the daemons of mirai::make_cluster() too.
mirai_needed <- function(what) {
  if (!requireNamespace("mirai", quietly = TRUE) ||
      utils::packageVersion("mirai") < "2.7.2")
    fail("%s it needs the package mirai, version 2.7.2 or later: %s", what,
         "install.packages(\"mirai\")")
}

# The socket workers of a plan(cluster) or plan(multisession), which the
# engine then runs itself, as it runs a cluster given as 'cl':
# - always, those of parallel::makeCluster() in plan(cluster, workers =
#   cl): once such a worker has died, future's cluster backend fails every
#   later future on it (it cannot start the worker again);
# - parallelly's (a plan(multisession), or plan(cluster) of
#   makeClusterPSOCK() or of host names) when 'timeout' is finite: future
#   reads a reply whole, under the connection's timeout of 30 days, so a
#   worker that stops half way through one holds the call there (435 s
#   of a 5 s timeout, once in nine tries); it starts a lost worker again
#   as it launches the next future, and waits for it to connect back with
#   no deadline the package can set (parallelly's two minutes, per
#   launch, for a host cut off by the network); and a deadline per item
#   takes a future per item, at some 20 ms each;
# - and those, with any timeout, while a worker given up by an earlier
#   run still owes its reply: future counts that worker as free, and would
#   launch the next future there and wait on it.
# With no timeout the plan's parallelly workers are left to future,
# restarts and all. The workers come from the plan's backend
# (future::plan("backend"), future 1.40 and later), or from the plan's
# 'workers' for an earlier future; those running futures now (of the
# user's, or left by an earlier run of the package) are left out, where
# future tells which they are, and with none free the plan is left to
# future. The plan is read, not changed.
plan_cluster <- function(timeout = Inf) {
  plan <- future::plan("next")
  if (!inherits(plan, "cluster")) return(NULL)
  # (An earlier future would take "backend" for the name of a plan.)
  backend <- if (utils::packageVersion("future") >= "1.40.0")
    tryCatch(future::plan("backend"), error = function(e) NULL)
  if (!inherits(backend, "FutureBackend")) backend <- NULL
  workers <- if (!is.null(backend))
    tryCatch(backend[["workers"]], error = function(e) NULL)
  else if (!inherits(plan, "multisession"))
    tryCatch(formals(plan)$workers, error = function(e) NULL)
  if (!inherits(workers, "cluster") || !length(workers) ||
      !all(vapply(workers, node_socket, TRUE)))
    return(NULL)
  owed <- any(vapply(workers, function(node) {
    s <- socket_known(node)
    !is.null(s) && s$late > 0L
  }, TRUE))
  if (any(vapply(workers, inherits, TRUE, "RichSOCKnode")) &&
      !is.finite(timeout) && !owed)
    return(NULL)
  if (is.null(backend)) return(workers)
  free <- future_free_nodes(backend, workers, timeout)
  if (is.null(free)) return(workers)
  if (!length(free)) return(NULL)
  workers[free]
}

# Seconds an item may take on a worker: a positive number, Inf for no
# limit.
timeout_arg <- function(timeout) {
  if (!is.numeric(timeout) || length(timeout) != 1L || is.na(timeout) ||
      timeout <= 0)
    fail("'timeout' must be a positive number of seconds (Inf for no limit)")
  as.double(timeout)
}

# done(i, result), if given, is called in this process with each item's
# result once it is known: as each reply is read on forked workers and
# socket clusters (so that the caller's own work on it fills the time the
# workers take), the others at the end. Every item gets one call, before
# engine_run() returns.
engine_run <- function(engine, fun, items, tick = NULL, labels = NULL,
                       done = NULL, retry = FALSE) {
  stopifnot(is.function(fun))
  labels <- item_labels(labels, length(items))
  tick <- tick_function(tick)
  if (!length(items)) return(list())
  seen <- logical(length(items))
  each <- if (!is.null(done)) function(i, w, result) {
    seen[i] <<- TRUE
    done(i, result)
  }
  run <- function(at, each, tick) switch(engine$kind,
         turn = turn_run(engine, fun, items[at], tick, labels[at]),
         fork = fork_run(engine, fun, items[at], tick, labels[at], each),
         cluster = cluster_run(engine, fun, items[at], tick, labels[at], each),
         future = future_run(engine, fun, items[at], tick, labels[at]),
         mirai = mirai_run(engine, fun, items[at], tick, labels[at]))
  # A lost item is held back from done() while it may yet be run again.
  hold <- function(at) if (!is.null(done)) function(k, w, result) {
    if (retry && isTRUE(result$lost)) return()
    each(at[k], w, result)
  }
  everything <- seq_along(items)
  results <- run(everything, hold(everything), tick)
  lost <- which(vapply(results, function(r) isTRUE(r$lost), TRUE))
  # (The items run again were counted by tick() the first time.) Workers
  # that cannot be started or used again leave the items lost, as they
  # were.
  if (retry && length(lost) && engine$kind != "turn") {
    again <- tryCatch(run(lost, hold(lost), function(k) NULL),
                      trudavex_error = function(e) NULL)
    if (!is.null(again)) results[lost] <- lapply(again, again_lost)
  }
  if (!is.null(done)) for (i in which(!seen)) done(i, results[[i]])
  results
}

# An item lost a second time: its message says so.
again_lost <- function(result) {
  if (isTRUE(result$lost))
    result$error <- sprintf("%s (its first worker was lost too)",
                            result$error)
  result
}

# The data stay with the workers for the pool's life: forked workers
# inherit them; a socket cluster's worker is sent an element with the
# first round that gives it that element, and keeps it; mirai daemons are
# sent them once, each; futures are sent the elements of each round.
engine_pool <- function(engine, data, labels = NULL) {
  labels <- item_labels(labels, length(data))
  pool <- new.env(parent = emptyenv())
  pool$engine <- engine
  pool$n <- length(data)
  pool$labels <- labels
  pool$key <- pool_key()
  pool$open <- TRUE
  switch(engine$kind,
         turn = ,
         future = pool$data <- data,
         fork = fork_pool(pool, data),
         cluster = cluster_pool(pool, data),
         mirai = mirai_pool(pool, data))
  pool
}

# fun(data[[i]], payloads[[i]]) for i in 'at' (every element by default);
# results in the order of 'at'.
engine_round <- function(pool, fun, payloads, tick = NULL,
                         at = seq_len(pool$n)) {
  stopifnot(is.function(fun), isTRUE(pool$open), length(payloads) == pool$n)
  tick <- tick_function(tick)
  if (!length(at)) return(list())
  engine <- pool$engine
  switch(engine$kind,
         turn = turn_run(engine, pool_item_function(fun),
                         lapply(at, function(i)
                           list(data = pool$data[[i]], payload = payloads[[i]])),
                         tick, pool$labels[at]),
         future = future_run(engine, fun, lapply(at, function(i)
                               list(data = pool$data[[i]],
                                    payload = payloads[[i]])),
                             tick, pool$labels[at], pool = TRUE),
         fork = fork_round(pool, fun, payloads, tick, at),
         cluster = cluster_round(pool, fun, payloads, tick, at),
         mirai = mirai_round(pool, fun, payloads, tick, at))
}

engine_close <- function(pool) {
  if (!isTRUE(pool$open)) return(invisible(NULL))
  pool$open <- FALSE
  switch(pool$engine$kind,
         fork = fork_close(pool),
         cluster = cluster_close(pool),
         mirai = mirai_close(pool),
         NULL)
  pool$data <- NULL
  invisible(NULL)
}

# An item of a pool as the engines of single items run it.
pool_item_function <- function(fun) {
  force(fun)
  function(item) fun(item$data, item$payload)
}

pool_key <- function() {
  engine_counter$pools <- engine_counter$pools + 1
  sprintf("pool%d.%.0f.%.0f", Sys.getpid(),
          as.numeric(Sys.time()) * 1000, engine_counter$pools)
}

engine_counter <- new.env(parent = emptyenv())
engine_counter$pools <- 0
engine_counter$runs <- 0

# An identity no other run makes: this process, the time and a count (the
# caller's random numbers are not touched).
run_identity <- function() {
  engine_counter$runs <- engine_counter$runs + 1
  sprintf("%d-%.6f-%.0f", Sys.getpid(), as.numeric(Sys.time()),
          engine_counter$runs)
}

item_labels <- function(labels, n) {
  if (is.null(labels)) return(sprintf("item %d", seq_len(n)))
  stopifnot(length(labels) == n)
  as.character(labels)
}

tick_function <- function(tick) {
  if (is.null(tick)) return(function(k) NULL)
  tick
}

# What a worker runs for an item: fun's value, or its error, never an
# error of its own.
engine_task <- function(fun, item)
  tryCatch(list(ok = TRUE, value = fun(item)),
           error = function(e) list(ok = FALSE, error = conditionMessage(e),
                                    lost = FALSE))

engine_lost <- function(message) list(ok = FALSE, error = message, lost = TRUE)

# A reply as the engines take it: engine_task()'s list, or a lost item
# when the value is not one.
task_result <- function(value, what) {
  if (is.list(value) && isTRUE(value$ok) && length(value) == 2L)
    return(value)
  if (is.list(value) && identical(value$ok, FALSE) && is.character(value$error))
    return(value)
  engine_lost(sprintf("%s gave no result: %s", what,
                      paste(format(value), collapse = " ")))
}

seconds <- function(t) format(signif(t, 3))

# The message of an item whose worker did not answer in time.
late_message <- function(label, timeout, who)
  sprintf("%s did not answer within %s s on %s, which was given up", label,
          seconds(timeout), who)

died_message <- function(label, who)
  sprintf("%s died before it finished %s", who, label)

# Checks that the workers load the package, in the same version as this
# session: 'loaded' and 'versions' are what each worker answered (NA where
# it did not answer), 'who' names them.
check_loaded <- function(loaded, versions, who) {
  missing <- which(!loaded)
  if (length(missing))
    fail(paste0("%s cannot load TrudavexT: install it there, or make ",
                "its library known to the workers (R_LIBS when they start, ",
                "or .libPaths() on each)"),
         paste(who[missing], collapse = ", "))
  here <- as.character(getNamespaceVersion("TrudavexT"))
  versions <- as.character(versions)
  if (any(versions != here))
    warn(paste0("workers have TrudavexT %s, this session %s: their results ",
                "may differ from results here"),
         paste(unique(versions[versions != here]), collapse = ", "), here)
  invisible(TRUE)
}
