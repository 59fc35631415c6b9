# The exact Hessian of a series' negative log-likelihood (series_hessian(),
# what single and joint fits take) against differences of the exact
# gradient (difference_hessian(), what a population fit's own constants
# take, having no exact one): central with steps of 1e-4 (what single fits took),
# forward with 1e-4 (what joint fits took on the way) and central with
# 1e-5 (hessian_step, the population's). At the optimum of the example
# and of a few subjects of Indometh and Theoph (found by nlminb on the
# objective), each against a Richardson-extrapolated reference (of the
# exact gradient): the largest difference of an element relative to the
# largest element, and of a standard error (from the inverse), with the
# time per Hessian.
#   Rscript bench/hessian.R PACKAGE_LIB
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1]), .libPaths()))
library(TrudavexT)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(),
                                         value = TRUE)))
source(file.path(here, "real-data-sets.R"))
source(file.path(here, "..", "tests", "testthat", "helper-derivatives.R"))
ns <- asNamespace("TrudavexT")

data(trudavex_example, package = "TrudavexT")
cases <- list(example = list(trudavex_example$observed, trudavex_example$time,
                             trudavex_example$multiplier,
                             trudavex_example$retention))
for (set in c("Indometh", "Theoph")) for (p in series_of(set)[1:3])
  cases[[paste(set, p$series)]] <- list(p$y, p$t)

# Seconds per call of f, over batches of about 0.2 s.
per_call <- function(f) {
  n <- 1L
  repeat {
    t <- system.time(for (k in seq_len(n)) f())[["elapsed"]]
    if (t >= 0.2) return(t / n)
    n <- n * 4L
  }
}

rows <- list()
# Forward differences of the gradient, symmetrised (what joint fits took
# on the way, and the population's outer problem takes).
forward_hessian <- function(gr, par, step) {
  centre <- gr(par)
  h <- vapply(seq_along(par), function(k) {
    e <- step * max(1, abs(par[[k]]))
    ahead <- replace(par, k, par[[k]] + e)
    (gr(ahead) - centre) / (ahead[[k]] - par[[k]])
  }, numeric(length(par)))
  unname((h + t(h)) / 2)
}

for (name in names(cases)) {
  obj <- do.call(trudavex_objective, cases[[name]])
  fit <- suppressWarnings(do.call(trudavex_fit, cases[[name]]))
  par <- coef(fit, scale = "unbounded")[names(obj$par)]
  # The standard errors of the constants the data bound (those at a limit
  # have none).
  v <- vcov(fit, scale = "unbounded")
  if (is.null(v)) next
  d <- diag(v)[names(par)]
  bounded <- !is.na(d) & d > 0
  reference <- richardson_jacobian(obj$gr, par)
  reference <- (reference + t(reference)) / 2
  gradients <- function(points) vapply(points, obj$gr, numeric(length(par)))
  at <- seq_along(par)
  hessians <- list(
    exact = function() unname(obj$he(par)),
    "central 1e-4" = function()
      ns$difference_hessian(gradients, par, at, 1e-4),
    "forward 1e-4" = function() forward_hessian(obj$gr, par, 1e-4),
    "central 1e-5" = function()
      ns$difference_hessian(gradients, par, at, 1e-5))
  se <- function(h) sqrt(diag(solve(h[bounded, bounded, drop = FALSE])))
  for (what in names(hessians)) {
    h <- hessians[[what]]()
    rows[[length(rows) + 1L]] <- data.frame(
      series = name, p = length(par), bounded = sum(bounded), hessian = what,
      element = max(abs(h - reference)) / max(abs(reference)),
      se = max(abs(se(h) / se(reference) - 1)),
      "exact.element" = max(abs(h - hessians$exact())) /
        max(abs(hessians$exact())),
      "exact.se" = max(abs(se(h) / se(hessians$exact()) - 1)),
      "ms" = 1e3 * per_call(hessians[[what]]), check.names = FALSE)
  }
}
table <- do.call(rbind, rows)
options(width = 200)
cat("Against the Richardson reference (element: largest difference / largest",
    "element; se: largest relative difference of a standard error), and",
    "against the exact Hessian; milliseconds per Hessian\n")
print(format(table, digits = 3), row.names = FALSE)
cat("\nWorst over the series, by kind of Hessian:\n")
worst <- aggregate(table[c("element", "se", "exact.element", "exact.se", "ms")],
                   table["hessian"], max)
print(format(worst, digits = 3), row.names = FALSE)
