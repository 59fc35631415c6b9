# Fits from users' starts on data that ship with R: how often a fit from
# a start ends more than 0.1 below the best maximum known for its series
# and says nothing of it (its status "trusted" or "not bounded"), and what
# a fit with a start costs. Per series of Indometh and of Theoph (its
# zeros at time 0 set to NA), the best known maximum is the highest of the
# default fit, a fit from 20 starts (seeded per series) and every fit from
# a start below; the starts are the default start moved by a normal
# deviate, sd 2, in every element on the unbounded scale (seeded per
# series and start), as a user's guess far from the maximum may be.
#   Rscript bench/user-starts.R PACKAGE_LIB [CORES] [STARTS] [OUT_CSV]
# CORES defaults to 3, STARTS (per series) to 40. Run it with the
# libraries of two versions to compare them. Prints the counts, and the
# median evaluations and time of a fit with and without a start; writes
# the table per fit to OUT_CSV when given. Not part of the tests.
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1]), .libPaths()))
suppressMessages(library(TrudavexT))
library(parallel)
cores <- if (length(args) >= 2) as.integer(args[2]) else 3L
count <- if (length(args) >= 3) as.integer(args[3]) else 40L
out <- if (length(args) >= 4) args[4] else NULL

theoph <- as.data.frame(datasets::Theoph)
theoph$conc[theoph$Time == 0 & theoph$conc == 0] <- NA
indometh <- as.data.frame(datasets::Indometh)
indometh$Time <- indometh$time
series <- c(
  lapply(unique(as.character(indometh$Subject)), function(s)
    list(set = "Indometh", id = s, data = indometh[indometh$Subject == s, ])),
  lapply(unique(as.character(theoph$Subject)), function(s)
    list(set = "Theoph", id = s, data = theoph[theoph$Subject == s, ])))

status_of <- function(fit) TrudavexT:::verdict_status(fit$verdicts)[[1]]

one_fit <- function(d, start = NULL, starts = 1L) {
  time <- system.time(fit <- suppressWarnings(
    trudavex_fit(conc, Time, data = d, start = start, starts = starts)))
  v <- trudavex_checks(fit)
  list(fit = fit, loglik = fit$loglik, status = status_of(fit),
       startsAgree = v$ok[v$check == "startsAgree"],
       evaluations = sum(fit$optimizer$starts$evaluations),
       seconds = time[["elapsed"]])
}

rows <- mclapply(seq_along(series), function(i) {
  s <- series[[i]]
  default <- one_fit(s$data)
  set.seed(1000 + i)
  many <- one_fit(s$data, starts = 20L)
  x0 <- default$fit$start
  users <- lapply(seq_len(count), function(k) {
    set.seed(100000 * i + k)
    start <- x0 + stats::rnorm(length(x0), sd = 2)
    tryCatch(one_fit(s$data, start = start), error = function(e) NULL)
  })
  users <- Filter(Negate(is.null), users)
  best <- max(default$loglik, many$loglik,
              vapply(users, `[[`, 1, "loglik"))
  rbind(
    data.frame(set = s$set, id = s$id, kind = "default",
               loglik = default$loglik, best = best, status = default$status,
               startsAgree = default$startsAgree,
               evaluations = default$evaluations, seconds = default$seconds),
    data.frame(set = s$set, id = s$id, kind = "user",
               loglik = vapply(users, `[[`, 1, "loglik"), best = best,
               status = vapply(users, `[[`, "", "status"),
               startsAgree = vapply(users, `[[`, NA, "startsAgree"),
               evaluations = vapply(users, `[[`, 1, "evaluations"),
               seconds = vapply(users, `[[`, 1, "seconds")))
}, mc.cores = cores)
table <- do.call(rbind, rows)
if (!is.null(out)) utils::write.csv(table, out, row.names = FALSE)

user <- table[table$kind == "user", ]
short <- user$loglik < user$best - 0.1
unflagged <- user$status %in% c("trusted", "not bounded")
cat(sprintf("%d series (Indometh %d, Theoph %d), %d fits from users' starts\n",
            length(series), sum(vapply(series, `[[`, "", "set") == "Indometh"),
            sum(vapply(series, `[[`, "", "set") == "Theoph"), nrow(user)))
cat(sprintf("more than 0.1 below the best: %d (%.1f%%)\n", sum(short),
            100 * mean(short)))
cat(sprintf("  of them unflagged (trusted or not bounded): %d (%.1f%%)\n",
            sum(short & unflagged), 100 * mean(short & unflagged)))
cat(sprintf("  of them failing startsAgree: %d\n",
            sum(short & !user$startsAgree, na.rm = TRUE)))
cat(sprintf("fits from a start failing startsAgree: %d (%.1f%%)\n",
            sum(!user$startsAgree, na.rm = TRUE),
            100 * mean(!user$startsAgree, na.rm = TRUE)))
cat("status of the fits from users' starts:\n")
print(table(user$status))
default <- table[table$kind == "default", ]
cat(sprintf("default fits more than 0.1 below the best: %d of %d\n",
            sum(default$loglik < default$best - 0.1), nrow(default)))
cat(sprintf(paste("median evaluations: default fit %.0f, fit from a start",
                  "%.0f\n"), stats::median(default$evaluations),
            stats::median(user$evaluations)))
cat(sprintf(paste("median time (ms): default fit %.1f, fit from a start",
                  "%.1f\n"), 1000 * stats::median(default$seconds),
            1000 * stats::median(user$seconds)))
