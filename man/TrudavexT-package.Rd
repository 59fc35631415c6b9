\name{TrudavexT-package}
\alias{TrudavexT-package}
\alias{TrudavexT}
\docType{package}
\title{Three-compartment transit with a leaky reservoir}
\description{
  Evaluates a deterministic model: a unit quantity passes through three
  compartments with first-order rates, what the second produces between
  observations fills a reservoir, and at each observation the reservoir
  keeps a fraction and gives up the rest. Compiled code returns, per
  observation, the mean and the variance components of what is given up.
  The reservoir and its variance carry from one observation to the next, so
  every result is for a whole series of observations.
}
\details{
  \code{\link{trudavex}} evaluates the model and states it in formulas;
  \code{\link{trudavex_params}} and \code{\link{trudavex_constants}} convert
  between the constants on their natural scale and the unbounded parameter
  vector, whose names (\code{"log(timeOffset)"}, \ldots) spell the scale;
  \code{\link{trudavex_loglik}} is the Gaussian log-likelihood for fitting;
  \code{\link{trudavex_example}} is a simulated data set, and
  \code{demo("fit_example", package = "TrudavexT")} fits it.

  Throughout, category arguments and table sizes come multiplier first,
  and a named parameter vector is matched by name; an unnamed one needs
  both table sizes.

  The compiled entry points \code{C_Trudavex} and \code{C_TrudavexWOt} can
  also be called directly with \code{.Call(..., PACKAGE = "TrudavexT")};
  they check their arguments and raise an error naming the argument that
  breaks their contract, described in \code{\link{trudavex_entry_points}}.
}
\keyword{package}
