# What a lost or stopped worker costs, by engine, kind of fit and fault:
# each cell is a fit of 12 series on 2 workers in a process of its own,
# in which the fault is planted in whichever worker reaches it:
#   kill-alone   the worker fitting series s05 alone is killed (SIGKILL)
#   kill-rounds  a worker is killed at its 5th chunk of the rounds of a
#                joint or population fit (no rounds in a many fit)
#   stop-5       the worker fitting s05 alone stops (SIGSTOP) and is never
#                resumed; timeout = 5
#   stop-Inf     the same, resumed from outside 10 s later; timeout = Inf
#                and control$stallNotice = 3
# The table gives, per cell: whether the fit ended (or the error it ended
# with), the series lost, whether the series fitted have the fits an
# undisturbed fit in turn makes, the messages (stall notices and lost workers), the wall
# time, and "hang" for a cell stopped after 180 s ('limit').
#   Rscript bench/faults.R PACKAGE_LIB [ENGINES [FAULTS]]
# ENGINES: a comma-separated choice of fork, psock, mirai (default all);
# FAULTS likewise of the faults above.
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[1])
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(TrudavexT))
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep),
           "_R_CHECK_LIMIT_CORES_" = "false")
self <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))

lengths <- 140L + 7L * (1:12)
d <- do.call(rbind, lapply(1:12, function(i)
  cbind(trudavex_example[seq_len(lengths[i]), ], id = sprintf("s%02d", i))))
kinds <- list(many = list(),
              joint = list(shared = c("timeOffset", "firstRate")),
              population = list(shared = c("timeOffset", "firstRate"),
                                random = "productionScale"))
fit_kind <- function(kind, cl, timeout = Inf, control = NULL) {
  set.seed(1)
  said <- character(0)
  m <- withCallingHandlers(
    suppressWarnings(do.call(trudavex_fit_many, c(
      list(d, "id", quote(observed), quote(time), quote(multiplier),
           quote(retention), cl = cl, timeout = timeout),
      kinds[[kind]], if (!is.null(control)) list(control = control)))),
    message = function(m) {
      said <<- c(said, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  alone <- if (inherits(m, "trudavex_fit_many")) m else m$separate
  list(coef = coef(m), lost = sum(!is.na(alone$errors)),
       fitted = is.na(alone$errors), said = said)
}

# The faults, planted in trudavex_fit() (the fits alone) and job_chunk()
# (the rounds) of every worker; each strikes once, when its flag is made.
plant <- function(fault, target, flag) {
  ns <- asNamespace("TrudavexT")
  act <- switch(fault,
    `kill-alone` = , `kill-rounds` = quote(tools::pskill(Sys.getpid(),
                                                         tools::SIGKILL)),
    `stop-5` = quote(tools::pskill(Sys.getpid(), tools::SIGSTOP)),
    `stop-Inf` = quote({
      system2("sh", c("-c", shQuote(sprintf("sleep 10; kill -CONT %d",
                                            Sys.getpid()))), wait = FALSE)
      tools::pskill(Sys.getpid(), tools::SIGSTOP)
    }))
  if (fault == "kill-rounds") {
    # Counted in a file per process: an environment in the tracer would
    # be sent anew with each request, and mirai daemons clear their
    # global environment after each task.
    tracer <- bquote({
      count <- paste0(.(flag), ".", Sys.getpid())
      cat("\n", file = count, append = TRUE)
      if (length(readLines(count)) == 5L && !file.exists(.(flag))) {
        file.create(.(flag))
        .(act)
      }
    })
    suppressMessages(trace("job_chunk", tracer = tracer, print = FALSE,
                           where = ns))
  } else {
    tracer <- bquote(if (length(observed) == .(target) &&
                         !file.exists(.(flag))) {
      file.create(.(flag))
      .(act)
    })
    suppressMessages(trace("trudavex_fit", tracer = tracer, print = FALSE,
                           where = ns))
  }
  invisible(TRUE)
}
environment(plant) <- globalenv()

# A cell, in a process of its own: Rscript faults.R LIB cell ENGINE KIND
# FAULT OUT REFERENCE.
if (length(args) >= 2 && args[2] == "cell") {
  engine <- args[3]
  kind <- args[4]
  fault <- args[5]
  flag <- tempfile()
  pids <- integer(0)
  cl <- switch(engine,
    fork = {
      plant(fault, lengths[5], flag)
      2
    },
    psock = {
      cl <- parallel::makeCluster(2)
      parallel::clusterCall(cl, library, "TrudavexT", character.only = TRUE)
      parallel::clusterCall(cl, plant, fault, lengths[5], flag)
      # The rounds send this process' job_chunk() to the workers.
      if (fault == "kill-rounds") plant(fault, lengths[5], flag)
      pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
      cl
    },
    mirai = {
      mirai::daemons(2)
      mirai::everywhere(library(TrudavexT))
      mirai::collect_mirai(mirai::everywhere(plant(fault, target, flag),
                                             plant = plant, fault = fault,
                                             target = lengths[5],
                                             flag = flag))
      pids <- unlist(mirai::collect_mirai(mirai::everywhere(Sys.getpid())))
      "mirai"
    })
  start <- proc.time()[["elapsed"]]
  out <- tryCatch(
    fit_kind(kind, cl, timeout = if (fault == "stop-5") 5 else Inf,
             control = if (fault == "stop-Inf") list(stallNotice = 3)),
    error = function(e) list(error = conditionMessage(e)))
  out$time <- proc.time()[["elapsed"]] - start
  out$fired <- file.exists(flag)
  # The series fitted are those of the fit in turn (a many fit keeps the
  # lost ones as failed, rows of NA).
  reference <- readRDS(args[7])[[kind]]
  out$same <- is.null(out$error) && if (kind == "many")
    identical(out$coef[out$fitted, ], reference[out$fitted, ])
    else identical(out$coef, reference)
  if (length(pids)) tools::pskill(pids, tools::SIGKILL)
  saveRDS(out, args[6])
  quit(save = "no")
}

engines <- if (length(args) >= 2) strsplit(args[2], ",")[[1]] else
  c("fork", "psock", "mirai")
faults <- if (length(args) >= 3) strsplit(args[3], ",")[[1]] else
  c("kill-alone", "kill-rounds", "stop-5", "stop-Inf")
reference <- tempfile(fileext = ".rds")
saveRDS(lapply(stats::setNames(names(kinds), names(kinds)), function(kind)
  fit_kind(kind, NULL)$coef), reference)
# Seconds after which a cell is stopped as hung.
limit <- "180"
rows <- list()
for (engine in engines) for (kind in names(kinds)) for (fault in faults) {
  if (kind == "many" && fault == "kill-rounds") next
  out <- tempfile(fileext = ".rds")
  log <- tempfile(fileext = ".log")
  start <- proc.time()[["elapsed"]]
  status <- system2("timeout", c("-s", "KILL", limit,
                                 file.path(R.home("bin"), "Rscript"),
                                 shQuote(self), shQuote(lib), "cell", engine,
                                 kind, fault, out, reference),
                    stdout = log, stderr = log)
  wall <- proc.time()[["elapsed"]] - start
  r <- if (file.exists(out)) readRDS(out)
  if (is.null(r) && status != 137L)
    stop(sprintf("the cell %s %s %s failed:\n%s", engine, kind, fault,
                 paste(readLines(log), collapse = "\n")))
  said <- if (is.null(r)) character(0) else r$said
  rows[[length(rows) + 1L]] <- data.frame(
    engine = engine, kind = kind, fault = fault,
    fired = if (is.null(r)) NA else r$fired,
    ended = if (is.null(r)) sprintf("hang (stopped after %.0f s)", wall)
            else if (!is.null(r$error)) paste("error:", substr(r$error, 1, 70))
            else "fitted",
    lost = if (is.null(r) || !is.null(r$error)) NA_integer_ else r$lost,
    same = if (is.null(r)) NA else r$same,
    notices = sum(grepl("has not answered", said)),
    lostSaid = sum(grepl("lost", said)),
    seconds = if (is.null(r)) NA_real_ else round(r$time, 1))
  print(rows[[length(rows)]], row.names = FALSE)
}
table <- do.call(rbind, rows)
cat("\n")
print(table, row.names = FALSE, right = FALSE)
