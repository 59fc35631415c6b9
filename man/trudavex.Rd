\name{trudavex}
\alias{trudavex}
\title{Evaluate the model at a series of observations}
\description{
  A unit quantity passes through three compartments with first-order rates.
  What the second compartment produces between two observations, scaled by
  \code{productionScale} and the observation's multiplier, fills a
  reservoir; at each observation the reservoir keeps its retention fraction
  and gives up the rest. \code{trudavex} returns, for every observation, the
  mean of what is given up (\code{output}, 1.03 times that amount), the
  compartment fractions, the reservoir's content and the variance components
  of \code{output}.
}
\usage{
trudavex(params, times, multiplier = 1L, retention = 0L,
         multiplierCount = NULL, retentionCount = NULL, rateTerm = FALSE)
}
\arguments{
  \item{params}{numeric vector of \code{6 + retentionCount + multiplierCount}
    parameters on unbounded scales, as made by \code{\link{trudavex_params}}.}
  \item{times}{numeric vector of the n observation times, in observation
    order. The model shifts them by \code{timeOffset}; the first interval
    starts at shifted time 0.}
  \item{multiplier}{the multiplier category of each observation: a factor,
    whose first level is the reference (multiplier 1) and whose level k
    selects entry k - 1 of the multiplier table; or whole numbers, where 0
    and 1 are the reference and k >= 2 selects entry k - 1. Length 1 is
    recycled to n.}
  \item{retention}{the retention category of each observation: a factor,
    whose first level takes \code{defaultRetention} and whose level k
    selects entry k - 1 of the retention table; or whole numbers, where 0 is
    the default and k >= 1 selects entry k. Length 1 is recycled to n.}
  \item{multiplierCount, retentionCount}{the sizes of the two tables. By
    default, the number of \code{multiplierTable}/\code{retentionTable}
    entries named in \code{params}; failing that, one less than the levels
    of a factor of categories; failing that, 0.}
  \item{rateTerm}{if \code{TRUE}, add a variance term in the square of the
    production rate at each observation time, reported as column
    \code{rateVariance}.}
}
\value{
  A numeric matrix with one row per observation and the columns
  \code{output}, \code{fractionFirst}, \code{fractionSecond},
  \code{fractionThird}, \code{produced}, \code{retained},
  \code{proportionalVariance}, \code{propagatedVariance},
  \code{totalVariance} (the sum of the two before), \code{partitionVariance},
  \code{multiplier}, \code{meanSecondFraction}, \code{multiplierVariance},
  \code{productionVariance}, \code{carriedVariance}, and, with
  \code{rateTerm = TRUE}, \code{rateVariance}. Its values are exactly those
  of the compiled entry points \code{C_Trudavex} and \code{C_TrudavexWOt}.
  Repeated observation times give intervals of length 0, where the mean
  second-compartment fraction is 0/0: \code{NaN} reaches the variances of
  that and every later observation.
}
\seealso{\code{\link{trudavex_params}}, \code{\link{trudavex_loglik}}}
\examples{
p <- trudavex_params(timeOffset = 0.5, firstRate = 0.8, secondRate = 0.05,
                     defaultRetention = 0.6, productionScale = 20,
                     dispersion = 0.3, retentionTable = 0.9,
                     multiplierTable = 1.5)
times <- c(0.5, 1, 2, 3.5, 5, 7, 10, 14)
grp <- factor(c("a", "a", "b", "b", "a", "b", "a", "a"))
fit <- trudavex(p, times, multiplier = grp, retention = 0)
fit[, c("output", "totalVariance")]
head(trudavex(p, times, grp, rateTerm = TRUE)[, "rateVariance"])
}
