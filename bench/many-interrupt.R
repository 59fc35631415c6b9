# How soon an interrupt stops trudavex_fit_many() on each engine: a helper
# process sends this process SIGINT while 200 series are being fitted; the
# table gives the time from the signal to the interrupt caught here, and
# how many child processes were left (forked workers must all be gone).
#   Rscript bench/many-interrupt.R PACKAGE_LIB [ROUNDS]
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[1])
rounds <- if (length(args) >= 2) as.integer(args[2]) else 5L
.libPaths(c(lib, .libPaths()))
library(TrudavexT)
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
d <- trudavex_example[rep(seq_len(400), 200), ]
d$id <- rep(1:200, each = 400)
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
cl <- parallel::makeCluster(4)
invisible(parallel::clusterCall(cl, requireNamespace, "TrudavexT"))
engines <- list(turn = NULL, forked = 4, psock = cl)
me <- Sys.getpid()
rows <- list()
for (r in seq_len(rounds)) for (engine in names(engines)) {
  stamp <- tempfile()
  base <- children()
  helper <- parallel::mcparallel({
    Sys.sleep(0.7)
    writeLines(format(as.numeric(Sys.time()), digits = 17), stamp)
    tools::pskill(me, tools::SIGINT)
  }, mc.set.seed = FALSE)
  caught <- tryCatch({
    suppressWarnings(trudavex_fit_many(d, "id", observed, time, multiplier,
                                       retention, cl = engines[[engine]]))
    NA_real_
  }, interrupt = function(e) as.numeric(Sys.time()))
  parallel::mccollect(helper)
  left <- children() - base
  Sys.sleep(0.2)
  later <- children() - base
  sent <- as.numeric(readLines(stamp))
  rows[[length(rows) + 1L]] <- data.frame(engine = engine,
                                          seconds = caught - sent,
                                          children_left = left, after_0.2s = later)
  # A cluster's workers finish what they had been given before the next
  # round.
  Sys.sleep(0.3)
}
parallel::stopCluster(cl)
out <- do.call(rbind, rows)
print(aggregate(cbind(seconds, children_left, after_0.2s) ~ engine, out, max))
