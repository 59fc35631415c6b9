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
# Each value to 4 significant digits of its own, not padded to the
# decimals of the largest in its column.
digits4 <- function(x) vapply(x, format, "", digits = 4)
cat("\nThe fit beside the constants the data were simulated from:\n")
print(data.frame(true = digits4(truth),
                 fitted = digits4(coef(fit)[names(truth)]),
                 lower = digits4(ci[names(truth), 1]),
                 upper = digits4(ci[names(truth), 2]),
                 row.names = names(truth)), right = TRUE)

picture <- file.path(getwd(), "trudavex-demo.png")
png(picture, width = 1100, height = 900, res = 110)
plot(fit)
invisible(dev.off())
cat("\nPicture written to", picture, "\n")
