# trudavex_objective()$fn against the bare .Call it makes (the compiled
# log-likelihood of the prepared series) and against the bare entry point
# .Call(C_Trudavex) with the same data already converted, at n = 400 and
# 100,000, interleaved in one process (interleaved.R); $gr against the
# bare gradient call beside them.
#   Rscript bench/objective.R PACKAGE_LIB BENCH_LIB
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1]), normalizePath(args[2]), .libPaths()))
library(TrudavexT)

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(),
                                                  value = TRUE))),
                 "interleaved.R"))

entry_point <- TrudavexT:::C_Trudavex
value_routine <- TrudavexT:::C_seriesLoglik
gradient_routine <- TrudavexT:::C_seriesLoglikGradient
params <- do.call(trudavex_params, attr(trudavex_example, "constants"))
bare <- unname(params)
calls_for <- function(n) {
  # The example's constants at n times spread over its 200 time units,
  # each category at random, every 50th value missing.
  set.seed(n)
  times <- cumsum(stats::rexp(n))
  times <- times * (200 / times[n])
  codes_m <- sample(1:2, n, replace = TRUE)
  codes_r <- sample(0:1, n, replace = TRUE)
  multiplier <- factor(codes_m, labels = c("standard", "boosted"))
  retention <- factor(codes_r, labels = c("default", "high"))
  model <- trudavex(params, times, multiplier, retention)
  observed <- model[, "output"] +
    stats::rnorm(n, sd = sqrt(model[, "totalVariance"]))
  observed[seq(7, n, by = 50)] <- NA
  obj <- trudavex_objective(observed, times, multiplier, retention)
  held <- trudavex_objective(observed, times, multiplier, retention,
                             fixed = list(timeOffset = 2, dispersion = 0.3))
  native <- obj$series$native
  x <- params[names(obj$par)]
  y <- params[names(held$par)]
  stopifnot(identical(obj$fn(x), -.Call(value_routine, native, bare)),
            identical(held$fn(y), obj$fn(held$full(y))))
  # An optimiser holds the functions it was given: they are taken out of
  # the object once, as optim() and nlminb() take them.
  fn <- obj$fn
  fnHeld <- held$fn
  gr <- obj$gr
  list(
    `.Call(C_Trudavex)` = function() .Call(entry_point, bare, times, codes_m,
                                           1L, codes_r, 1L, n),
    `.Call(value)` = function() .Call(value_routine, native, bare),
    `fn` = function() fn(x),
    `fn, 2 fixed` = function() fnHeld(y),
    `.Call(gradient)` = function() .Call(gradient_routine, native, bare),
    `gr` = function() gr(x))
}

rows <- list()
for (n in c(400L, 100000L)) {
  calls <- calls_for(n)
  gc()
  t <- time_interleaved(calls, n, if (n > 1000) 60L else 400L)
  against <- c(`fn` = ".Call(value)", `fn, 2 fixed` = ".Call(value)",
               `gr` = ".Call(gradient)", `.Call(value)` = ".Call(C_Trudavex)")
  for (what in names(against))
    rows[[length(rows) + 1L]] <- data.frame(
      n = format(n, big.mark = ","), call = what, against = against[[what]],
      `call (us)` = round(t[[what]] * 1e6, 2),
      `against (us)` = round(t[[against[[what]]]] * 1e6, 2),
      ratio = round(t[[what]] / t[[against[[what]]]], 3),
      `ratio to C_Trudavex` = round(t[[what]] / t[[".Call(C_Trudavex)"]], 3),
      check.names = FALSE)
}
res <- do.call(rbind, rows)
print(res, row.names = FALSE, right = TRUE)
fn <- res[res$call %in% c("fn", "fn, 2 fixed"), ]
cat(sprintf("\nfn against the bare .Call it makes (target 1.10): %s\n",
            paste(sprintf("%s at n = %s: %.3f (%s)", fn$call, fn$n, fn$ratio,
                          ifelse(fn$ratio <= 1.10, "met", "NOT met")),
                  collapse = "; ")))
