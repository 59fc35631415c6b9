\name{trudavex_constants}
\alias{trudavex_constants}
\title{Decode the parameter vector into the model's constants}
\description{
  The inverse of \code{\link{trudavex_params}}, computed exactly as the
  compiled library decodes its parameters: \eqn{\exp(x)}{exp(x)} for each
  positive constant and \eqn{\exp(-\exp(x))}{exp(-exp(x))} for each fraction.
}
\usage{
trudavex_constants(params, retentionCount = NULL, multiplierCount = NULL)
}
\arguments{
  \item{params}{numeric parameter vector on unbounded scales.}
  \item{retentionCount}{size of the retention table. By default the number
    of \code{retentionTable} entries named in \code{params}, or 0.}
  \item{multiplierCount}{size of the multiplier table. By default the number
    of \code{multiplierTable} entries named in \code{params}, or else all
    elements after the retention table.}
}
\value{
  A named list: \code{timeOffset}, \code{firstRate}, \code{secondRate},
  \code{defaultRetention}, \code{productionScale}, \code{dispersion},
  \code{retentionTable}, \code{multiplierTable}, and \code{maxMultiplier},
  the largest of 1 and the multipliers (a \code{NaN} multiplier is never the
  largest).
}
\seealso{\code{\link{trudavex_params}}}
\examples{
p <- trudavex_params(2, 0.4, 0.05, 0.6, 20, 0.3, multiplierTable = c(0.5, 2))
str(trudavex_constants(p))
# Unnamed vectors need the table sizes.
trudavex_constants(unname(p), retentionCount = 0)$multiplierTable
}
