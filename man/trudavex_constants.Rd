\name{trudavex_constants}
\alias{trudavex_constants}
\title{Decode the parameter vector into the model's constants}
\description{
  The inverse of \code{\link{trudavex_params}}, computed exactly as the
  compiled library decodes its parameters: \eqn{\exp(x)}{exp(x)} for each
  positive constant and \eqn{\exp(-\exp(x))}{exp(-exp(x))} for each fraction.
}
\usage{
trudavex_constants(params, multiplierCount = NULL, retentionCount = NULL)
}
\arguments{
  \item{params}{the parameter vector on unbounded scales: named, as
    \code{\link{trudavex_params}} makes it and optimisers keep it (matched
    by name, in any order), or unnamed, in that order.}
  \item{multiplierCount, retentionCount}{the sizes of the two tables,
    multiplier first as everywhere in the package. With a named
    \code{params} they are read from the names and, if given, must agree
    with them; with an unnamed \code{params} both are required.}
}
\details{
  The sizes were \code{retentionCount, multiplierCount} before version
  0.2.0; positional callers must swap them, or better, name them.
}
\value{
  A list of plain numbers and numeric vectors, without names or attributes
  of their own, in the order of the parameter vector: \code{timeOffset},
  \code{firstRate}, \code{secondRate}, \code{defaultRetention},
  \code{productionScale}, \code{dispersion}, \code{retentionTable} and
  \code{multiplierTable} (numeric vectors, possibly of length 0), and
  \code{maxMultiplier}, the largest of 1 and the multipliers (a \code{NaN}
  multiplier is never the largest), which enters every variance of the
  model. The first eight are the arguments of \code{trudavex_params}, so
  that \code{do.call(trudavex_params, constants[1:8])} rebuilds the
  vector (up to rounding).
}
\seealso{\code{\link{trudavex_params}}}
\examples{
p <- trudavex_params(2, 0.4, 0.05, 0.6, 20, 0.3, multiplierTable = c(0.5, 2))
str(trudavex_constants(p))
# Unnamed vectors need both table sizes, multiplier first.
trudavex_constants(unname(p), multiplierCount = 2,
                   retentionCount = 0)$multiplierTable
# Back again.
constants <- trudavex_constants(p)
all.equal(do.call(trudavex_params, constants[1:8]), p)
}
