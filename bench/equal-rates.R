# The two forms of the model near equal rates, side by side (see
# bench/equal-rates.sh).
#   Rscript bench/equal-rates.R PACKAGE_LIB DIRECT_LIB STABLE_LIB
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1]), .libPaths()))
library(TrudavexT)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(),
                                         value = TRUE)))
source(file.path(here, "..", "tests", "testthat", "helper-reference.R"))
options(width = 150)
forms <- lapply(c(direct = args[2], stable = args[3]), function(lib) {
  dll <- dyn.load(file.path(lib, "TrudavexT", "libs", "TrudavexTfit.so"))
  lapply(c(moments = "C_seriesMoments", hessian = "C_seriesLoglikHessian",
           third = "C_seriesLoglikThird"), getNativeSymbolInfo, PACKAGE = dll)
})

# 200 observations like the example's, both tables, with the rates near
# 0.3 (the higher one fixed), in both variants.
set.seed(1)
n <- 200L
constants <- list(timeOffset = 0.7, firstRate = 0.3, secondRate = 0.29,
                  defaultRetention = 0.6, productionScale = 20,
                  dispersion = 0.4, retentionTable = 0.8,
                  multiplierTable = 1.5)
x0 <- unname(do.call(trudavex_params, constants))
times <- cumsum(rexp(n, 0.5)) + 0.1
multiplier <- sample(1:2, n, replace = TRUE)
retention <- sample(0:1, n, replace = TRUE)
directions <- matrix(rnorm(2 * length(x0)), ncol = 2)

relative <- function(a, b) max(abs(a - b)) / max(abs(b), 1e-300)
rows <- list()
for (rateTerm in c(FALSE, TRUE)) {
  out <- trudavex(x0, times, multiplier, retention, 1, 1, rateTerm)
  observed <- out[, "output"] + sqrt(out[, "totalVariance"]) * rnorm(n)
  series <- TrudavexT:::likelihood_series(observed, times, multiplier,
                                          retention, 1, 1, rateTerm)$native
  for (separation in c(10^-seq(1, 12, by = 0.5), 0)) {
    x <- x0
    x[3] <- x[2] + log1p(-separation)  # secondRate below firstRate
    at <- lapply(forms, function(f) list(
      moments = .Call(f$moments, series, x),
      hessian = .Call(f$hessian, series, x, NULL),
      third = .Call(f$third, series, x, directions)))
    reference <- reference_near_equal(x, times, multiplier, 1L, retention,
                                      1L, n, rateTerm)
    value_error <- function(form) {
      m <- at[[form]]$moments
      if (anyNA(m)) return(NA)
      max(abs(m / reference - 1))
    }
    d <- at$direct; s <- at$stable
    rows[[length(rows) + 1L]] <- data.frame(
      variant = if (rateTerm) "rate term" else "base",
      separation = sprintf("%.0e", separation),
      `direct moments` = sprintf("%.1e", value_error("direct")),
      `stable moments` = sprintf("%.1e", value_error("stable")),
      `value` = sprintf("%.1e", relative(as.vector(d$hessian),
                                         as.vector(s$hessian))),
      gradient = sprintf("%.1e", relative(attr(d$hessian, "gradient"),
                                          attr(s$hessian, "gradient"))),
      Hessian = sprintf("%.1e", relative(attr(d$hessian, "hessian"),
                                         attr(s$hessian, "hessian"))),
      third = sprintf("%.1e", relative(d$third, s$third)),
      check.names = FALSE)
  }
}
cat("Moments: largest relative error of output and totalVariance against",
    "the quadrature reference;\nvalue, gradient, Hessian, third: largest",
    "difference between the two forms relative to the largest element.\n")
print(do.call(rbind, rows), row.names = FALSE, right = TRUE)
