# Fits the model to the example data by maximum likelihood, prints the
# summary and the constants the data were simulated from beside the fit,
# and draws the diagnostics of plot(fit) to trudavex-demo.png in the
# working directory.
library(TrudavexT)
d <- trudavex_example

fit <- trudavex_fit(observed, time, multiplier, retention, data = d)
print(summary(fit))

truth <- unlist(attr(d, "constants"))
names(truth) <- sub("Table$", "Table1", names(truth))
ci <- confint(fit)
cat("\nThe fit beside the constants the data were simulated from:\n")
print(data.frame(true = truth, fitted = signif(coef(fit)[names(truth)], 4),
                 lower = signif(ci[names(truth), 1], 4),
                 upper = signif(ci[names(truth), 2], 4),
                 row.names = names(truth)))

picture <- file.path(getwd(), "trudavex-demo.png")
png(picture, width = 1100, height = 900, res = 110)
plot(fit)
invisible(dev.off())
cat("\nPicture written to", picture, "\n")
