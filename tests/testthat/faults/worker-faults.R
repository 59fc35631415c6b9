# Run by test-fit-many-faults.R in a process of its own, since it kills
# and stops workers and interrupts itself:
#   Rscript worker-faults.R OUT ENGINE SCENARIO
# ENGINE: "psock" (a socket cluster of 3), "fork" (3 forked workers),
# "mirai" (3 local daemons), "future" (plan(cluster) on a socket cluster
# of 3), "multisession" (plan(multisession, workers = 3)).
# SCENARIO "faults": three runs on the same workers: the worker fitting
# series s05 is killed; then the one fitting s08 stops (SIGSTOP, a hung
# host) and the run has a timeout of 2 s; then a run with no fault. Then the
# workers are stopped as a user stops them.
# SCENARIO "stop" (multisession): a run with no timeout; then the worker
# fitting s08 stops, with a timeout of 2 s; then runs with a timeout of
# 2 s and with none while it is still stopped. SCENARIO "half": the same,
# but the worker writes half a reply before it stops.
# SCENARIO "interrupt": this process is interrupted while s05 is being
# fitted, then fits twice more with the same workers.
# SCENARIO "together": the worker fitting s05 alone is killed as a joint
# fit, then a population fit, fits its series alone first.
# SCENARIO "stall": the worker fitting s08 stops and is resumed 3 s later
# from outside, in a run with no timeout and a stall notice of 1 s.
# Saves what the test checks to OUT.
args <- commandArgs(trailingOnly = TRUE)
out <- args[1]
engine <- args[2]
scenario <- args[3]
library(TrudavexT)

# Twelve series, each of its own length, so that a fit filed under the
# wrong series shows in its number of observations.
lengths <- 140L + 7L * (1:12)
d <- do.call(rbind, lapply(1:12, function(i)
  cbind(trudavex_example[seq_len(lengths[i]), ],
        id = sprintf("s%02d", i))))
flags <- c(kill = tempfile(), stop = tempfile(), half = tempfile(),
           interrupt = tempfile(), pause = tempfile())
# A fault strikes only once its file exists (the stop: in the second run).
armed <- c(kill = tempfile(), stop = tempfile(), half = tempfile(),
           interrupt = tempfile(), pause = tempfile())
file.create(armed[c("kill", "interrupt", "pause")])
master <- Sys.getpid()

# The faults, planted in trudavex_fit() of whichever process fits the
# marked series, each once when armed.
plant <- function(faults, flags, armed, master) {
  actions <- list(
    kill = quote(tools::pskill(Sys.getpid(), tools::SIGKILL)),
    stop = quote(tools::pskill(Sys.getpid(), tools::SIGSTOP)),
    # Half of a reply on the worker's connection to this process (its
    # only socket), then a stop.
    half = quote({
      socket <- Filter(function(i)
        summary(getConnection(i))$class == "sockconn", getAllConnections())
      bytes <- serialize(list(type = "VALUE", value = NULL, success = TRUE,
                              time = NULL, tag = NULL), NULL)
      writeBin(bytes[seq_len(length(bytes) %/% 2L)],
               getConnection(socket[1L]))
      flush(getConnection(socket[1L]))
      tools::pskill(Sys.getpid(), tools::SIGSTOP)
    }),
    interrupt = bquote(tools::pskill(.(master), tools::SIGINT)),
    # Resumed from outside: a stopped process cannot resume itself.
    pause = quote({
      system2("sh", c("-c", shQuote(sprintf("sleep 3; kill -CONT %d",
                                            Sys.getpid()))), wait = FALSE)
      tools::pskill(Sys.getpid(), tools::SIGSTOP)
    }))
  tracer <- as.call(c(list(as.name("{")), lapply(names(faults), function(f)
    bquote(if (length(observed) == .(faults[[f]]) &&
               file.exists(.(armed[[f]])) && !file.exists(.(flags[[f]]))) {
      file.create(.(flags[[f]]))
      .(actions[[f]])
    }))))
  suppressMessages(trace("trudavex_fit", tracer = tracer, print = FALSE,
                         where = asNamespace("TrudavexT")))
  invisible(TRUE)
}
environment(plant) <- globalenv()
faults <- switch(scenario,
                 faults = c(kill = lengths[5], stop = lengths[8]),
                 stop = c(stop = lengths[8]),
                 half = c(half = lengths[8]),
                 interrupt = c(interrupt = lengths[5]),
                 together = c(kill = lengths[5]),
                 stall = c(pause = lengths[8]))

psock <- function() {
  cl <- parallel::makeCluster(3)
  parallel::clusterCall(cl, plant, faults, flags, armed, master)
  cl
}
pids <- integer(0)
cl <- switch(engine,
  psock = {
    cl <- psock()
    pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
    cl
  },
  fork = {
    plant(faults, flags, armed, master)
    3
  },
  mirai = {
    mirai::daemons(3)
    mirai::everywhere(library(TrudavexT))
    mirai::collect_mirai(mirai::everywhere(plant(faults, flags, armed, master),
                                           plant = plant, faults = faults,
                                           flags = flags, armed = armed,
                                           master = master))
    pids <- unlist(mirai::collect_mirai(mirai::everywhere(Sys.getpid())))
    "mirai"
  },
  future = {
    workers <- psock()
    pids <- unlist(parallel::clusterCall(workers, Sys.getpid))
    future::plan(future::cluster, workers = workers)
    "future"
  },
  multisession = {
    future::plan(future::multisession, workers = 3)
    # The plan's workers, as the package finds them, with the faults.
    workers <- future::plan("backend")$workers
    parallel::clusterCall(workers, plant, faults, flags, armed, master)
    pids <- unlist(parallel::clusterCall(workers, Sys.getpid))
    "future"
  })

# Child processes of this one, from /proc (Linux).
children <- function() {
  stats <- Sys.glob("/proc/[0-9]*/stat")
  parents <- vapply(stats, function(f) {
    line <- tryCatch(suppressWarnings(readLines(f, warn = FALSE)),
                     error = function(e) "")
    fields <- strsplit(sub("^.*\\) ", "", line), " ")[[1]]
    if (length(fields) >= 2) fields[2] else ""
  }, "")
  sum(parents == as.character(Sys.getpid()))
}

# The fits of the series, with the warnings and the messages they gave
# (attributes seen, said); '...' goes to trudavex_fit_many() (shared,
# random, control).
fit_all <- function(timeout = Inf, ...) {
  set.seed(1)
  seen <- said <- character(0)
  m <- withCallingHandlers(
    trudavex_fit_many(d, "id", observed, time, multiplier, retention,
                      cl = cl, timeout = timeout, ...),
    warning = function(w) {
      seen <<- c(seen, conditionMessage(w))
      invokeRestart("muffleWarning")
    },
    message = function(m) {
      said <<- c(said, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  attr(m, "seen") <- seen
  attr(m, "said") <- said
  m
}
joint_shared <- c("timeOffset", "firstRate")
population_random <- "productionScale"
# Of a joint or population fit, the series are those of its separate fits.
summary_of <- function(m, time = NA) {
  alone <- if (inherits(m, "trudavex_fit_many")) m else m$separate
  list(names = names(alone$fits), errors = unname(alone$errors),
       nobs = vapply(alone$fits, function(f) if (is.null(f)) NA_integer_
                     else as.integer(f$nobs), 1L),
       coef = coef(m), warnings = attr(m, "seen"),
       messages = attr(m, "said"), time = time)
}
timed <- function(expr) {
  start <- proc.time()[["elapsed"]]
  value <- tryCatch(expr, error = function(e) list(refused = conditionMessage(e)))
  if (!is.null(value$refused)) return(value)
  summary_of(value, proc.time()[["elapsed"]] - start)
}

result <- list(lengths = lengths)
before <- children()
if (scenario == "faults") {
  result$killed <- timed(fit_all())
  file.create(armed[["stop"]])
  result$stopped <- timed(fit_all(timeout = 2))
  result$after <- timed(fit_all(timeout = 2))
  result$childrenAfter <- children() - before
  # The workers are stopped as a user stops them, without an error or a
  # warning; the stopped worker is then killed here.
  result$stop <- tryCatch(withCallingHandlers({
    switch(engine,
           psock = parallel::stopCluster(cl),
           future = {
             future::plan(future::sequential)
             parallel::stopCluster(workers)
           },
           mirai = mirai::daemons(0))
    "stopped"
  }, warning = function(w) stop("warning: ", conditionMessage(w))),
  error = function(e) conditionMessage(e))
} else if (scenario %in% c("stop", "half")) {
  result$untimed <- timed(fit_all())
  file.create(armed[[scenario]])
  result$stopped <- timed(fit_all(timeout = 2))
  result$after <- timed(fit_all(timeout = 2))
  result$untimedAfter <- timed(fit_all())
  tools::pskill(pids, tools::SIGKILL)
  pids <- integer(0)
  future::plan(future::sequential)
} else if (scenario == "together") {
  result$joint <- timed(fit_all(shared = joint_shared))
  result$firedJoint <- file.exists(flags[["kill"]])
  unlink(flags[["kill"]])
  result$population <- timed(fit_all(shared = joint_shared,
                                     random = population_random))
} else if (scenario == "stall") {
  result$stalled <- timed(fit_all(control = list(stallNotice = 1)))
} else {
  result$interrupted <- tryCatch({
    fit_all()
    FALSE
  }, interrupt = function(e) TRUE)
  result$childrenAfterInterrupt <- children() - before
  result$first <- timed(fit_all())
  result$second <- timed(fit_all())
}
if (scenario != "faults") {
  if (engine == "psock") parallel::stopCluster(cl)
  if (engine == "future") {
    future::plan(future::sequential)
    parallel::stopCluster(workers)
  }
  if (engine == "mirai") mirai::daemons(0)
  if (engine == "multisession") {
    # Every worker is free once the runs are over (future counts a
    # worker busy until its future is asked after).
    result$free <- future::nbrOfFreeWorkers()
    future::plan(future::sequential)
  }
}
if (length(pids)) tools::pskill(pids, tools::SIGKILL)
# The faults struck.
result$fired <- vapply(flags[names(faults)], file.exists, TRUE)
# The fits of the same series in this process, to compare with.
cl <- NULL
untrace("trudavex_fit", where = asNamespace("TrudavexT"))
result$turn <- summary_of(fit_all())
if (scenario == "together") {
  result$turnJoint <- summary_of(fit_all(shared = joint_shared))
  result$turnPopulation <- summary_of(fit_all(shared = joint_shared,
                                              random = population_random))
}
saveRDS(result, out)
