# How the calling process's work in many fits grows with the number of
# series: trudavex_fit_many() of SIZES short series (12 observations) by
# WORKERS forked workers, with the wall time, the calling process's own
# CPU time (user + system, its children's not counted) and that time per
# series; an Rprof list of the calling process at the largest size; and
# the engines against the plain tools running the same per-series
# function (the package's fit_series(), each series from its own task):
# parallel::mclapply() against forked workers, parallel::parLapply()
# against a PSOCK cluster of as many workers. With JOINT = 1 also a joint
# fit (shared timeOffset) and a population fit (random productionScale)
# at the two smallest sizes. The plain tools and the engines are compared
# at PLAIN series (default 300).
#   Rscript bench/many-parent-scale.R PACKAGE_LIB [SIZES] [WORKERS] [JOINT] [PLAIN]
# e.g. Rscript bench/many-parent-scale.R .lib/release 1000,5000,20000 3 1
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[1])
sizes <- if (length(args) >= 2) as.integer(strsplit(args[2], ",")[[1]]) else
  c(1000L, 5000L, 20000L)
workers <- if (length(args) >= 3) as.integer(args[3]) else 2L
joint <- length(args) >= 4 && args[4] == "1"
plain_n <- if (length(args) >= 5) as.integer(args[5]) else 300L
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(),
                                           value = TRUE)))
source(file.path(here, "many-setup.R"))
ns <- asNamespace("TrudavexT")

# The series, column by column: a data frame per series bound together
# would take longer than the fits.
set.seed(20270105)
count <- max(sizes)
parts <- lapply(seq_len(count), function(id)
  simulate_series(sprintf("s%05d", id), 12, 150, 3))
d <- as.data.frame(lapply(stats::setNames(names(parts[[1]]), names(parts[[1]])),
                          function(k) {
                            v <- lapply(parts, `[[`, k)
                            if (is.factor(v[[1]]))
                              factor(unlist(lapply(v, as.character)),
                                     levels = levels(v[[1]]))
                            else unlist(v)
                          }), stringsAsFactors = FALSE)
rm(parts)
first <- function(n) d[d$series <= sprintf("s%05d", n), ]

self_cpu <- function() sum(proc.time()[1:2])
many <- function(data, cl, ...) {
  set.seed(1)
  cpu <- self_cpu()
  time <- system.time(m <- suppressWarnings(
    trudavex_fit_many(data, series, observed, time, multiplier, retention,
                      cl = cl, ...)))[["elapsed"]]
  list(time = time, cpu = self_cpu() - cpu, fit = m)
}
row <- function(what, n, r) data.frame(
  fit = what, series = n, wall_s = round(r$time, 2),
  parent_cpu_s = round(r$cpu, 2),
  parent_ms_per_series = round(1000 * r$cpu / n, 3))

cat(sprintf("series of 12 observations, %d forked workers\n", workers))
results <- lapply(sizes, function(n) many(first(n), workers))
table <- do.call(rbind, Map(row, "separate", sizes, results))
print(table, row.names = FALSE)
per <- table$parent_ms_per_series
cat(sprintf("parent time per series, %d against %d series: %.2fx\n",
            max(sizes), min(sizes), per[length(per)] / per[1]))

# Where the calling process's time goes at the largest size.
prof <- tempfile()
Rprof(prof, interval = 0.005)
invisible(many(first(max(sizes)), workers))
Rprof(NULL)
top <- summaryRprof(prof)$by.self
cat(sprintf("\nRprof of the calling process at %d series, top 15 by self time\n",
            max(sizes)))
print(utils::head(top, 15))

# The same per-series function on the plain tools. The tasks are made as
# trudavex_fit_many() makes them (its columns, seeds and arguments), and
# each series' fit comes back slim, as the engines send it.
tasks_of <- function(data) {
  g <- split(data, data$series)
  seeds <- ns$stream_seeds(1L, length(g))
  lapply(seq_along(g), function(i) list(
    name = names(g)[i], seed = seeds[[i]],
    columns = list(observed = g[[i]]$observed, times = g[[i]]$time,
                   multiplier = g[[i]]$multiplier,
                   retention = g[[i]]$retention),
    arguments = list()))
}
tasks <- tasks_of(first(plain_n))
fit_series <- ns$fit_series
rounds <- 3L
cl <- parallel::makePSOCKcluster(workers)
invisible(parallel::clusterCall(cl, requireNamespace, "TrudavexT"))
methods <- list(
  fit_many_forked = function() many(first(plain_n), workers)$time,
  mclapply = function() system.time(parallel::mclapply(
    tasks, fit_series, mc.cores = workers))[["elapsed"]],
  fit_many_psock = function() many(first(plain_n), cl)$time,
  parLapply = function() system.time(parallel::parLapply(
    cl, tasks, fit_series))[["elapsed"]])
times <- matrix(NA_real_, rounds, length(methods),
                dimnames = list(NULL, names(methods)))
for (r in seq_len(rounds)) for (m in sample(names(methods)))
  times[r, m] <- methods[[m]]()
cat(sprintf(paste0("\n%d series against the plain tools on %d workers, ",
                   "wall seconds (median of %d rounds in random order)\n"),
            plain_n, workers, rounds))
med <- apply(times, 2, stats::median)
print(round(med, 2))
cat(sprintf("forks against mclapply: %.2fx; PSOCK against parLapply: %.2fx\n",
            med[["fit_many_forked"]] / med[["mclapply"]],
            med[["fit_many_psock"]] / med[["parLapply"]]))
# The engines agree with each other.
a <- many(first(min(sizes)), workers)$fit
b <- many(first(min(sizes)), cl)$fit
cat("forked and PSOCK fits identical:",
    identical(coef(a), coef(b)) && identical(a$verdicts, b$verdicts), "\n")
parallel::stopCluster(cl)

if (joint) {
  small <- sizes[seq_len(min(2L, length(sizes)))]
  j <- lapply(small, function(n) many(first(n), workers, shared = "timeOffset"))
  p <- lapply(small, function(n) many(first(n), workers,
                                      random = "productionScale",
                                      shared = c("timeOffset", "firstRate",
                                                 "secondRate")))
  cat("\njoint and population fits\n")
  print(rbind(do.call(rbind, Map(row, "joint", small, j)),
              do.call(rbind, Map(row, "population", small, p))),
        row.names = FALSE)
}
