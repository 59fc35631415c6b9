# Joint fits with two shared constants (timeOffset, firstRate) against the
# separate fits of the same series, on forked workers: for each number of
# series, the time of each, interleaved round by round in one process,
# their ratio (the joint fit includes the separate fits it starts from),
# the joint Newton steps and rounds on the engine, and the restarts; then
# the size of the joint fit object as the number of series grows.
#   Rscript bench/joint.R PACKAGE_LIB [SERIES] [CORES] [ROUNDS] [SIZES]
# SERIES: numbers of series of 400 observations, comma-separated
# (default 1000); SIZES: "yes" to measure the object's size (default).
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[1])
counts <- if (length(args) >= 2) {
  as.integer(strsplit(args[2], ",")[[1]])
} else 1000L
cores <- if (length(args) >= 3) as.integer(args[3]) else 16L
rounds <- if (length(args) >= 4) as.integer(args[4]) else 2L
sizes <- length(args) < 5 || args[5] == "yes"
.libPaths(c(lib, .libPaths()))
library(TrudavexT)

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(),
                                                  value = TRUE))),
                 "joint-data.R"))
schedule <- joint_schedule
all <- joint_series(max(counts))
shared <- c("timeOffset", "firstRate")

separate_fit <- function(data) suppressWarnings(
  trudavex_fit_many(data, "unit", observed, time, multiplier, retention,
                    cl = cores))
joint_fit <- function(data) suppressWarnings(
  trudavex_fit_many(data, "unit", observed, time, multiplier, retention,
                    shared = shared, cl = cores))
first <- function(n) all[all$unit %in% unique(all$unit)[seq_len(n)], ]

invisible(joint_fit(first(32)))  # untimed
cat(sprintf("series x %d observations, shared %s, %d forked workers\n\n",
            nrow(schedule), paste(shared, collapse = " and "), cores))
table <- NULL
for (n in counts) {
  d <- first(n)
  for (r in seq_len(rounds)) {
    s <- seconds(separate_fit(d))
    j <- seconds(joint_fit(d))
    fit <- j$value
    o <- fit$optimizer
    table <- rbind(table, data.frame(
      series = n, round = r, separate = s$seconds, joint = j$seconds,
      ratio = j$seconds / s$seconds, steps = o$steps,
      rounds = if (is.null(o$rounds)) NA_integer_ else o$rounds,
      ending = o$ending,
      restarted = if (is.null(o$restarts)) NA_integer_
                  else sum(o$restarts$improved)))
    print(table[nrow(table), ], digits = 3, row.names = FALSE)
  }
  status <- summary(fit)$status
  series <- status[!names(status) %in% c("", "shared")]
  cat(sprintf(paste0("  %d series: shared block %s; series trusted: ",
                     "%d of %d; joint log-likelihood %.3f; timeOffset %.4g ",
                     "(true 2), firstRate %.4g (true 0.4)\n"), n,
              status[["shared"]], sum(series == "trusted"), length(series),
              fit$loglik, coef(fit)[1, "timeOffset"],
              coef(fit)[1, "firstRate"]))
}
cat("\n")
print(table, digits = 3, row.names = FALSE)

# The joint object's size, without the separate fits it keeps (whose size
# is that of trudavex_fit_many()), for growing numbers of series.
if (sizes) {
  n <- max(counts)
  cat("\nsize of the joint fit without its separate fits:\n")
  sizes <- NULL
  for (k in c(n / 4, n / 2, n)) {
    f <- joint_fit(first(k))
    f$separate <- NULL
    sizes <- rbind(sizes, data.frame(
      series = k, MB = as.numeric(utils::object.size(f)) / 1e6))
  }
  sizes$MBperSeries <- sizes$MB / sizes$series
  print(sizes, digits = 3, row.names = FALSE)
}
