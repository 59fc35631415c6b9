\name{anova.trudavex_fit}
\alias{anova.trudavex_fit}
\title{Likelihood-ratio tests between nested fits}
\description{
  Compares fits to the same observations, each nested in the next, by the
  likelihood ratio.
}
\usage{
\method{anova}{trudavex_fit}(object, ...)
}
\arguments{
  \item{object, \dots}{two or more fits from \code{trudavex_fit()}, from
    the fewest to the most estimated constants.}
}
\details{
  The fits must have been fitted to the same data (the same
  \code{observed}, \code{times}, \code{multiplier} and
  \code{retention}) with the same \code{rateTerm}, and each must
  estimate fewer constants than the next; the smaller of two consecutive
  fits must estimate a subset of the constants the larger estimates and
  fix the others at the same values. Otherwise the error says what
  differs (the column, \code{rateTerm}, or the constant the larger fit
  fixes). A fit without a category column is another model than one with
  it: to test a table entry, fit both to the same columns and hold the
  entry at its reference in the smaller (\code{fixed}). The joint and
  population fits' \code{anova} check the same, series by series.

  Each row after the first tests the fit against the one before:
  \code{Chisq} is twice the difference of their log-likelihoods,
  \code{Df} the difference of their numbers of estimated constants, and
  \code{Pr(>Chisq)} the upper tail of the chi-squared distribution. A fit
  whose checks failed gives a warning; a larger fit with a lower
  log-likelihood did not reach its maximum, and has no p-value.
}
\value{
  A data frame of class \code{c("anova", "data.frame")}, one row per fit
  (named as the arguments were written), with columns \code{npar} (the
  number of estimated constants), \code{AIC}, \code{BIC}, \code{logLik},
  \code{deviance} (\eqn{-2} times the log-likelihood), \code{Chisq},
  \code{Df} and \code{Pr(>Chisq)}.
}
\seealso{\code{\link{predict.trudavex_fit}}, \code{\link{update}}}
\examples{
fit <- trudavex_fit(observed, time, multiplier, retention,
                    data = trudavex_example)
offset2 <- update(fit, fixed = list(timeOffset = 2))
anova(offset2, fit)
}
\keyword{models}
