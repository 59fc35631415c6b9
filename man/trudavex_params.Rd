\name{trudavex_params}
\alias{trudavex_params}
\title{Build the parameter vector from constants on their natural scale}
\description{
  The model's constants travel to \code{\link{trudavex}} on unbounded scales:
  the logarithm of each positive constant and \eqn{\log(-\log f)}{log(-log f)}
  for each fraction \eqn{f}. \code{trudavex_params} makes that vector;
  \code{\link{trudavex_constants}} decodes it.
}
\usage{
trudavex_params(timeOffset, firstRate, secondRate, defaultRetention,
                productionScale, dispersion, retentionTable = numeric(0),
                multiplierTable = numeric(0))
}
\arguments{
  \item{timeOffset}{positive shift added to every observation time.}
  \item{firstRate}{positive rate out of the first compartment.}
  \item{secondRate}{positive rate out of the second compartment; equal rates
    make the model undefined (\code{NaN}).}
  \item{defaultRetention}{fraction kept by the reservoir in the default
    retention category, strictly between 0 and 1.}
  \item{productionScale}{positive scale of production.}
  \item{dispersion}{positive dispersion of production.}
  \item{retentionTable}{fractions strictly between 0 and 1, one for each
    further retention category.}
  \item{multiplierTable}{positive multipliers, one for each further
    multiplier category.}
}
\value{
  A named numeric vector of length
  \code{6 + length(retentionTable) + length(multiplierTable)}: the six
  constants, then the retention table, then the multiplier table. Its names
  (\code{timeOffset}, \ldots, \code{retentionTable1}, \ldots,
  \code{multiplierTable1}, \ldots) tell \code{trudavex} and
  \code{trudavex_constants} the table sizes; optimisers keep them.
}
\seealso{\code{\link{trudavex_constants}}}
\examples{
p <- trudavex_params(timeOffset = 0.5, firstRate = 0.8, secondRate = 0.05,
                     defaultRetention = 0.6, productionScale = 20,
                     dispersion = 0.3, retentionTable = c(0.9, 0.3),
                     multiplierTable = 1.5)
p
str(trudavex_constants(p))
}
