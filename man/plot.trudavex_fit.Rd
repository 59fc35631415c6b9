\name{plot.trudavex_fit}
\alias{plot.trudavex_fit}
\title{Diagnostic plots of a fit}
\description{
  Four panels on the current device: the observed values with the fitted
  output and its prediction band; the Pearson residuals over time; their
  normal Q-Q plot; and the fractions in the three compartments. The fits
  of many series and joint fits have plots of their own (see
  \code{\link{trudavex_fit_many}} and \code{\link{trudavex_fit_joint}}).
}
\usage{
\method{plot}{trudavex_fit}(x, level = 0.95, grid = 200L, ...)
}
\arguments{
  \item{x}{a fit from \code{trudavex_fit()}.}
  \item{level}{the coverage of the prediction band.}
  \item{grid}{the number of times at which the fractions are drawn.}
  \item{\dots}{graphical arguments for the first three panels, such as
    \code{cex}, \code{pch} or \code{xlab}; they take the place of each
    panel's own. \code{main} titles the whole page, above the panels.}
}
\details{
  Each observation has its own mean and variance, which depend on its
  category and on the schedule before it, so the fitted output is drawn as
  a line through the model's output at the observations (there is no
  curve between them: another schedule has other means), with the
  observed values as points, and the band as the interval of
  \code{predict(x, interval = "prediction", level = level)} at each
  observation, shaded between them. The axis is set by the observed
  values and the band of the model's own variance; where the prediction
  band (which adds the uncertainty of the estimates) reaches beyond it,
  as it does when standard errors are huge, it is cut at the edge and a
  small triangle marks each end cut, and the legend says so. A fit
  without a covariance has a band from the model's variance alone, and the
  legend says so. Observations whose observed 0 makes the log-likelihood
  unbounded are ringed in red, and a fit that cannot be trusted (or has
  a constant the data do not bound) says so under the first panel's
  title.

  The residual panel's title gives the mean squared Pearson residual (1
  where the model's variances match the spread; see
  \code{\link{trudavex_checks}}, \code{varianceScale}).
  The residual panel has lines at \eqn{\pm 1.96}{+/- 1.96}. The last panel
  is a schedule of its own: \code{grid} times from 0 to the last observed
  time with the default categories.

  The panels are drawn with \code{par(mfrow = c(2, 2))}; the layout is
  restored on exit.
}
\value{\code{x}, invisibly.}
\seealso{\code{\link{predict.trudavex_fit}}}
\examples{
fit <- trudavex_fit(observed, time, multiplier, retention,
                    data = trudavex_example)
plot(fit)
plot(fit, main = "The example series", pch = 20, cex = 0.6)
}
\keyword{hplot}
