# What a timeout costs under plan(multisession, workers = 3): 600 small
# series and a population fit, each with 'timeout' Inf and 30, the fits
# compared with each other; then the same plan after an interrupted run
# (the tick callback raises an error mid-run), with the free workers
# future counts before the next run and that run's time.
#   Rscript bench/future-timeout.R LIB [SERIES]
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[1])
series <- if (length(args) >= 2) as.integer(args[2]) else 600L
root <- Sys.getenv("TRUDAVEX_ROOT", ".")
here <- file.path(root, "bench")
source(file.path(here, "many-setup.R"))
source(file.path(here, "population-data.R"))

set.seed(7)
d <- do.call(rbind, lapply(seq_len(series), function(i)
  simulate_series(sprintf("s%03d", i), 40L, 20, 2)))
set.seed(20240)
p <- simulate_population(120L, 100L)

future::plan(future::multisession, workers = 3)
on.exit(future::plan(future::sequential))
timed <- function(expr) {
  t <- system.time(value <- suppressWarnings(expr))[["elapsed"]]
  list(value = value, time = t)
}
many <- function(timeout)
  timed(trudavex_fit_many(d, "series", observed, time, multiplier, retention,
                          cl = "future", timeout = timeout))
population <- function(timeout)
  timed(trudavex_fit_many(p$data, unit, observed, time,
                          shared = population_shared,
                          random = population_random, cl = "future",
                          timeout = timeout))
# A first run starts the workers and loads the package there.
invisible(many(Inf))
runs <- list(many_inf = many(Inf), many_30 = many(30),
             population_inf = population(Inf), population_30 = population(30))
cat(sprintf("%d series: timeout Inf %.1f s, timeout 30 %.1f s (ratio %.2f), same fits: %s\n",
            series, runs$many_inf$time, runs$many_30$time,
            runs$many_30$time / runs$many_inf$time,
            identical(coef(runs$many_inf$value), coef(runs$many_30$value))))
cat(sprintf("population fit of 120 series: timeout Inf %.1f s, timeout 30 %.1f s (ratio %.2f), same estimates: %s; engine: %s\n",
            runs$population_inf$time, runs$population_30$time,
            runs$population_30$time / runs$population_inf$time,
            identical(runs$population_inf$value$parameters,
                      runs$population_30$value$parameters),
            runs$population_30$value$engine))
# An interrupted run: a helper process sends this one SIGINT a moment
# into the run.
me <- Sys.getpid()
for (timeout in c(Inf, 30)) {
  helper <- parallel::mcparallel({
    Sys.sleep(1)
    tools::pskill(me, tools::SIGINT)
  }, mc.set.seed = FALSE)
  caught <- tryCatch({
    suppressWarnings(trudavex_fit_many(d, "series", observed, time, multiplier,
                                       retention, cl = "future",
                                       timeout = timeout))
    FALSE
  }, interrupt = function(e) TRUE)
  parallel::mccollect(helper)
  free <- future::nbrOfFreeWorkers()
  again <- many(timeout)
  cat(sprintf("after an interrupted run (timeout %s, interrupted: %s): %s free workers of 3 before the next run, which took %.1f s and fitted every series: %s; %s free after it\n",
              format(timeout), caught, format(free), again$time,
              all(is.na(again$value$errors)),
              format(future::nbrOfFreeWorkers())))
}
