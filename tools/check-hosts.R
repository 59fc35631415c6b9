# The scenarios of tools/check-hosts.sh, which makes the hosts and the
# ssh stand-in and runs this:
#   Rscript tools/check-hosts.R RUN_DIR MASTER_ADDRESS "h1 h2 h3"
# For each engine (a PSOCK cluster through the stand-in, mirai remote
# daemons launched through it, a future cluster plan of parallelly's
# workers through it) and each scenario, new workers (two per host) fit
# the same series; the fits are compared with those in turn. Faults strike
# while a host is fitting: the workers' trudavex_fit() makes a file when
# the armed host starts a fit, and a shell waiting for that file applies
# the fault. Prints the table of scenarios and adds each to the tally.
args <- commandArgs(trailingOnly = TRUE)
run <- args[1]
master <- args[2]
hosts <- strsplit(args[3], " ")[[1]]
rsh <- file.path(run, "rsh")
fault <- file.path(run, "fault")
suppressMessages(library(TrudavexT))
root <- Sys.getenv("TRUDAVEX_ROOT", ".")
source(file.path(root, "bench", "simulated-series.R"))

set.seed(20261219)
count <- 240L
d <- do.call(rbind, lapply(seq_len(count), function(id)
  simulate_series(sprintf("s%03d", id), 300, 150, 3)))
# A run that takes longer than 'limit' seconds is interrupted (by a shell
# that waits that long) and counts as hung.
fit <- function(cl, timeout = Inf, limit = 120) {
  set.seed(1)
  start <- proc.time()[["elapsed"]]
  watchdog <- if (!is.null(cl)) system(sprintf(
    "bash -c 'sleep %d; kill -INT %d' > /dev/null 2>&1 & echo $!", limit,
    Sys.getpid()), intern = TRUE)
  m <- tryCatch(suppressWarnings(trudavex_fit_many(
    d, series, observed, time, multiplier, retention, cl = cl,
    timeout = timeout)), error = function(e) conditionMessage(e),
    interrupt = function(e) sprintf("hung: interrupted after %d s", limit))
  if (!is.null(watchdog)) tools::pskill(as.integer(watchdog), tools::SIGKILL)
  list(fit = m, seconds = proc.time()[["elapsed"]] - start)
}
turn <- fit(NULL)$fit
reference <- coef(turn)

# Two workers per host; 'bare' puts the second host h3 without the
# package.
worker_hosts <- function(bare = FALSE) {
  h <- rep(hosts, each = 2L)
  if (bare) h[h == hosts[3]] <- paste0(hosts[3], "bare")
  h
}

free_port <- function() {
  for (port in sample(20000:40000, 50)) {
    s <- tryCatch(serverSocket(port), error = function(e) NULL)
    if (!is.null(s)) {
      close(s)
      return(port)
    }
  }
  stop("no free port")
}

# Puts the tracer into trudavex_fit() of a worker: the first fit on the
# host named in the file 'arm' (after it is written) makes the file it
# names. Sent to the workers as a function of base R and the stats of the
# file system only.
plant <- function(arm) {
  if (!requireNamespace("TrudavexT", quietly = TRUE)) return(FALSE)
  tracer <- bquote(if (file.exists(.(arm))) {
    # Another worker may remove the file in between.
    armed <- tryCatch(suppressWarnings(readLines(.(arm))),
                      error = function(e) character(0))
    if (length(armed) == 2L && armed[1] == Sys.getenv("TRUDAVEX_HOST")) {
      unlink(.(arm))
      file.create(armed[2])
    }
  })
  suppressMessages(trace("trudavex_fit", tracer = tracer, print = FALSE,
                         where = asNamespace("TrudavexT")))
  TRUE
}
environment(plant) <- globalenv()
arm_file <- file.path(run, "arm")

# Arms a fault: once the host starts a fit, the shell runs the commands.
arm <- function(host, commands) {
  trigger <- tempfile("trigger", tmpdir = run)
  script <- sprintf("while [ ! -e %s ]; do sleep 0.02; done; %s", trigger,
                    paste(commands, collapse = "; "))
  pid <- system(sprintf("bash -c %s > /dev/null 2>&1 & echo $!",
                        shQuote(script)), intern = TRUE)
  cat(pid, "\n", file = file.path(run, "pids"), append = TRUE)
  writeLines(c(host, trigger), arm_file)
  list(pid = as.integer(pid), trigger = trigger)
}
disarm <- function(armed) {
  unlink(arm_file)
  if (!is.null(armed)) {
    if (!file.exists(armed$trigger)) tools::pskill(armed$pid, tools::SIGKILL)
    # A fault that heals by itself is waited for.
    for (i in 1:200) {
      if (!file.exists(sprintf("/proc/%d", armed$pid))) break
      Sys.sleep(0.05)
    }
  }
}
shell <- function(...) system(paste(fault, ...))

engines <- list(
  psock = list(
    start = function(h) {
      cl <- parallel::makePSOCKcluster(h, rshcmd = rsh, master = master,
                                       port = free_port(), setup_timeout = 60)
      parallel::clusterCall(cl, plant, arm_file)
      list(cl = cl, workers = cl)
    },
    stop = function(w) parallel::stopCluster(w$workers)),
  mirai = list(
    start = function(h) {
      url <- sprintf("tcp://%s:%d", master, free_port())
      mirai::daemons(n = 1L, url = url, remote = mirai::remote_config(
        command = rsh, args = lapply(h, function(x) c(x, ".")), quote = TRUE))
      for (i in 1:600) {
        if (mirai::status()$connections >= length(h)) break
        Sys.sleep(0.1)
      }
      mirai::collect_mirai(mirai::everywhere(plant(arm), plant = plant,
                                             arm = arm_file))
      list(cl = "mirai")
    },
    stop = function(w) mirai::daemons(0)),
  future = list(
    start = function(h) {
      cl <- parallelly::makeClusterPSOCK(
        h, rshcmd = rsh, rshopts = character(0), revtunnel = FALSE,
        master = master, port = free_port(), homogeneous = TRUE,
        verbose = FALSE)
      parallel::clusterCall(cl, plant, arm_file)
      future::plan(future::cluster, workers = cl)
      list(cl = "future", workers = cl)
    },
    # A worker that future started again replaced the node in future's
    # own copy of the cluster: the old node's connection is closed, and
    # stopCluster() of the user's copy fails on it ("invalid connection").
    # The nodes are stopped one by one and those are said.
    stop = function(w) {
      future::plan(future::sequential)
      for (node in w$workers) tryCatch(parallel::stopCluster(structure(
        list(node), class = class(w$workers))), error = function(e)
          message("future: a node future started again: ",
                  conditionMessage(e)))
    }))

# The scenarios: what is done before the run, the fault armed during it,
# what is undone after, the timeout, whether a second run on the same
# workers follows, and what passes: every series fitted ("all"), some
# lost and named in the words given ("lost"), or the run refused at once
# in those words ("refused").
scenarios <- list(
  list(name = "healthy", expect = "all"),
  list(name = "delay 50 +- 10 ms each way on h3", expect = "all",
       before = function() shell("delay", hosts[3], "50+10"),
       after = function() shell("undelay", hosts[3])),
  list(name = "5 % loss on h2", expect = "all",
       before = function() shell("loss", hosts[2], 5),
       after = function() shell("heal", hosts[2])),
  list(name = "partition of h2 healing after 3 s", expect = "all",
       fault = list(hosts[2], c(paste(fault, "partition", hosts[2]), "sleep 3",
                                paste(fault, "heal", hosts[2])))),
  list(name = "partition of h3 never healing, timeout 5 s", expect = "lost",
       words = "did not answer within 5 s", timeout = 5, again = TRUE,
       known = list(future = paste(
         "future itself waits with no deadline: after a reply cut by the",
         "partition it starts the worker again on h3, and waits for it to",
         "connect (TRUDAVEX_HOSTS_KNOWN=1 runs it, and it hangs)")),
       fault = list(hosts[3], paste(fault, "partition", hosts[3])),
       after = function() shell("heal", hosts[3])),
  list(name = "workers of h2 killed", expect = "some",
       words = "died before it finished|was lost before it answered|failed",
       again = TRUE, fault = list(hosts[2], paste(fault, "kill", hosts[2]))),
  list(name = "TrudavexT missing on h3", expect = "refused", bare = TRUE,
       words = "cannot load TrudavexT"))

judge <- function(s, result) {
  m <- result$fit
  if (is.character(m))
    return(list(finished = 0L, identical = NA, lost = "", named = NA,
                pass = s$expect == "refused" && grepl(s$words, m) &&
                  result$seconds < 30, note = m))
  fitted <- is.na(m$errors)
  same <- identical(coef(m)[fitted, ], reference[fitted, ])
  lost <- names(m$errors)[!fitted]
  named <- all(vapply(lost, function(n)
    grepl(sprintf("series '%s'", n), m$errors[[n]], fixed = TRUE), TRUE)) &&
    (is.null(s$words) || all(grepl(s$words, m$errors[!fitted])))
  # "some": the series of the killed workers may be lost (named) or, where
  # the engine starts the workers again (future with parallelly's
  # workers), fitted again.
  pass <- same && switch(s$expect, all = all(fitted),
                         lost = any(!fitted) && named,
                         some = !length(lost) || named, refused = FALSE)
  list(finished = sum(fitted), identical = same,
       lost = paste(lost, collapse = " "), named = if (length(lost)) named else NA,
       pass = pass, note = sprintf("identical %s; %d lost: %s", same, length(lost),
                                   paste(unique(m$errors[!fitted]), collapse = " | ")))
}

rows <- list()
add <- function(engine, scenario, seconds, j) {
  rows[[length(rows) + 1L]] <<- data.frame(
    engine = engine, scenario = scenario, finished = sprintf("%d/%d", j$finished, count),
    identical = j$identical, lost = j$lost, named = j$named,
    seconds = round(seconds, 1), pass = j$pass)
  record(as.integer(isTRUE(j$pass)), as.integer(!isTRUE(j$pass)))
  if (!isTRUE(j$pass)) message(sprintf("FAILED %s, %s: %s", engine, scenario, j$note))
}
record <- function(passed, failed) {
  counts <- Sys.getenv("TRUDAVEX_COUNTS")
  if (nzchar(counts)) cat(passed, failed, "\n", file = counts, append = TRUE)
}

wanted <- names(engines)
if (!requireNamespace("mirai", quietly = TRUE)) wanted <- setdiff(wanted, "mirai")
if (!requireNamespace("future", quietly = TRUE) ||
    !requireNamespace("parallelly", quietly = TRUE))
  wanted <- setdiff(wanted, "future")
only <- Sys.getenv("TRUDAVEX_HOSTS_ENGINES")
if (nzchar(only)) wanted <- intersect(wanted, strsplit(only, ",")[[1]])
for (engine in wanted) for (s in scenarios) {
  message(sprintf("check-hosts: %s, %s", engine, s$name))
  e <- engines[[engine]]
  # A scenario an engine is known to fail for reasons of its own is shown
  # as such, neither passed nor failed.
  if (!is.null(s$known[[engine]]) && !nzchar(Sys.getenv("TRUDAVEX_HOSTS_KNOWN"))) {
    rows[[length(rows) + 1L]] <- data.frame(
      engine = engine, scenario = s$name, finished = "not run",
      identical = NA, lost = "", named = NA, seconds = NA, pass = NA)
    message(sprintf("KNOWN %s, %s: %s", engine, s$name, s$known[[engine]]))
    next
  }
  if (!is.null(s$before)) s$before()
  w <- tryCatch(e$start(worker_hosts(isTRUE(s$bare))), error = function(err) err)
  if (inherits(w, "error")) {
    if (!is.null(s$after)) s$after()
    add(engine, s$name, NA, list(finished = 0L, identical = NA, lost = "",
                                 named = NA, pass = FALSE,
                                 note = paste("the workers did not start:",
                                              conditionMessage(w))))
    next
  }
  armed <- if (!is.null(s$fault)) arm(s$fault[[1]], s$fault[[2]])
  result <- fit(w$cl, if (is.null(s$timeout)) Inf else s$timeout)
  disarm(armed)
  add(engine, s$name, result$seconds, judge(s, result))
  if (isTRUE(s$again)) {
    again <- fit(w$cl, if (is.null(s$timeout)) Inf else s$timeout)
    add(engine, paste0(s$name, ": the next run"), again$seconds,
        judge(list(expect = "all"), again))
  }
  stopped <- tryCatch({
    withCallingHandlers(e$stop(w), warning = function(x)
      stop("warning: ", conditionMessage(x)))
    TRUE
  }, error = function(err) {
    message(sprintf("%s, %s: stopping the workers: %s", engine, s$name,
                    conditionMessage(err)))
    FALSE
  })
  if (!stopped) record(0L, 1L)
  for (h in hosts) shell("kill", h)
  if (!is.null(s$after)) s$after()
}
table <- do.call(rbind, rows)
print(table, row.names = FALSE, right = FALSE)
quit(status = if (all(table$pass, na.rm = TRUE)) 0L else 1L)
