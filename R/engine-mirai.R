# The user's mirai daemons ('cl = "mirai"', the default compute profile)
# and the daemons of a cluster from mirai::make_cluster() (its own
# profile). mirai does the work that matters here: its dispatcher gives
# each task to a free daemon and matches each reply to its task, a daemon
# that dies fails only its task (errorValue 19), a task past its
# '.timeout' resolves as timed out (errorValue 5), and stop_mirai()
# cancels what is left when the run ends, an interrupt included.
#
# A task's timeout runs from when it is handed to mirai, so no more tasks
# are handed over than there are daemons to start them (less those given
# up as hung). The function is sent by its name in the namespace, and the
# task looks for the package first: a daemon without it answers so at
# once, and the run stops naming its host, before it takes any other work.
# A pool's data are sent with each round (mirai cannot give a task to the
# daemon that holds an element).
#
# mirai's dispatcher gives a daemon its next task only once it answered
# the last, so a daemon far away waits a round trip between tasks. With
# no timeout, when the round trips seen are longer than an item takes,
# a task carries several items, enough that a daemon works at least two
# thirds of the time (and at most an eighth of what is left per daemon,
# so that the last tasks end together); a task whose daemon was lost has
# its items run again one per task, so that only an item that fails again
# is lost. With a timeout every item is a task of its own, so that a hung
# daemon is given up after the timeout of one item.

mirai_run <- function(engine, fun, items, tick, labels, pool = FALSE) {
  name <- namespace_name(fun)
  profile <- engine$profile
  timeout <- engine$timeout
  n <- length(items)
  results <- vector("list", n)
  queue <- seq_len(n)
  alone <- logical(n)
  flight <- list()
  at <- list()
  handed <- numeric(0)
  hung <- 0L
  on.exit(if (length(flight)) try(mirai::stop_mirai(flight), silent = TRUE))
  capacity <- function()
    max(1L, mirai_connections(profile) - hung)
  room <- capacity()
  checked <- 0L
  clock <- function() proc.time()[["elapsed"]]
  # Round trips beyond the work (of the latest tasks) and the seconds
  # an item takes.
  trips <- numeric(0)
  item_seconds <- NA_real_
  size <- function() {
    if (is.finite(timeout) || !length(trips) || is.na(item_seconds))
      return(1L)
    trip <- max(trips)
    if (trip <= item_seconds) return(1L)
    as.integer(max(1, min(ceiling(2 * trip / item_seconds),
                          floor(length(queue) / (8 * room)))))
  }
  repeat {
    while (length(queue) && length(flight) < room) {
      k <- if (alone[queue[1L]]) 1L else {
        k <- min(size(), length(queue))
        # Items to be run alone stay alone.
        min(k, match(TRUE, c(alone[queue[seq_len(k)]], TRUE)) - 1L)
      }
      chunk <- queue[seq_len(max(1L, k))]
      queue <- queue[-seq_along(chunk)]
      m <- mirai::mirai(
        .expr = mirai_expression,
        .args = list(.name = name, .items = items[chunk], .pool = pool),
        .timeout = if (is.finite(timeout)) ceiling(1000 * timeout),
        .compute = profile)
      flight <- c(flight, list(m))
      at <- c(at, list(chunk))
      handed <- c(handed, clock())
    }
    if (!length(flight)) break
    j <- mirai_wait(engine, flight, at, labels, handed)
    if (!j) break
    value <- flight[[j]]$data
    chunk <- at[[j]]
    trip <- clock() - handed[j]
    flight <- flight[-j]
    at <- at[-j]
    handed <- handed[-j]
    if (is.list(value) && isTRUE(value$missing))
      fail(paste0("the mirai daemon on host '%s' cannot load TrudavexT: ",
                  "install it there, or make its library known to the ",
                  "daemons (R_LIBS when they start)"), value$host)
    if (is.list(value) && is.list(value$values) &&
        length(value$values) == length(chunk)) {
      for (k in seq_along(chunk))
        results[chunk[k]] <- list(task_result(value$values[[k]],
                                              "a mirai daemon"))
      if (is.numeric(value$seconds) && length(value$seconds) == 1L) {
        each <- value$seconds / length(chunk)
        item_seconds <- if (is.na(item_seconds)) each
                        else 0.8 * item_seconds + 0.2 * each
        trips <- utils::tail(c(trips, max(0, trip - value$seconds)),
                             4L * room)
      }
      tick(length(chunk))
    } else if (length(chunk) > 1L) {
      # The task of several items failed as a whole: each is run again
      # alone, first.
      alone[chunk] <- TRUE
      queue <- c(chunk, queue)
      room <- capacity()
      next
    } else {
      results[chunk] <- list(mirai_result(value, labels[chunk], timeout))
      if (mirai_timed_out(value)) hung <- hung + 1L
      tick(1L)
    }
    # The daemons are counted again now and then: some may have joined or
    # left.
    checked <- checked + 1L
    if (checked %% 50L == 0L || isTRUE(results[[chunk[1L]]]$lost))
      room <- capacity()
  }
  results
}

# The position in flight of a task that has resolved, waited for. With
# a stall notice (R/engine.R) the wait wakes at least once a second, on
# the condition variable that mirai signals as each task of the profile
# resolves, to name the daemons silent for long: each task in flight has
# a daemon of its own (no more are handed over than there are daemons).
mirai_wait <- function(engine, flight, at, labels, handed) {
  profile <- engine$profile
  notice <- engine$notice %||% Inf
  cv <- if (is.finite(notice) && requireNamespace("nanonext", quietly = TRUE))
    mirai::nextget("cv", .compute = profile %||% "default")
  if (is.null(cv)) return(mirai::race_mirai(flight, .compute = profile))
  repeat {
    ready <- which(!vapply(flight, mirai::unresolved, TRUE))
    if (length(ready)) return(ready[1L])
    now <- proc.time()[["elapsed"]]
    for (j in which(now - handed >= notice))
      stall_notice(engine, sprintf("the mirai daemon running %s",
                                   labels[at[[j]][1L]]),
                   labels[at[[j]]], now - handed[j])
    nanonext::until(cv, 1000)
  }
}

# On the daemon: the package first, then fun (found by its name) on each
# item, or on a pool element and its payload, and the seconds they took.
mirai_expression <- quote(
  if (requireNamespace("TrudavexT", quietly = TRUE))
    asNamespace("TrudavexT")$mirai_chunk(.name, .items, .pool) else
    list(ok = FALSE, missing = TRUE, host = Sys.info()[["nodename"]],
         error = "TrudavexT cannot be loaded here", lost = FALSE))

mirai_chunk <- function(name, items, pool) {
  start <- proc.time()[["elapsed"]]
  values <- future_chunk(name, items, pool)
  list(values = values, seconds = proc.time()[["elapsed"]] - start)
}

# (Also what a future runs for its items.)
mirai_task <- function(name, item, pool) {
  fun <- get(name, envir = asNamespace("TrudavexT"), inherits = FALSE)
  if (pool) engine_task(function(x) fun(x$data, x$payload), item)
  else engine_task(fun, item)
}

mirai_timed_out <- function(value)
  mirai::is_error_value(value) && identical(as.integer(unclass(value)), 5L)

mirai_result <- function(value, label, timeout) {
  if (mirai::is_mirai_error(value))
    return(list(ok = FALSE, error = paste(as.character(value), collapse = " "),
                lost = FALSE))
  if (mirai::is_error_value(value)) {
    code <- as.integer(unclass(value))
    if (identical(code, 5L))
      return(engine_lost(late_message(label, timeout, "a mirai daemon")))
    return(engine_lost(sprintf(
      "the mirai daemon running %s was lost before it answered (%s)", label,
      if (identical(code, 19L)) "its connection was reset"
      else sprintf("mirai error %d", code))))
  }
  if (mirai::is_mirai_interrupt(value))
    return(engine_lost(sprintf("the mirai daemon running %s was interrupted",
                               label)))
  task_result(value, "a mirai daemon")
}

mirai_connections <- function(profile) {
  s <- tryCatch(mirai::status(.compute = profile), error = function(e) NULL)
  if (is.null(s) || !is.numeric(s$connections)) return(1L)
  as.integer(s$connections)
}

# The name of a function of the package's namespace.
namespace_name <- function(fun) {
  ns <- asNamespace("TrudavexT")
  for (name in ls(ns, all.names = TRUE))
    if (identical(get(name, envir = ns), fun)) return(name)
  stop("the engine runs only functions of the package's namespace")
}

mirai_pool <- function(pool, data) {
  pool$data <- data
  invisible(pool)
}

mirai_round <- function(pool, fun, payloads, tick, at)
  mirai_run(pool$engine, fun, lapply(at, function(i)
    list(data = pool$data[[i]], payload = payloads[[i]])), tick,
    pool$labels[at], pool = TRUE)

mirai_close <- function(pool) invisible(NULL)
