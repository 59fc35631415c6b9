# Where a fit starts: the default start worked out from the data, and the
# further starts of 'starts'.

# A start worked out from the data, on the unbounded scale: the long-run
# decay of the output sets the second rate, the total output the production
# scale (the second compartment's fraction integrates to 1 / secondRate),
# and a small grid of rates and offsets is searched for the best
# log-likelihood. Fractions start at 0.5, multipliers at 1, dispersion at 1.
default_start <- function(series, layout) {
  times <- series$times
  span <- max(times) - min(times)
  if (!(span > 0)) span <- 1
  observed_total <- sum(pmax(series$observed, 0)) *
    series$n / length(series$observed)
  # The grid's vectors are written on the unbounded scale at once, as
  # trudavex_params() would write them, one column each, in the order
  # offset fastest, then ratio, then secondRate.
  template <- c(0, 0, 0, log(-log(0.5)), 0, log(1),
                rep(log(-log(0.5)), layout$retentionCount),
                rep(log(1), layout$multiplierCount))
  k2 <- rep((3 / span) * 2^(-2:2), each = 6L)
  ratio <- rep(rep(c(2, 8, 32), each = 2L), 5L)
  offset <- rep(span * c(0.001, 0.02), 15L)
  grid <- matrix(template, length(template), 30L)
  grid[1L, ] <- log(offset)
  grid[2L, ] <- log(ratio * k2)
  grid[3L, ] <- log(k2)
  grid[5L, ] <- log(pmax(observed_total * k2 / 1.03, 1e-8))
  values <- series_loglik_columns(series, grid)
  stats::setNames(grid[, which.max(values)],
                  parameter_names(layout$multiplierCount,
                                  layout$retentionCount))
}

# minimise() from the start and, when asked, from starts - 1 jittered
# copies of it (normal, sd control$jitter on the unbounded scale). The best
# is kept; every run is recorded.
fit_starts <- function(fns, theta0, starts, control, hold) {
  runs <- vector("list", starts)
  for (k in seq_len(starts)) {
    from <- if (k == 1L) theta0
            else theta0 + stats::rnorm(length(theta0), sd = control$jitter)
    run <- if (is.finite(fns$value(from)))
      minimise(fns, from, control, hold, hessian = TRUE)
    else list(par = from, objective = Inf, convergence = 1L,
              message = "undefined at this start", iterations = 0L,
              evaluations = c("function" = 1L, nlminb = 0L, gradient = 0L))
    run$from <- from
    runs[[k]] <- run
  }
  objective <- vapply(runs, function(r) r$objective, numeric(1))
  best <- runs[[which.min(objective)]]
  table <- data.frame(start = seq_len(starts), objective = objective,
                      convergence = vapply(runs, function(r)
                        as.integer(r$convergence), integer(1)),
                      message = vapply(runs, function(r) r$message, ""))
  table$from <- lapply(runs, function(r) r$from)
  table$par <- lapply(runs, function(r) r$par)
  list(best = best, table = table)
}
