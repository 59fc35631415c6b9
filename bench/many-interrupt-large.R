# Interrupts at random moments while large series are sent to and fitted
# on a socket cluster, then the same cluster used again: 12 series of
# 150,000 observations on 4 PSOCK workers. Each round interrupts a run
# after a random time (a helper process sends SIGINT: while requests of
# several megabytes are being written, replies read, or the workers
# waited for), then runs the fits again on the same cluster with a
# watchdog of 300 s. Prints per round when the interrupt came, whether
# the next run answered (all series, identical to the first run), was
# refused, or hung, and how long it took.
#   Rscript bench/many-interrupt-large.R PACKAGE_LIB [ROUNDS]
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[1])
rounds <- if (length(args) >= 2) as.integer(args[2]) else 10L
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(),
                                           value = TRUE)))
source(file.path(here, "many-setup.R"))
set.seed(11)
d <- do.call(rbind, lapply(1:12, function(id)
  simulate_series(sprintf("L%02d", id), 150000, 150 * 375, 3)))
cl <- parallel::makePSOCKcluster(4)
me <- Sys.getpid()
fits <- function() suppressWarnings(
  trudavex_fit_many(d, series, observed, time, multiplier, retention,
                    cl = cl))
signal_after <- function(seconds) as.integer(system(sprintf(
  "bash -c 'sleep %.3f; kill -INT %d' > /dev/null 2>&1 & echo $!", seconds,
  me), intern = TRUE))
first <- system.time(reference <- coef(fits()))[["elapsed"]]
cat(sprintf("a whole run: %.1f s\n", first))
rows <- list()
for (r in seq_len(rounds)) {
  at <- stats::runif(1, 0, first)
  helper <- signal_after(at)
  interrupted <- tryCatch({
    fits()
    FALSE
  }, interrupt = function(e) TRUE)
  tools::pskill(helper, tools::SIGKILL)
  watchdog <- signal_after(300)
  start <- proc.time()[["elapsed"]]
  outcome <- tryCatch({
    m <- fits()
    if (identical(coef(m), reference)) "answered right" else "answered WRONG"
  }, error = function(e) paste("refused:", conditionMessage(e)),
  interrupt = function(e) "HUNG (300 s)")
  tools::pskill(watchdog, tools::SIGKILL)
  rows[[r]] <- data.frame(round = r, interrupt_at_s = round(at, 2),
                          interrupted = interrupted, next_run = outcome,
                          next_run_s = round(proc.time()[["elapsed"]] - start, 1))
  print(rows[[r]], row.names = FALSE)
}
stopped <- tryCatch({
  parallel::stopCluster(cl)
  "stopCluster() worked"
}, error = function(e) paste("stopCluster() failed:", conditionMessage(e)))
out <- do.call(rbind, rows)
print(out, row.names = FALSE)
print(table(out$next_run))
cat(stopped, "\n")
