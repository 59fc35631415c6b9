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

mirai_run <- function(engine, fun, items, tick, labels, pool = FALSE) {
  name <- namespace_name(fun)
  profile <- engine$profile
  timeout <- engine$timeout
  n <- length(items)
  results <- vector("list", n)
  queue <- seq_len(n)
  flight <- list()
  at <- integer(0)
  hung <- 0L
  on.exit(if (length(flight)) try(mirai::stop_mirai(flight), silent = TRUE))
  capacity <- function()
    max(1L, mirai_connections(profile) - hung)
  room <- capacity()
  checked <- 0L
  repeat {
    while (length(queue) && length(flight) < room) {
      i <- queue[1L]
      queue <- queue[-1L]
      m <- mirai::mirai(
        .expr = mirai_expression,
        .args = list(.name = name, .item = items[[i]], .pool = pool),
        .timeout = if (is.finite(timeout)) ceiling(1000 * timeout),
        .compute = profile)
      flight <- c(flight, list(m))
      at <- c(at, i)
    }
    if (!length(flight)) break
    k <- mirai::race_mirai(flight, .compute = profile)
    if (!k) break
    value <- flight[[k]]$data
    i <- at[k]
    flight <- flight[-k]
    at <- at[-k]
    if (is.list(value) && isTRUE(value$missing))
      fail(paste0("the mirai daemon on host '%s' cannot load TrudavexT: ",
                  "install it there, or make its library known to the ",
                  "daemons (R_LIBS when they start)"), value$host)
    results[i] <- list(mirai_result(value, labels[i], timeout))
    if (mirai_timed_out(value)) hung <- hung + 1L
    # The daemons are counted again now and then: some may have joined or
    # left.
    checked <- checked + 1L
    if (checked %% 50L == 0L || isTRUE(results[[i]]$lost)) room <- capacity()
    tick(1L)
  }
  results
}

# On the daemon: the package first, then fun (found by its name) on the
# item, or on a pool element and its payload.
mirai_expression <- quote(
  if (requireNamespace("TrudavexT", quietly = TRUE))
    asNamespace("TrudavexT")$mirai_task(.name, .item, .pool) else
    list(ok = FALSE, missing = TRUE, host = Sys.info()[["nodename"]],
         error = "TrudavexT cannot be loaded here", lost = FALSE))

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
