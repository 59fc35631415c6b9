# Simulates the example data set shipped as data/trudavex_example.rda, from
# known constants with a fixed seed. Run from the repository's root with the
# package installed:
#   Rscript data-raw/trudavex_example.R
library(TrudavexT)

constants <- list(timeOffset = 2, firstRate = 0.4, secondRate = 0.05,
                  defaultRetention = 0.6, productionScale = 20,
                  dispersion = 0.3, retentionTable = 0.9,
                  multiplierTable = 1.5)

set.seed(3)
n <- 400
# Dense early, while the first compartment empties, then sparser; gaps of
# at least 0.02 keep every interval open after rounding.
gaps <- c(stats::rexp(60, rate = 60 / 6),
          stats::rexp(n - 60, rate = (n - 60) / 114))
time <- round(cumsum(0.02 + gaps), 2)
multiplier <- factor(sample(c("standard", "boosted"), n, replace = TRUE,
                            prob = c(0.6, 0.4)),
                     levels = c("standard", "boosted"))
retention <- factor(sample(c("default", "high"), n, replace = TRUE),
                    levels = c("default", "high"))
fit <- trudavex(do.call(trudavex_params, constants), time, multiplier,
                retention)
observed <- fit[, "output"] + stats::rnorm(n, sd = sqrt(fit[, "totalVariance"]))

trudavex_example <- data.frame(time = time, multiplier = multiplier,
                               retention = retention,
                               observed = round(observed, 4))
attr(trudavex_example, "constants") <- constants
save(trudavex_example, file = "data/trudavex_example.rda", compress = "bzip2",
     version = 2)
