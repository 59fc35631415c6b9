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
}
\details{
  \code{\link{trudavex}} evaluates the model; \code{\link{trudavex_params}}
  and \code{\link{trudavex_constants}} convert between the constants on
  their natural scale and the unbounded parameter vector;
  \code{\link{trudavex_loglik}} is the Gaussian log-likelihood for fitting;
  \code{\link{trudavex_example}} is a simulated data set, and
  \code{demo("fit_example", package = "TrudavexT")} fits it.

  The compiled entry points \code{C_Trudavex} and \code{C_TrudavexWOt} can
  also be called directly with \code{.Call(..., PACKAGE = "TrudavexT")};
  they check their arguments and raise an error naming the argument that
  breaks their contract.
}
\keyword{package}
