\name{trudavex_params}
\alias{trudavex_params}
\title{Build the parameter vector from constants on their natural scale}
\description{
  The model's constants travel to \code{\link{trudavex}} on unbounded scales:
  the logarithm of each positive constant and \eqn{\log(-\log f)}{log(-log f)}
  for each fraction \eqn{f}. \code{trudavex_params} makes that vector, with
  names that spell the scale; \code{\link{trudavex_constants}} decodes it.
}
\usage{
trudavex_params(timeOffset, firstRate, secondRate, defaultRetention,
                productionScale, dispersion, retentionTable = numeric(0),
                multiplierTable = numeric(0))
}
\arguments{
  \item{timeOffset}{positive shift added to every observation time.}
  \item{firstRate}{positive rate out of the first compartment.}
  \item{secondRate}{positive rate out of the second compartment. It must
    differ from \code{firstRate}: the model is undefined at equal rates,
    and equal values are an error naming both.}
  \item{defaultRetention}{fraction kept by the reservoir in the default
    retention category, strictly between 0 and 1.}
  \item{productionScale}{positive scale of production.}
  \item{dispersion}{positive dispersion of production: it scales the
    production variance (see \code{\link{trudavex}}).}
  \item{retentionTable}{fractions strictly between 0 and 1, one for each
    further retention category.}
  \item{multiplierTable}{positive multipliers, one for each further
    multiplier category.}
}
\details{
  Each scalar must be a single finite number in its range, and each table
  entry finite and in its range; anything else is an error naming the
  argument (and, for a table, the first offending entry).
}
\value{
  A named numeric vector of length
  \code{6 + length(retentionTable) + length(multiplierTable)}: the six
  constants, then the retention table, then the multiplier table, named
  \code{"log(timeOffset)"}, \code{"log(firstRate)"},
  \code{"log(secondRate)"}, \code{"log(-log(defaultRetention))"},
  \code{"log(productionScale)"}, \code{"log(dispersion)"},
  \code{"log(-log(retentionTable1))"}, \ldots,
  \code{"log(multiplierTable1)"}, \ldots.

  \code{\link{trudavex}}, \code{\link{trudavex_loglik}} and
  \code{\link{trudavex_constants}} match a named vector by these names, in
  any order, and read the table sizes from them; an unknown, missing or
  repeated name is an error listing them. Optimisers such as
  \code{\link{optim}} and \code{\link{nlminb}} keep the names. A vector
  without names is taken in the order above and needs both
  \code{multiplierCount} and \code{retentionCount} in every function.
}
\seealso{\code{\link{trudavex_constants}}, \code{\link{trudavex}}}
\examples{
p <- trudavex_params(timeOffset = 0.5, firstRate = 0.8, secondRate = 0.05,
                     defaultRetention = 0.6, productionScale = 20,
                     dispersion = 0.3, retentionTable = c(0.9, 0.3),
                     multiplierTable = 1.5)
p
str(trudavex_constants(p))
# The names carry the sizes; without them both sizes must be given.
str(trudavex_constants(unname(p), multiplierCount = 1, retentionCount = 2))
try(trudavex_params(1, 0.5, 0.5, 0.6, 20, 0.3))
}
