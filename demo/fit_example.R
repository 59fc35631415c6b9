# Fits the model to the example data by maximum likelihood, prints the
# constants it was simulated from beside the start and the fit, and draws
# the fit to trudavex-demo.png in the working directory.
library(TrudavexT)
d <- trudavex_example
truth <- attr(d, "constants")

start <- trudavex_params(timeOffset = 1, firstRate = 0.5, secondRate = 0.1,
                         defaultRetention = 0.5, productionScale = 10,
                         dispersion = 1, retentionTable = 0.5,
                         multiplierTable = 1)
negloglik <- function(p)
  -trudavex_loglik(p, d$observed, d$time, d$multiplier, d$retention)
fit <- nlminb(start, negloglik, control = list(eval.max = 2000,
                                               iter.max = 1000))
fitted <- trudavex_constants(fit$par)

cat(sprintf("nlminb: %s after %d evaluations; log-likelihood %.2f at the fit, %.2f at the true constants\n\n",
            fit$message, fit$evaluations[["function"]], -fit$objective,
            -negloglik(do.call(trudavex_params, truth))))
constants <- names(truth)
print(data.frame(true = unlist(truth[constants]),
                 start = unlist(trudavex_constants(start)[constants]),
                 fitted = signif(unlist(fitted[constants]), 4),
                 row.names = constants))

model <- trudavex(fit$par, d$time, d$multiplier, d$retention)
band <- 1.96 * sqrt(model[, "totalVariance"])
grid <- seq(0, max(d$time), length.out = 500)
curve <- trudavex(fit$par, grid)

picture <- file.path(getwd(), "trudavex-demo.png")
png(picture, width = 1000, height = 900, res = 110)
op <- par(mfrow = c(2, 1), mar = c(4.2, 4.2, 2.5, 1))
plot(d$time, d$observed, type = "n",
     ylim = range(d$observed, model[, "output"] + c(-1, 1) * band),
     xlab = "time", ylab = "output",
     main = "Observed values and the fitted output with its 95% band")
# Each observation has its own mean and variance: a band segment each.
segments(d$time, model[, "output"] - band, d$time, model[, "output"] + band,
         col = adjustcolor("steelblue", 0.35), lwd = 2)
points(d$time, model[, "output"], pch = 95, col = "steelblue4", cex = 0.9)
points(d$time, d$observed, pch = 16, cex = 0.55,
       col = ifelse(d$retention == "high", "firebrick", "black"))
legend("topright", bty = "n", cex = 0.85,
       legend = c("observed, default retention", "observed, high retention",
                  "fitted output", "95% band"),
       pch = c(16, 16, 95, NA), lty = c(NA, NA, NA, 1), lwd = c(NA, NA, NA, 4),
       col = c("black", "firebrick", "steelblue4",
               adjustcolor("steelblue", 0.35)))
matplot(grid, curve[, c("fractionFirst", "fractionSecond", "fractionThird")],
        type = "l", lty = 1, lwd = 2, col = c("darkorange", "forestgreen",
                                              "purple3"),
        ylim = c(0, 1), xlab = "time", ylab = "fraction",
        main = "Fitted compartment fractions")
legend("right", bty = "n", lty = 1, lwd = 2,
       col = c("darkorange", "forestgreen", "purple3"),
       legend = c("first", "second", "third"))
par(op)
invisible(dev.off())
cat("\nPicture written to", picture, "\n")
