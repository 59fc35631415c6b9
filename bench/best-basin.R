# Whether the default fit finds the best basin of short series: for every
# series of concentrations after a dose in the data sets that ship with R
# and nlme (Theoph with its zeros at time 0 blanked, Indometh,
# Cefamandole, Remifentanil; see bench/real-data.R for why these), the
# default fit against the best of 100 random starts (seed fixed per
# series): nlminb in the fit's box from the default start moved by
# N(0, 3^2) in every element on the unbounded scale (clipped to the box),
# far wider than the jitter of 'starts' (sd 1), which on these data finds
# no better maximum than the default fit's, and each of firstRate,
# timeOffset, defaultRetention and dispersion put near its limit (Inf, 0,
# 0, 0: 5 inside the edge of the box) with chance 1/4; the best of them
# and the default fit. Counts the series where the default fit is short
# by more than 0.1, how many of those say so (startsAgree fails, with the gain; or any check other than bounded
# fails), the worst shortfall, and the cost of a default fit (median
# evaluations of value and gradient over all its starts, median time).
#   Rscript bench/best-basin.R PACKAGE_LIB [CORES] [OUT_CSV]
# Run it on two libraries (before and after a change) to compare. Under a
# minute on 3 cores.
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1]), .libPaths()))
suppressMessages(library(TrudavexT))
library(parallel)
cores <- if (length(args) >= 2) as.integer(args[2]) else 3L
out <- if (length(args) >= 3) args[3] else NULL

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(),
                                                value = TRUE))),
                 "real-data-sets.R"))
sets <- sets[vapply(sets, function(s) s$kind == "dose", TRUE)]
everything <- unlist(lapply(names(sets), series_of), recursive = FALSE)
# Shorter series of the same courses, where the likelihood has more
# maxima: of the observed values of every series, every other one
# ("halved") and two of every three ("thinned"), each a set of its own
# per data set.
shorter <- function(p, label, keep) {
  p$t <- p$t[!is.na(p$y)]
  p$y <- p$y[!is.na(p$y)]
  at <- which(keep(seq_along(p$y)))
  list(set = paste(p$set, label), series = p$series, y = p$y[at],
       t = p$t[at])
}
everything <- c(everything,
                lapply(everything, shorter, "halved", function(i) i %% 2 == 1),
                lapply(everything, shorter, "thinned", function(i) i %% 3 != 0))
everything <- Filter(function(p) sum(!is.na(p$y)) >= 6L, everything)
quiet <- function(expr) suppressWarnings(expr)

# The highest log-likelihood of 100 random starts, each run by nlminb in
# the fit's box.
random_best <- function(p, fit, seed) {
  fns <- trudavex_objective(p$y, p$t)
  centre <- fit$starts$from[[1]]
  box <- TrudavexT:::fit_box(names(centre), fit$series)
  corner <- c("log(firstRate)" = box$upper[["log(firstRate)"]] - 5,
              "log(timeOffset)" = box$lower[["log(timeOffset)"]] + 5,
              "log(-log(defaultRetention))" =
                box$upper[["log(-log(defaultRetention))"]] - 5,
              "log(dispersion)" = box$lower[["log(dispersion)"]] + 5)
  set.seed(seed)
  values <- vapply(1:100, function(k) {
    from <- centre + stats::rnorm(length(centre), sd = 3)
    # Each constant that has a corner is put near it with chance 1/4.
    near <- stats::runif(length(corner)) < 0.25
    from[names(corner)[near]] <- corner[near]
    from <- pmin(pmax(from, box$lower), box$upper)
    if (!is.finite(fns$fn(from))) return(-Inf)
    run <- tryCatch(stats::nlminb(from, fns$fn, fns$gr, lower = box$lower,
                                  upper = box$upper,
                                  control = list(eval.max = 2000,
                                                 iter.max = 1000)),
                    error = function(e) NULL)
    if (is.null(run) || !is.finite(run$objective)) -Inf else -run$objective
  }, 0)
  max(values)
}

one <- function(i) {
  p <- everything[[i]]
  t0 <- proc.time()[[3]]
  fit <- tryCatch(quiet(trudavex_fit(p$y, p$t)), error = function(e) e)
  seconds <- proc.time()[[3]] - t0
  if (inherits(fit, "error"))
    return(data.frame(set = p$set, series = p$series, nobs = NA,
                      default = NA, best100 = NA, short = NA, status = NA,
                      failed = conditionMessage(fit), startsAgree = NA,
                      starts = NA, evaluations = NA, seconds = NA))
  best <- max(random_best(p, fit, 5000L + i), fit$loglik)
  checks <- trudavex_checks(fit)
  failed <- checks$check[checks$ok %in% FALSE]
  data.frame(set = p$set, series = p$series, nobs = sum(!is.na(p$y)),
             default = fit$loglik, best100 = best, short = best - fit$loglik,
             status = TrudavexT:::verdict_status(checks)[[1]],
             failed = paste(failed, collapse = ","),
             startsAgree = !"startsAgree" %in% failed,
             starts = nrow(fit$starts),
             evaluations = sum(fit$starts$evaluations), seconds = seconds)
}

started <- proc.time()[[3]]
table <- do.call(rbind, mclapply(seq_along(everything), one,
                                 mc.cores = cores, mc.preschedule = FALSE))
if (!is.null(out)) utils::write.csv(table, out, row.names = FALSE)
cat(sprintf("%d series of %d data sets, %.0f s on %d cores\n\n",
            nrow(table), length(sets), proc.time()[[3]] - started, cores))
summary_of <- function(rows) {
  short <- rows[!is.na(rows$short) & rows$short > 0.1, ]
  data.frame(
    series = nrow(rows), errors = sum(is.na(rows$short)),
    within = sprintf("%.1f%%", 100 * mean(rows$short <= 0.1, na.rm = TRUE)),
    short = nrow(short), byStarts = sum(!short$startsAgree),
    flagged = sum(short$status == "cannot be trusted"),
    worst = round(max(c(0, rows$short), na.rm = TRUE), 3),
    worstUnsaid = round(max(c(0, short$short[short$startsAgree])), 3),
    medianEvaluations = stats::median(rows$evaluations, na.rm = TRUE),
    meanStarts = round(mean(rows$starts, na.rm = TRUE), 1),
    medianMs = round(1000 * stats::median(rows$seconds, na.rm = TRUE), 1))
}
summary <- rbind(do.call(rbind, lapply(split(table, table$set)[
                                         unique(table$set)],
                                       summary_of)),
                 all = summary_of(table))
print(summary)
cat(paste0("\n  within: default fit within 0.1 of the best of 100 starts;",
           " short: more than 0.1 below it;\n  byStarts: of those, how many",
           " fail startsAgree (which gives the gain); flagged: how many",
           " 'cannot be trusted';\n  worstUnsaid: the largest shortfall",
           " that startsAgree does not report\n"))
short <- table[!is.na(table$short) & table$short > 0.1, ]
if (nrow(short)) {
  cat("\nSeries short of the best of 100 by more than 0.1:\n")
  print(short[c("set", "series", "nobs", "short", "status", "failed")],
        row.names = FALSE)
}
