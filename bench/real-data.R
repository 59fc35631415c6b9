# The fit's verdicts on data that ship with R: every data set of a
# positive response over time per subject (datasets, nlme), each subject a
# series fitted alone. Per series:
#   - the default fit against the best of 20 starts (starts = 20, seeded
#     per series): how far short the default is, and whether a failed
#     check says so;
#   - the checks that fail, and the fit's status;
#   - how far the log-likelihood at the default fit is rounding: its
#     scatter about a quadratic along 4 lines through the fit (steps of up
#     to 1e-6 on the unbounded scale), which a maximum that rounding made
#     shows as tenths;
#   - every end of the profile intervals (95 %) of every free constant
#     against a refit with that constant fixed at the end (starts = 20):
#     a finite end should cost the cutoff 1.92 in log-likelihood, an end at
#     a limit of the model (refitted at |x| = 20 on the unbounded scale)
#     less than the cutoff;
#   - raw Theoph (zeros at time 0 kept): which fits the likelihood-bounded
#     check finds unbounded, and what it names.
#   Rscript bench/real-data.R PACKAGE_LIB [CORES] [OUT_DIR]
# CORES defaults to TRUDAVEX_CORES, else 6. Writes the table per series
# to OUT_DIR/real-data-series.csv and the profile ends to
# OUT_DIR/real-data-ends.csv (OUT_DIR defaults to the working directory)
# and prints the summaries. About 4 minutes on 6 cores. Not part of the
# tests.
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1]), .libPaths()))
suppressMessages(library(TrudavexT))
library(parallel)
cores <- if (length(args) >= 2) as.integer(args[2]) else
  as.integer(Sys.getenv("TRUDAVEX_CORES", 6L))
out <- if (length(args) >= 3) args[3] else "."

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(),
                                                value = TRUE))),
                 "real-data-sets.R"))
everything <- unlist(lapply(names(sets), series_of), recursive = FALSE)

quiet <- function(expr) suppressWarnings(expr)
cutoff <- qchisq(0.95, 1) / 2

# The scatter of the objective fn about a quadratic along 4 random lines
# through x (41 points each, up to 1e-6 either side): 0 up to rounding of
# a smooth function, tenths where the model's values are rounding.
rounding_scatter <- function(fn, x, seed) {
  set.seed(seed)
  s <- seq(-1e-6, 1e-6, length.out = 41)
  max(vapply(1:4, function(r) {
    u <- stats::rnorm(length(x))
    v <- vapply(s, function(a) fn(x + a * u / sqrt(sum(u^2))), 0)
    if (!all(is.finite(v))) return(NA_real_)
    diff(range(stats::residuals(stats::lm(v ~ s + I(s^2)))))
  }, 0))
}

# A refit with one constant fixed at a natural value: the better of the
# best of 20 starts (the default start and 19 jittered about it) and a
# fit started from the profile's own point nearest the end (state, the
# other constants on the unbounded scale), so that a path the profile
# followed far from the default start is not taken for a worse basin.
# Its log-likelihood.
refit_at <- function(p, name, value, seed, state) {
  fixed <- if (is.null(names(value))) stats::setNames(list(value), name)
           else as.list(value)
  set.seed(seed)
  wide <- tryCatch(quiet(trudavex_fit(p$y, p$t, fixed = fixed, starts = 20)),
                   error = function(e) NULL)
  near <- tryCatch(quiet(trudavex_fit(p$y, p$t, fixed = fixed,
                                      start = state)),
                   error = function(e) NULL)
  lls <- c(if (!is.null(wide)) wide$loglik, if (!is.null(near)) near$loglik)
  if (length(lls)) max(lls) else NA_real_
}

# The other constants at the profile's point nearest value on a side.
nearest_state <- function(table, name, value, side) {
  k <- which.min(abs(table$unbounded - TrudavexT:::to_unbounded(value, name)))
  state <- table$coefficients[k, ]
  state[names(state) != TrudavexT:::unbounded_names(name)]
}

# A constant at the limit of a side as fixed takes it: on the unbounded
# scale, at the edge of the fit's box on that side (where a profile
# declares the limit); the natural lower side of a fraction is the upper
# edge on the unbounded scale.
limit_value <- function(fit, name, side) {
  unbounded <- TrudavexT:::unbounded_names(name)
  box <- TrudavexT:::fit_box(unbounded, fit$series)
  fraction <- TrudavexT:::is_fraction_name(name)
  down <- (side == "lower") != fraction
  stats::setNames(if (down) box$lower else box$upper, unbounded)
}

one <- function(i) {
  p <- everything[[i]]
  seed <- 1000L + i
  t0 <- proc.time()[[3]]
  fit <- tryCatch(quiet(trudavex_fit(p$y, p$t)), error = function(e) e)
  seconds <- proc.time()[[3]] - t0
  if (inherits(fit, "error"))
    return(list(series = data.frame(set = p$set, kind = p$kind,
                                    series = p$series, error =
                                      conditionMessage(fit))))
  scatter <- rounding_scatter(trudavex_objective(p$y, p$t)$fn,
                              coef(fit, scale = "unbounded"), seed)
  set.seed(seed)
  best <- quiet(trudavex_fit(p$y, p$t, starts = 20))
  checks <- trudavex_checks(fit)
  failed <- checks$check[checks$ok %in% FALSE]
  status <- TrudavexT:::verdict_status(checks)[[1]]
  row <- data.frame(
    set = p$set, kind = p$kind, series = p$series,
    nobs = sum(!is.na(p$y)), default = fit$loglik, best20 = best$loglik,
    short = best$loglik - fit$loglik, status = status,
    failed = paste(failed, collapse = ","),
    startsAgree = !"startsAgree" %in% failed,
    starts = nrow(fit$starts), evaluations = sum(fit$starts$evaluations),
    seconds = seconds, scatter = scatter, error = "")
  # The profile ends against refits.
  ends <- NULL
  prof <- tryCatch(quiet(profile(fit)), error = function(e) NULL)
  if (!is.null(prof)) {
    ci <- quiet(confint(prof))
    top <- attr(prof, "loglik")
    for (name in rownames(ci)) for (k in 1:2) {
      end <- ci[name, k]
      side <- c("lower", "upper")[k]
      if (is.na(end)) {
        ends <- rbind(ends, data.frame(set = p$set, series = p$series,
                                       constant = name, side = side,
                                       end = NA, kind = "open", cost = NA))
        next
      }
      limit <- !is.finite(end) || end == 0 ||
        (name == "defaultRetention" || startsWith(name, "retentionTable")) &&
        end == 1
      value <- if (limit) limit_value(fit, name, side) else end
      near <- if (limit) TrudavexT:::to_natural(value, name) else value
      ll <- refit_at(p, name, value, seed + k,
                     nearest_state(prof[[name]], name, near, side))
      ends <- rbind(ends, data.frame(
        set = p$set, series = p$series, constant = name, side = side,
        end = end, kind = if (limit) "limit" else "finite",
        cost = top - ll))
    }
  }
  list(series = row, ends = ends)
}

started <- proc.time()[[3]]
results <- mclapply(seq_along(everything), one, mc.cores = cores,
                    mc.preschedule = FALSE)
bad <- vapply(results, inherits, TRUE, "try-error")
if (any(bad)) stop("a series failed in the study: ",
                   conditionMessage(attr(results[[which(bad)[1]]],
                                         "condition")))
table <- do.call(rbind, lapply(results, function(r) {
  s <- r$series
  for (n in c("nobs", "default", "best20", "short", "status", "failed",
              "startsAgree", "starts", "evaluations", "seconds", "scatter"))
    if (is.null(s[[n]])) s[[n]] <- NA
  s[c("set", "kind", "series", "nobs", "default", "best20", "short",
      "status", "failed", "startsAgree", "starts", "evaluations",
      "seconds", "scatter", "error")]
}))
ends <- do.call(rbind, lapply(results, `[[`, "ends"))
utils::write.csv(table, file.path(out, "real-data-series.csv"),
                 row.names = FALSE)
utils::write.csv(ends, file.path(out, "real-data-ends.csv"),
                 row.names = FALSE)

cat(sprintf("%d series of %d data sets, %.0f s on %d cores\n\n",
            nrow(table), length(sets), proc.time()[[3]] - started, cores))

cat("The default fit against the best of 20 starts (log-likelihood):\n")
summary_of <- function(rows) {
  shortRows <- rows[!is.na(rows$short) & rows$short > 0.1, ]
  data.frame(
    series = nrow(rows), errors = sum(nzchar(rows$error)),
    within = sum(rows$short <= 0.1, na.rm = TRUE),
    share = sprintf("%.1f%%", 100 * mean(rows$short <= 0.1, na.rm = TRUE)),
    short = nrow(shortRows),
    flagged = sum(shortRows$status == "cannot be trusted"),
    byStarts = sum(!shortRows$startsAgree),
    worst = round(max(c(0, rows$short), na.rm = TRUE), 3),
    startsFail = sum(!rows$startsAgree, na.rm = TRUE),
    startsFailAtBest = sum(!rows$startsAgree & rows$short <= 0.1,
                           na.rm = TRUE))
}
bySet <- do.call(rbind, lapply(split(table, table$set)[names(sets)],
                               summary_of))
bySet <- rbind(bySet,
               "after a dose" = summary_of(table[table$kind == "dose", ]),
               "growth curves" = summary_of(table[table$kind == "growth", ]),
               all = summary_of(table))
print(bySet)
cat(paste0("\n  within: default within 0.1 of the best of 20; short: more ",
           "than 0.1 below it;\n  flagged: of those, how many 'cannot be ",
           "trusted' (a failed check other than bounded);\n  byStarts: of ",
           "those, how many fail startsAgree; startsFail: fits failing ",
           "startsAgree;\n  startsFailAtBest: of those, how many are within ",
           "0.1 of the best of 20 all the same\n"))
unflagged <- table[!is.na(table$short) & table$short > 0.1 &
                     table$status != "cannot be trusted", ]
if (nrow(unflagged)) {
  cat("\nShort of the best of 20 by more than 0.1 with no failed check saying so:\n")
  print(unflagged[c("set", "series", "short", "status", "failed")],
        row.names = FALSE)
}

cat("\nStatus of the default fits:\n")
print(table(table$set, table$status)[names(sets), , drop = FALSE])

cat("\nFailed checks of the default fits (count of series):\n")
checks <- unlist(strsplit(table$failed[nzchar(table$failed)], ","))
print(sort(table(checks), decreasing = TRUE))

cat("\nCost of a fit (evaluations of value and gradient, all starts):\n")
print(do.call(rbind, lapply(split(table, table$set)[names(sets)],
                            function(r) data.frame(
                              medianEvaluations = stats::median(r$evaluations),
                              meanStarts = round(mean(r$starts), 2),
                              medianMs = round(1000 * stats::median(r$seconds),
                                               1)))))

cat("\nRounding in the log-likelihood at the default fit (scatter over steps of 1e-6):\n")
print(do.call(rbind, lapply(split(table, table$set)[names(sets)],
                            function(r) data.frame(
                              worst = signif(max(r$scatter, na.rm = TRUE), 2),
                              over0.001 = sum(r$scatter > 1e-3, na.rm = TRUE),
                              over0.01 = sum(r$scatter > 1e-2, na.rm = TRUE)))))

cat("\nProfile ends (95 %) against refits at the end (starts = 20):\n")
endsSummary <- function(e) {
  finite <- e[e$kind == "finite" & is.finite(e$cost), ]
  limit <- e[e$kind == "limit" & is.finite(e$cost), ]
  data.frame(
    ends = nrow(e), finite = nrow(finite),
    worstFinite = if (nrow(finite)) round(max(abs(finite$cost - cutoff)), 3)
                  else NA,
    finiteOff = sum(abs(finite$cost - cutoff) > 0.05),
    limit = nrow(limit),
    worstLimit = if (nrow(limit)) round(max(limit$cost), 3) else NA,
    limitOver = sum(limit$cost >= cutoff), open = sum(e$kind == "open"),
    refitFailed = sum(e$kind != "open" & !is.finite(e$cost)))
}
endsBySet <- do.call(rbind, lapply(split(ends, ends$set)[names(sets)],
                                   endsSummary))
endsBySet <- rbind(endsBySet, all = endsSummary(ends))
print(endsBySet)
cat(sprintf(paste0("\n  worstFinite: largest |cost - %.3f| of a finite end; ",
                   "finiteOff: ends off by more than 0.05;\n  worstLimit: ",
                   "largest cost of an end at a limit (must stay below ",
                   "%.3f); limitOver: those that do not\n"), cutoff, cutoff))

cat("\nRaw Theoph (zeros at time 0 kept):\n")
raw <- as.data.frame(datasets::Theoph)
for (s in levels(datasets::Theoph$Subject)) {
  d <- raw[raw$Subject == s, ]
  fit <- quiet(trudavex_fit(conc, Time, data = d))
  row <- trudavex_checks(fit)
  row <- row[row$check == "likelihoodBounded", ]
  cat(sprintf("  subject %2s (conc at time 0: %.2f): %s\n", s, d$conc[1],
              if (isTRUE(row$ok)) "bounded" else row$message))
}
