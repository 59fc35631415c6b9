# In turn, in this process. A timeout is R's elapsed-time limit on each
# item (setTimeLimit()), which R checks as it evaluates: an item past it
# is stopped and returned as lost.
turn_run <- function(engine, fun, items, tick, labels) {
  timeout <- engine$timeout
  lapply(seq_along(items), function(i) {
    if (is.finite(timeout)) {
      start <- proc.time()[["elapsed"]]
      setTimeLimit(elapsed = timeout, transient = TRUE)
      on.exit(setTimeLimit(elapsed = Inf))
    }
    result <- engine_task(fun, items[[i]])
    if (is.finite(timeout)) {
      setTimeLimit(elapsed = Inf)
      if (proc.time()[["elapsed"]] - start >= timeout)
        result <- engine_lost(late_message(labels[i], timeout, "this session"))
    }
    tick(1L)
    result
  })
}
