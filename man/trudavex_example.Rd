\name{trudavex_example}
\alias{trudavex_example}
\docType{data}
\title{Simulated example observations}
\description{
  400 observations simulated from the model with known constants and a fixed
  seed: normal values with the model's \code{output} as mean and its
  \code{totalVariance} as variance.
}
\usage{trudavex_example}
\format{
  A data frame with 400 rows and 4 columns:
  \describe{
    \item{\code{time}}{observation time, increasing.}
    \item{\code{multiplier}}{factor: \code{"standard"} (the reference,
      multiplier 1) or \code{"boosted"}.}
    \item{\code{retention}}{factor: \code{"default"} (the default retention
      fraction) or \code{"high"}.}
    \item{\code{observed}}{the simulated observed value.}
  }
  The attribute \code{"constants"} holds the constants the data were
  simulated from, as arguments of \code{\link{trudavex_params}}:
  \code{timeOffset = 2}, \code{firstRate = 0.4}, \code{secondRate = 0.05},
  \code{defaultRetention = 0.6}, \code{productionScale = 20},
  \code{dispersion = 0.3}, \code{retentionTable = 0.9} and
  \code{multiplierTable = 1.5}.
}
\examples{
str(trudavex_example)
truth <- do.call(trudavex_params, attr(trudavex_example, "constants"))
with(trudavex_example,
     trudavex_loglik(truth, observed, time, multiplier, retention))
}
\keyword{datasets}
