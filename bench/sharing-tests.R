# How often the tests of the sharing reject: populations of series that
# truly share timeOffset and firstRate (the size of each test at 5%), and
# populations in which firstRate varies between series (their power),
# each fitted jointly and tested against its separate fits by the
# likelihood-ratio test with its chi-square reference and by the
# parametric bootstrap (anova(joint, test = "bootstrap")). Two designs:
# 10 series x 60-400 observations and 30 series x 30-60. Rates with their
# Monte Carlo standard errors, sqrt(r (1 - r) / populations).
#   Rscript bench/sharing-tests.R PACKAGE_LIB [POPULATIONS] [POWER] [NSIM] [CORES] [DESIGNS]
# DESIGNS: which of the two designs to run (1, 2, or 12 for both).
# Defaults: 200 populations for each size, 100 for each power, 39
# simulations per bootstrap (with nsim + 1 a multiple of 20 a true
# sharing is rejected at 5% in exactly 5% of data sets), 6 cores; about
# 40 minutes on 6 cores.
.libPaths(c(normalizePath(commandArgs(trailingOnly = TRUE)[1]), .libPaths()))
library(TrudavexT)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(),
                                                  value = TRUE))),
                 "sharing-data.R"))
a <- sharing_arguments(list(populations = 200L, power = 100L, nsim = 39L,
                            cores = 6L, designs = 12L))
populations <- a$populations
power <- a$power
nsim <- a$nsim
cores <- a$cores
shared <- c("timeOffset", "firstRate")
spread <- 0.4

designs <- list(
  list(label = "10 series x 60-400", series = 10L, sizes = 60:400),
  list(label = "30 series x 30-60", series = 30L, sizes = 30:60))
chosen <- as.integer(strsplit(as.character(a$designs), "")[[1]])
scenarios <- do.call(c, lapply(chosen, function(k) list(
  c(designs[[k]], list(truth = "shared", varying = NULL, n = populations,
                       seed = 20270200L + k)),
  c(designs[[k]], list(truth = sprintf("firstRate varies (sd %.1f on the log scale)",
                                       spread),
                       varying = "firstRate", n = power,
                       seed = 20270300L + k)))))

one <- function(task) {
  assign(".Random.seed", task$seed, envir = globalenv())
  s <- task$scenario
  d <- sharing_population(s$series, s$sizes, varying = s$varying,
                          spread = spread)
  out <- tryCatch({
    joint <- suppressWarnings(trudavex_fit_many(
      d, "unit", observed, time, multiplier, retention, shared = shared))
    a <- suppressWarnings(anova(joint, test = "bootstrap", nsim = nsim))
    list(lr = a[["Pr(>Chisq)"]][2], boot = a[["Pr(boot)"]][2],
         statistic = a$Chisq[2], df = a$Df[2],
         trusted = summary(joint)$status[["shared"]] == "trusted")
  }, error = function(e) list(error = conditionMessage(e)))
  out
}

started <- proc.time()[[3]]
rows <- NULL
for (s in scenarios) {
  seeds <- sharing_seeds(s$seed, s$n)
  t0 <- proc.time()[[3]]
  r <- parallel::mclapply(seeds, function(seed)
    one(list(seed = seed, scenario = s)), mc.cores = cores,
    mc.preschedule = FALSE)
  # A population whose worker died comes back as a try-error.
  r <- lapply(r, function(x) if (is.list(x)) x
              else list(error = paste("worker:", as.character(x))))
  failed <- vapply(r, function(x) !is.null(x$error), TRUE)
  if (any(failed)) {
    cat(sprintf("%s, %s: %d populations failed:\n", s$label, s$truth,
                sum(failed)))
    print(table(vapply(r[failed], function(x) x$error, "")))
  }
  r <- r[!failed]
  rate <- function(p) mean(p <= 0.05)
  se <- function(p) sqrt(rate(p) * (1 - rate(p)) / length(p))
  lr <- vapply(r, function(x) x$lr, 1)
  boot <- vapply(r, function(x) x$boot, 1)
  rows <- rbind(rows, data.frame(
    design = s$label, truth = s$truth, populations = length(r),
    LR = rate(lr), LR.se = se(lr), bootstrap = rate(boot),
    bootstrap.se = se(boot),
    meanStatisticOverDf = mean(vapply(r, function(x) x$statistic / x$df, 1)),
    minutes = (proc.time()[[3]] - t0) / 60))
  print(rows[nrow(rows), ], digits = 3, row.names = FALSE)
}
cat(sprintf(paste0("\nRejection at 5%% (p <= 0.05) by the likelihood-ratio ",
                   "test (chi-square) and the parametric bootstrap (%d ",
                   "simulations each), with Monte Carlo standard errors; ",
                   "%.0f minutes on %d cores\n\n"), nsim,
            (proc.time()[[3]] - started) / 60, cores))
print(rows, digits = 3, row.names = FALSE)
