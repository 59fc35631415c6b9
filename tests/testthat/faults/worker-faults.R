# Run by test-fit-many-faults.R in a process of its own, since it kills
# workers and interrupts itself:  Rscript worker-faults.R OUT ENGINE CASE
# ENGINE is "psock", "fork" or "future" (multicore), CASE "kill" (the worker fitting the marked
# series is killed) or "interrupt" (this process is interrupted while the
# marked series is being fitted, then fits again with the same workers).
# Saves what the test checks to OUT.
args <- commandArgs(trailingOnly = TRUE)
out <- args[1]
engine <- args[2]
case <- args[3]
library(TrudavexT)

# Twelve series, each of its own length, so that a fit filed under the
# wrong series shows in its number of observations.
lengths <- 140L + 7L * (1:12)
d <- do.call(rbind, lapply(1:12, function(i)
  cbind(trudavex_example[seq_len(lengths[i]), ],
        id = sprintf("s%02d", i))))
marked <- lengths[5]
flag <- tempfile()
master <- Sys.getpid()

# The fault, planted in trudavex_fit() of whichever process fits series
# s05, once.
plant <- function(case, marked, flag, master) {
  action <- if (case == "kill")
    bquote(tools::pskill(Sys.getpid(), tools::SIGKILL))
  else bquote(tools::pskill(.(master), tools::SIGINT))
  tracer <- bquote(if (length(observed) == .(marked) &&
                       !file.exists(.(flag))) {
    file.create(.(flag))
    .(action)
  })
  suppressMessages(trace("trudavex_fit", tracer = tracer, print = FALSE,
                         where = asNamespace("TrudavexT")))
  invisible(TRUE)
}
environment(plant) <- globalenv()

cl <- if (engine == "psock") {
  cl <- parallel::makeCluster(2)
  parallel::clusterCall(cl, plant, case, marked, flag, master)
  cl
} else if (engine == "future") {
  # Forked futures: the fault planted here is theirs too.
  plant(case, marked, flag, master)
  future::plan(future::multicore, workers = 2)
  "future"
} else {
  plant(case, marked, flag, master)
  2
}

# Child processes of this one, from /proc (Linux).
children <- function() {
  stats <- Sys.glob("/proc/[0-9]*/stat")
  parents <- vapply(stats, function(f) {
    line <- tryCatch(readLines(f, warn = FALSE), error = function(e) "")
    fields <- strsplit(sub("^.*\\) ", "", line), " ")[[1]]
    if (length(fields) >= 2) fields[2] else ""
  }, "")
  sum(parents == as.character(Sys.getpid()))
}

fit_all <- function() {
  set.seed(1)
  suppressWarnings(trudavex_fit_many(d, "id", observed, time, multiplier,
                                     retention, cl = cl))
}
summary_of <- function(m)
  list(names = names(m$fits), errors = unname(m$errors),
       nobs = vapply(m$fits, function(f) if (is.null(f)) NA_integer_
                     else as.integer(f$nobs), 1L),
       coef = coef(m))

result <- list(lengths = lengths)
before <- children()
if (case == "kill") {
  result$first <- summary_of(fit_all())
  if (engine == "psock") {
    # The connection of the killed worker has ended (it reads as ready);
    # the one left alive has nothing more to send.
    result$busy <- vapply(cl, function(node)
      isTRUE(socketSelect(list(node$con), timeout = 0.5)), TRUE)
  }
} else {
  result$interrupted <- tryCatch({
    fit_all()
    FALSE
  }, interrupt = function(e) TRUE)
  result$childrenAfterInterrupt <- children() - before
  result$first <- summary_of(fit_all())
  result$second <- summary_of(fit_all())
}
# The fault struck.
result$fired <- file.exists(flag)
# The fits of the same series in this process, to compare with.
cl <- NULL
untrace("trudavex_fit", where = asNamespace("TrudavexT"))
result$turn <- summary_of(fit_all())
saveRDS(result, out)
