# Calls both entry points on a small built-in example and prints the first
# rows of each result.
#   Rscript tools/example.R [LIBDIR]
args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[1], .libPaths()))
library(TrudavexT)

# timeOffset 0.5, firstRate 0.8, secondRate 0.05, defaultRetention 0.6,
# productionScale 20, dispersion 0.3; one retention entry (0.9) and one
# multiplier entry (1.5), on their unbounded scales.
params <- c(log(0.5), log(0.8), log(0.05), log(-log(0.6)), log(20), log(0.3),
            log(-log(0.9)), log(1.5))
obsTimes <- c(0.5, 1, 2, 3.5, 5, 7, 10, 14)
multiplierIndex <- c(0L, 0L, 2L, 2L, 1L, 2L, 0L, 0L)
retentionIndex <- c(0L, 1L, 0L, 1L, 0L, 0L, 1L, 0L)
n <- length(obsTimes)

base <- .Call("C_Trudavex", params, obsTimes, multiplierIndex, 1L,
              retentionIndex, 1L, n, PACKAGE = "TrudavexT")
extended <- .Call("C_TrudavexWOt", params, obsTimes, multiplierIndex, 1L,
                  retentionIndex, 1L, n, PACKAGE = "TrudavexT")
columns <- c("output", "fractionFirst", "fractionSecond", "fractionThird",
             "produced", "retained", "proportionalVariance",
             "propagatedVariance", "totalVariance", "partitionVariance",
             "multiplier", "meanSecondFraction", "multiplierVariance",
             "productionVariance", "carriedVariance", "rateVariance")
colnames(base) <- columns[1:15]
colnames(extended) <- columns
cat("C_Trudavex: first rows of the", nrow(base), "x", ncol(base), "result\n")
print(signif(head(base, 4), 4))
cat("\nC_TrudavexWOt: first rows of the", nrow(extended), "x", ncol(extended),
    "result\n")
print(signif(head(extended, 4), 4))
