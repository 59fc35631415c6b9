# Whether a joint fit is at its maximum in every series: populations of
# short series that truly share timeOffset and firstRate, each fitted
# jointly; then every series is refitted alone with the shared constants
# fixed at the joint estimates (trudavex_fit() with them in 'fixed'),
# from its joint values, from its default start and from its separate
# fit, and the gain of the best refit over the series' part of the joint
# log-likelihood is recorded: at the joint maximum none gains. Apart, the
# gain with three jittered copies of the default start besides
# (starts = 4), which may find another mode of a series' own likelihood
# that no fit of it from its default start finds.
#   Rscript bench/sharing-gain.R PACKAGE_LIB [POPULATIONS] [CORES] [SERIES]
# Defaults: 20 populations of 30 series x 30-60 observations, 6 cores.
.libPaths(c(normalizePath(commandArgs(trailingOnly = TRUE)[1]), .libPaths()))
library(TrudavexT)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(),
                                                  value = TRUE))),
                 "sharing-data.R"))
a <- sharing_arguments(list(populations = 20L, cores = 6L, series = 30L))
populations <- a$populations
cores <- a$cores
seriesPer <- a$series
shared <- c("timeOffset", "firstRate")

one <- function(seed) {
  assign(".Random.seed", seed, envir = globalenv())
  d <- sharing_population(seriesPer, 30:60)
  t0 <- proc.time()[[3]]
  joint <- tryCatch(suppressWarnings(trudavex_fit_many(
    d, "unit", observed, time, multiplier, retention, shared = shared)),
    error = function(e) e)
  seconds <- proc.time()[[3]] - t0
  if (inherits(joint, "error"))
    return(list(error = conditionMessage(joint)))
  k <- coef(joint)
  held <- as.list(k[1, shared])
  names <- rownames(k)
  # Each series refitted alone with the shared constants fixed at the
  # joint estimates: from its joint values, from its default start (what
  # trudavex_fit() does), from its separate fit, and from the default
  # start with three jittered copies; the gain of each over the series'
  # part of the joint log-likelihood.
  gains <- t(vapply(seq_along(names), function(i) {
    rows <- d[d$unit == names[i], ]
    part <- joint$seriesLoglik[[names[i]]]
    own <- unlist(k[i, setdiff(names(k), c("unit", shared))])
    own <- own[is.finite(own)]
    separate <- joint$separate$fits[[names[i]]]
    starts <- list(joint = list(start = as.list(own), starts = 1L),
                   default = list(start = NULL, starts = 1L),
                   separate = if (!is.null(separate))
                     list(start = as.list(coef(separate)[setdiff(
                       names(coef(separate)), shared)]), starts = 1L),
                   jittered = list(start = NULL, starts = 4L))
    vapply(starts, function(s) {
      if (is.null(s)) return(NA_real_)
      set.seed(i)
      f <- tryCatch(suppressWarnings(trudavex_fit(
        observed, time, multiplier, retention, data = rows, fixed = held,
        start = s$start, starts = s$starts)), error = function(e) NULL)
      if (is.null(f)) NA_real_ else f$loglik - part
    }, 1)
  }, numeric(4)))
  gain <- apply(gains[, 1:3, drop = FALSE], 1, max, na.rm = TRUE)
  jittered <- pmax(gain, gains[, 4], na.rm = TRUE)
  checks <- trudavex_checks(joint)
  bounded <- checks[checks$check == "bounded" &
                      !checks$part %in% c("", "shared"), ]
  list(error = NA_character_, gain = gain, jittered = jittered,
       seconds = seconds,
       loglik = joint$loglik, steps = joint$optimizer$steps,
       ending = joint$optimizer$ending,
       notBounded = sum(!bounded$ok, na.rm = TRUE),
       series = length(names))
}

seeds <- sharing_seeds(20270101, populations)
started <- proc.time()[[3]]
results <- parallel::mclapply(seeds, one, mc.cores = cores,
                              mc.preschedule = FALSE)
elapsed <- proc.time()[[3]] - started
ok <- vapply(results, function(r) is.na(r$error), TRUE)
cat(sprintf(paste0("%d populations of %d series x 30-60 observations, ",
                   "shared %s: %d joint fits (%.0f s on %d cores)\n"),
            populations, seriesPer, paste(shared, collapse = " and "),
            sum(ok), elapsed, cores))
if (any(!ok)) {
  cat("joint fits that failed:\n")
  print(table(vapply(results[!ok], function(r) r$error, "")))
}
r <- results[ok]
table <- data.frame(
  population = which(ok),
  series = vapply(r, function(x) x$series, 1L),
  largestGain = vapply(r, function(x) max(x$gain, na.rm = TRUE), 1),
  gainsAbove0.01 = vapply(r, function(x) sum(x$gain > 0.01, na.rm = TRUE), 1L),
  totalGain = vapply(r, function(x) sum(pmax(x$gain, 0), na.rm = TRUE), 1),
  largestJittered = vapply(r, function(x) max(x$jittered, na.rm = TRUE), 1),
  notBounded = vapply(r, function(x) x$notBounded, 1L),
  steps = vapply(r, function(x) x$steps, 1L),
  seconds = vapply(r, function(x) x$seconds, 1))
print(table, digits = 3, row.names = FALSE)
cat(sprintf(paste0("\nlargest refit gain over all series (from the joint ",
                   "values, the default start or the separate fit): %.3g; ",
                   "populations with a gain above 0.01: %d of %d\n"),
            max(table$largestGain), sum(table$gainsAbove0.01 > 0),
            nrow(table)))
cat(sprintf(paste0("with three jittered starts besides: largest gain %.3g ",
                   "(series above 0.01: %d)\n"),
            max(table$largestJittered),
            sum(vapply(r, function(x) sum(x$jittered > 0.01, na.rm = TRUE),
                       1L))))
