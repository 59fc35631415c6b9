# How honest the joint fit's uncertainty is: populations of series that
# share timeOffset and firstRate and differ in secondRate, productionScale
# and defaultRetention, each fitted jointly. For the shared constants and
# for the constants of each population's first series: the bias, and the
# coverage of 95% Wald and profile intervals (an interval with an open side
# counts as covering on that side). For the shared constants beside the
# separate fits of the same series: the width of the intervals on the log
# scale, and how often a separate fit leaves the constant at a limit of
# the model. And how often the likelihood-ratio test of the sharing,
# which holds, rejects it.
#   Rscript bench/joint-simulation.R PACKAGE_LIB [POPULATIONS] [CORES]
# Defaults: 200 populations of 10 series x 200 observations, 16 cores.
# Not part of the tests.
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1]), .libPaths()))
library(TrudavexT)
library(parallel)
populations <- if (length(args) >= 2) as.integer(args[2]) else 200L
cores <- if (length(args) >= 3) as.integer(args[3]) else 16L
seriesPer <- 10L
shared <- c("timeOffset", "firstRate")

base <- attr(trudavex_example, "constants")
schedule <- trudavex_example[seq(1, 400, by = 2),
                             c("time", "multiplier", "retention")]
population <- function() {
  truth <- lapply(seq_len(seriesPer), function(i) {
    k <- base
    k$secondRate <- base$secondRate * exp(rnorm(1, sd = 0.2))
    k$productionScale <- base$productionScale * exp(rnorm(1, sd = 0.2))
    k$defaultRetention <- plogis(qlogis(base$defaultRetention) +
                                   rnorm(1, sd = 0.3))
    k
  })
  data <- do.call(rbind, lapply(seq_len(seriesPer), function(i) {
    m <- trudavex(do.call(trudavex_params, truth[[i]]), schedule$time,
                  schedule$multiplier, schedule$retention)
    data.frame(unit = sprintf("s%02d", i), schedule,
               observed = m[, "output"] +
                 rnorm(nrow(schedule), sd = sqrt(m[, "totalVariance"])))
  }))
  list(truth = truth, data = data)
}

# The natural constants of series 1 and the shared ones, by name.
natural_truth <- function(k) c(timeOffset = k$timeOffset,
                               firstRate = k$firstRate,
                               secondRate = k$secondRate,
                               defaultRetention = k$defaultRetention,
                               productionScale = k$productionScale,
                               dispersion = k$dispersion,
                               retentionTable1 = k$retentionTable,
                               multiplierTable1 = k$multiplierTable)

one <- function(seed) {
  assign(".Random.seed", seed, envir = globalenv())
  p <- population()
  truth <- natural_truth(p$truth[[1]])
  out <- list(error = NA_character_)
  joint <- tryCatch(suppressWarnings(
    trudavex_fit_many(p$data, "unit", observed, time, multiplier, retention,
                      shared = shared)), error = function(e) e)
  if (inherits(joint, "error")) {
    out$error <- conditionMessage(joint)
    return(out)
  }
  parm <- c(shared, paste0("s01:", setdiff(names(truth), shared)))
  out$truth <- truth
  k <- coef(joint)
  out$estimate <- c(unlist(k[1, shared]),
                    unlist(k[1, setdiff(names(truth), shared)]))
  names(out$estimate) <- parm
  out$trusted <- glance_trusted(joint)
  out$wald <- suppressWarnings(confint(joint, parm))
  out$profile <- tryCatch(suppressWarnings(
    confint(joint, parm, method = "profile")), error = function(e)
      matrix(NA_real_, length(parm), 2L))
  # The likelihood-ratio test of the sharing, which holds here.
  out$lrp <- suppressWarnings(anova(joint))[["Pr(>Chisq)"]][2]
  # Wald coverage of every series' own constants, pooled by constant.
  all <- suppressWarnings(confint(joint))
  all <- all[!rownames(all) %in% shared, , drop = FALSE]
  series <- as.integer(sub("^s([0-9]+):.*", "\\1", rownames(all)))
  constant <- sub("^s[0-9]+:", "", rownames(all))
  value <- vapply(seq_along(series), function(j)
    natural_truth(p$truth[[series[j]]])[[constant[j]]], 1)
  out$allSeries <- tapply(all[, 1] <= value & value <= all[, 2], constant,
                          mean)
  # The separate fits the joint fit started from: their Wald intervals of
  # the shared constants, and whether they left them at a limit.
  sep <- joint$separate$fits
  out$separateWidth <- t(vapply(sep, function(f) {
    ci <- suppressWarnings(confint(f, shared))
    log(ci[, 2]) - log(ci[, 1])
  }, numeric(2)))
  out$separateAtLimit <- t(vapply(sep, function(f)
    shared %in% sub("^log\\((-log\\()?([^()]*)\\)?\\)$", "\\2", f$checks$atLimit), logical(2)))
  out
}

glance_trusted <- function(joint) all(summary(joint)$status == "trusted")

set.seed(20261218, kind = "L'Ecuyer-CMRG")
seeds <- vector("list", populations)
s <- .Random.seed
for (i in seq_len(populations)) {
  seeds[[i]] <- s
  s <- nextRNGStream(s)
}
started <- proc.time()[[3]]
results <- mclapply(seeds, one, mc.cores = cores, mc.preschedule = FALSE)
elapsed <- proc.time()[[3]] - started
ok <- vapply(results, function(r) is.na(r$error), TRUE)
cat(sprintf("%d populations of %d series x %d observations, shared %s; %d fitted (%.0f s on %d cores)\n",
            populations, seriesPer, nrow(schedule),
            paste(shared, collapse = " and "), sum(ok), elapsed, cores))
if (any(!ok)) print(table(vapply(results[!ok], function(r) r$error, "")))
r <- results[ok]
cat(sprintf("joint fits passing every check: %d of %d\n",
            sum(vapply(r, function(x) x$trusted, TRUE)), length(r)))

parm <- rownames(r[[1]]$wald)
estimate <- t(vapply(r, function(x) x$estimate, numeric(length(parm))))
truth <- t(vapply(r, function(x) x$truth, numeric(length(parm))))
covers <- function(which) {
  t(vapply(r, function(x) {
    b <- x[[which]]
    lower <- is.na(b[, 1]) | b[, 1] <= x$truth
    upper <- is.na(b[, 2]) | x$truth <= b[, 2]
    lower & upper
  }, logical(length(parm))))
}
open <- t(vapply(r, function(x) is.na(x$profile[, 1]) | is.na(x$profile[, 2]),
                 logical(length(parm))))
fraction <- grepl("Retention|retention", parm)
scaleOf <- function(v) suppressWarnings(
  ifelse(matrix(fraction, nrow(v), ncol(v), byrow = TRUE), log(-log(v)),
         log(v)))
table <- data.frame(
  parameter = parm,
  shared = parm %in% shared,
  meanLogBias = colMeans(scaleOf(estimate) - scaleOf(truth)),
  relativeBias = colMeans(estimate / truth - 1),
  wald95 = colMeans(covers("wald")),
  profile95 = colMeans(covers("profile")),
  profileOpen = colMeans(open))
cat("\nBias (unbounded scale and relative) and coverage of 95% intervals\n")
cat("(per-series rows: the first series of each population)\n\n")
print(table, digits = 3, row.names = FALSE)

lrp <- vapply(r, function(x) x$lrp, 1)
cat(sprintf(paste0("\nlikelihood-ratio test of the sharing (true here): p < 0.05 in %.3f ",
                   "of the populations, p < 0.01 in %.3f (no p-value: %d)\n"),
            mean(lrp < 0.05, na.rm = TRUE), mean(lrp < 0.01, na.rm = TRUE),
            sum(is.na(lrp))))

pooled <- rowMeans(vapply(r, function(x) x$allSeries,
                          numeric(length(r[[1]]$allSeries))))
cat("\nWald 95% coverage of every series' own constants, pooled:\n")
print(round(pooled, 3))

jointWidth <- t(vapply(r, function(x)
  log(x$wald[shared, 2]) - log(x$wald[shared, 1]), numeric(2)))
separateWidth <- do.call(rbind, lapply(r, function(x) x$separateWidth))
atLimit <- do.call(rbind, lapply(r, function(x) x$separateAtLimit))
widths <- data.frame(
  constant = shared,
  jointMedianWidth = apply(jointWidth, 2, median),
  separateMedianWidth = apply(separateWidth, 2, median, na.rm = TRUE),
  separateNoInterval = colMeans(!is.finite(separateWidth)),
  separateAtLimit = colMeans(atLimit))
widths$ratio <- widths$separateMedianWidth / widths$jointMedianWidth
cat("\nWidths of 95% Wald intervals on the log scale: the joint fit's against\n")
cat("each separate fit's (median over the separate fits with an interval)\n\n")
print(widths, digits = 3, row.names = FALSE)
