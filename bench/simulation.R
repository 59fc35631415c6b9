# How well the fit recovers known constants: data sets simulated from the
# constants of trudavex_example on its own schedule (400 observations) and
# on every 10th row of it (40), each fitted; per constant the bias, the
# standard errors against the spread of the estimates, and the coverage of
# 95% Wald and profile intervals.
#   Rscript bench/simulation.R PACKAGE_LIB [DATA_SETS] [CORES] [SIZES]
# SIZES is "400", "40" or "400,40" (the default).
# CORES defaults to TRUDAVEX_CORES, else min(8, detectCores()). 1000 data
# sets of each size take about 5 minutes on 16 cores. Not part of the tests.
#
# The smaller schedule thins the example's rows instead of taking the first
# 40: thinning keeps the whole time course (the first 40 rows end before the
# long decay that carries secondRate), so the comparison is one of size,
# not of design. Every 10th row still uses both levels of both factors.
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1]), .libPaths()))
library(TrudavexT)
library(parallel)
dataSets <- if (length(args) >= 2) as.integer(args[2]) else 1000L
cores <- if (length(args) >= 3) as.integer(args[3]) else
  as.integer(Sys.getenv("TRUDAVEX_CORES", min(8L, detectCores())))
sizes <- if (length(args) >= 4) strsplit(args[4], ",")[[1]] else c("400", "40")
stopifnot(dataSets >= 1L, cores >= 1L, all(sizes %in% c("400", "40")))

truthList <- attr(trudavex_example, "constants")
truthParams <- do.call(trudavex_params, truthList)
truth <- unlist(truthList)
names(truth) <- c("timeOffset", "firstRate", "secondRate", "defaultRetention",
                  "productionScale", "dispersion", "retentionTable1",
                  "multiplierTable1")

schedules <- list(
  "400" = trudavex_example[c("time", "multiplier", "retention")],
  "40" = trudavex_example[seq(1, 400, by = 10),
                          c("time", "multiplier", "retention")])
for (s in schedules)
  stopifnot(all(table(s$multiplier) > 0), all(table(s$retention) > 0))

# One data set: simulate, fit, intervals. Warnings are counted, not shown.
one <- function(schedule, seed) {
  assign(".Random.seed", seed, envir = globalenv())
  model <- trudavex(truthParams, schedule$time, schedule$multiplier,
                    schedule$retention)
  schedule$observed <- model[, "output"] +
    rnorm(nrow(schedule), sd = sqrt(model[, "totalVariance"]))
  k <- length(truth)
  empty <- rep(NA_real_, k)
  out <- list(estimate = empty, se = empty, wald = matrix(NA_real_, k, 2),
              profile = matrix(NA_real_, k, 2), trusted = NA,
              error = NA_character_,
              restarts = 0L, open = character(0), checks = character(0),
              seconds = NA_real_)
  started <- proc.time()[[3]]
  # The one-line warning of failed checks is read from the checks instead.
  fit <- tryCatch(suppressWarnings(trudavex_fit(observed, time, multiplier,
                                                retention, data = schedule)),
                  error = function(e) e)
  if (inherits(fit, "error")) {
    out$error <- paste("fit:", conditionMessage(fit))
    return(out)
  }
  out$estimate <- coef(fit)
  checks <- trudavex_checks(fit)
  out$trusted <- all(checks$ok)
  # The failed checks; "bounded" with the constants at a limit and the side.
  limits <- fit$checks$limits
  out$checks <- ifelse(checks$check == "bounded",
                       paste("bounded:", paste(limits$parameter, limits$side,
                                               collapse = ", ")),
                       checks$check)[!checks$ok]
  if (!is.null(fit$vcov)) out$se <- suppressWarnings(sqrt(diag(vcov(fit))))
  out$wald <- suppressWarnings(confint(fit))
  profiled <- tryCatch(withCallingHandlers(
    confint(fit, method = "profile"),
    warning = function(w) {
      message <- conditionMessage(w)
      if (grepl("not at the optimum", message))
        out$restarts <<- out$restarts + 1L
      if (grepl("does not reach", message))
        out$open <<- c(out$open, sub(".*side \\((.*)\\): that end.*", "\\1",
                                     message))
      invokeRestart("muffleWarning")
    }), error = function(e) e)
  if (inherits(profiled, "error"))
    out$error <- paste("profile:", conditionMessage(profiled))
  else out$profile <- profiled
  out$seconds <- proc.time()[[3]] - started
  out
}

RNGkind("L'Ecuyer-CMRG")
set.seed(20261218)
# One stream per data set, so the results do not depend on the cores.
streams <- vector("list", dataSets)
streams[[1]] <- .Random.seed
for (i in seq_len(dataSets)[-1]) streams[[i]] <- nextRNGStream(streams[[i - 1]])

summarise <- function(results) {
  grab <- function(field) do.call(rbind, lapply(results, `[[`, field))
  estimate <- grab("estimate")
  se <- grab("se")
  # Coverage with an NA end as a miss, and with an open end read as
  # unbounded on that side (what an open side says about the constant).
  covers <- function(field) {
    lower <- t(vapply(results, function(r) r[[field]][, 1], truth))
    upper <- t(vapply(results, function(r) r[[field]][, 2], truth))
    inside <- sweep(lower, 2, truth, "<=") & sweep(upper, 2, truth, ">=")
    inside[is.na(inside)] <- FALSE
    above <- sweep(lower, 2, truth, "<=")
    below <- sweep(upper, 2, truth, ">=")
    above[is.na(above)] <- TRUE
    below[is.na(below)] <- TRUE
    usable <- vapply(results, function(r) is.na(r$error), NA)
    fraction <- names(truth) %in% c("defaultRetention", "retentionTable1")
    oneSided <- (!is.na(lower) & lower == 0) | (!is.na(upper) & upper == Inf) |
      (!is.na(upper) & sweep(upper, 2, ifelse(fraction, 1, Inf), "=="))
    list(cover = colMeans(inside),
         unbounded = colMeans(above & below & usable),
         open = colSums(is.na(lower) | is.na(upper)),
         oneSided = colSums(oneSided))
  }
  fitted <- !is.na(estimate[, 1])
  wald <- covers("wald")
  profile <- covers("profile")
  mean_est <- colMeans(estimate[fitted, , drop = FALSE])
  data.frame(
    truth = truth, mean = mean_est, bias = mean_est - truth,
    relBias = (mean_est - truth) / truth,
    medRelBias = apply(estimate[fitted, , drop = FALSE], 2, median) / truth -
      1,
    meanSE = colMeans(se, na.rm = TRUE),
    sdEst = apply(estimate[fitted, , drop = FALSE], 2, sd),
    wald95 = wald$cover, waldNA = wald$open,
    profile95 = profile$cover, profileOpen = profile$open,
    profileOneSided = profile$oneSided,
    openUnbounded95 = profile$unbounded,
    check.names = FALSE)
}

started <- Sys.time()
for (size in sizes) {
  t0 <- Sys.time()
  results <- mclapply(streams, function(seed) one(schedules[[size]], seed),
                      mc.cores = cores, mc.preschedule = FALSE)
  crashed <- vapply(results, inherits, NA, "try-error")
  if (any(crashed)) stop("a worker failed: ", results[crashed][[1]])
  errors <- vapply(results, function(r) r$error, "")
  trusted <- vapply(results, function(r) r$trusted, NA)
  cat(sprintf(paste0("\n== %s observations, %d data sets (%.0f s on %d ",
                     "cores) ==\n"), size, dataSets,
              as.numeric(difftime(Sys.time(), t0, units = "secs")), cores))
  cat(sprintf(paste0("fits that failed their checks: %d; without standard ",
                     "errors: %d; errors: %d; profiles that moved the ",
                     "optimum: %d (in %d data sets)\n"),
              sum(!trusted, na.rm = TRUE),
              sum(vapply(results, function(r) anyNA(r$se), NA)),
              sum(!is.na(errors)),
              sum(vapply(results, function(r) r$restarts, 0L)),
              sum(vapply(results, function(r) r$restarts > 0L, NA))))
  if (any(!is.na(errors)))
    print(utils::head(table(errors[!is.na(errors)]), 5))
  failedChecks <- unlist(lapply(results, `[[`, "checks"))
  if (length(failedChecks)) {
    cat("checks that failed (fits can fail several):\n")
    print(table(failedChecks))
  }
  reasons <- unlist(lapply(results, `[[`, "open"))
  if (length(reasons)) {
    cat("why the open ends of the profile intervals are open:\n")
    print(table(reasons))
  }
  table <- summarise(results)
  print(format(table, digits = 3), quote = FALSE)
  cat("(wald95, profile95: an NA end counts as not covering; waldNA,",
      "profileOpen: intervals with an NA end; profileOneSided: intervals",
      "reaching a limit of the model (0, Inf, or 1 for a fraction);",
      "openUnbounded95: coverage with an NA end read as unbounded)\n")
  good <- which(trusted)
  if (length(good) < length(results) && length(good) > 1) {
    cat(sprintf("-- the %d fits that passed their checks --\n", length(good)))
    print(format(summarise(results[good]), digits = 3), quote = FALSE)
  }
}
cat(sprintf("\ntotal %.1f minutes\n",
            as.numeric(difftime(Sys.time(), started, units = "mins"))))
