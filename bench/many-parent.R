# The serial work of trudavex_fit_many() in the calling process, step by
# step, for 1,000 series of 400 observations: grouping, seeding, cutting the
# columns, the tasks, the readable calls, restoring what the workers do
# not send back, one step of progress per series (progressr, if installed,
# as a session without handlers has it), and the size of what a worker
# sends back. The fits themselves are left out (one real fit is copied for
# every series).
#   Rscript bench/many-parent.R PACKAGE_LIB [ROUNDS]
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[1])
rounds <- if (length(args) >= 2) as.integer(args[2]) else 5L
.libPaths(c(lib, .libPaths()))
library(TrudavexT)
ns <- asNamespace("TrudavexT")

series <- 1000L
d <- trudavex_example[rep(seq_len(nrow(trudavex_example)), series), ]
d$animal <- rep(sprintf("a%04d", seq_len(series)), each = nrow(trudavex_example))
rownames(d) <- NULL
set.seed(1)
series_columns <- stats::setNames(
  as.list(trudavex_example[c("observed", "time", "multiplier", "retention")]),
  c("observed", "times", "multiplier", "retention"))
one <- ns$fit_series(list(name = "a0001", seed = .Random.seed,
                          columns = series_columns, arguments = list()))

steps <- function() {
  t <- numeric(0)
  at <- function(name, start) t[[name]] <<- (proc.time() - start)[[3]]
  s <- proc.time(); by <- ns$by_columns(ns$by_names(quote(animal), d, globalenv()), d); at("by", s)
  s <- proc.time()
  arguments <- ns$fit_arguments(alist(observed, time, multiplier, retention), globalenv())
  at("arguments", s)
  s <- proc.time(); groups <- ns$series_groups(d, by); at("groups", s)
  s <- proc.time(); seeds <- ns$stream_seeds(1L, length(groups$rows)); at("seeds", s)
  s <- proc.time()
  columns <- ns$series_data(arguments$columns, d, groups, globalenv())
  at("columns", s)
  s <- proc.time()
  columns <- ns$common_levels(columns)
  levels <- lapply(columns, ns$present_levels)
  at("levels", s)
  s <- proc.time()
  tasks <- lapply(seq_along(groups$rows), function(i)
    list(name = groups$names[i], seed = seeds[[i]], columns = columns[[i]],
         arguments = arguments$values))
  at("tasks", s)
  s <- proc.time()
  calls <- ns$series_calls(arguments$expressions, quote(d), groups$series)
  at("calls", s)
  s <- proc.time()
  fits <- lapply(seq_along(tasks), function(i) {
    ns$restore_fit(one$fit, columns[[i]], calls[[i]])
  })
  at("restore", s)
  s <- proc.time()
  tick <- ns$progress_ticker(length(tasks))
  for (i in seq_along(tasks)) tick(1L)
  at("progress", s)
  t
}
times <- do.call(rbind, lapply(seq_len(rounds), function(r) steps()))
med <- apply(times, 2, median)
cat(sprintf("%d series of %d observations: median of %d rounds, seconds\n",
            series, nrow(trudavex_example), rounds))
print(round(c(med, total = sum(med)), 3))
cat(sprintf("one fit as sent back by a worker: %.1f kB (whole fit %.1f kB)\n",
            length(serialize(one, NULL)) / 1024,
            length(serialize(ns$restore_fit(one$fit, series_columns, NULL), NULL)) / 1024))
