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
  The fits must have been fitted to the same observed values at the same
  times, and each must estimate fewer constants than the next. When two
  consecutive fits have the same constants and the same entry point (they
  differ by \code{fixed}), the smaller must estimate a subset of the
  constants the larger estimates and fix the others at the same values;
  otherwise the error says that they are not nested. Fits with different
  tables can be nested too (a table entry held at the reference), and are
  then compared by their numbers of constants only.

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
