\name{predict.trudavex_fit}
\alias{predict.trudavex_fit}
\alias{fitted.trudavex_fit}
\alias{residuals.trudavex_fit}
\alias{simulate.trudavex_fit}
\title{Predictions, fitted values, residuals and simulations of a fit}
\description{
  The model at the estimate of a \code{trudavex_fit()} fit: for a whole
  schedule of observations, with confidence or prediction intervals; the
  fitted output and the residuals of the fitted observations; and Gaussian
  draws of new observed values.
}
\usage{
\method{predict}{trudavex_fit}(object, newdata = NULL,
        interval = c("none", "confidence", "prediction"), level = 0.95,
        columns = NULL, ...)
\method{fitted}{trudavex_fit}(object, ...)
\method{residuals}{trudavex_fit}(object, type = c("response", "pearson"), ...)
\method{simulate}{trudavex_fit}(object, nsim = 1, seed = NULL, ...)
}
\arguments{
  \item{object}{a fit from \code{trudavex_fit()}.}
  \item{newdata}{\code{NULL} for the fitted schedule, or a data frame that
    holds a whole schedule of observations, one row each, in order of time
    (see Details).}
  \item{interval}{\code{"none"}, \code{"confidence"} for an interval for the
    model's output, or \code{"prediction"} for an interval for a new
    observed value.}
  \item{level}{the coverage of the intervals.}
  \item{columns}{\code{NULL}, or names of further columns of the model to
    return, such as \code{"totalVariance"} or \code{"fractionSecond"} (see
    \code{\link{trudavex}}).}
  \item{type}{\code{"response"} for observed minus fitted values,
    \code{"pearson"} for these divided by the square root of the total
    variance.}
  \item{nsim}{the number of simulated series.}
  \item{seed}{\code{NULL}, or a number for \code{\link{set.seed}}: the
    draws are then made from that seed, and the random number stream of
    the session is left as it was.}
  \item{\dots}{not used: any other argument is an error.}
}
\details{
  Every row of the model depends on the whole schedule before it, so a
  prediction is for a whole schedule: the rows of \code{newdata}, in order,
  with the fitted constants. The schedule's inputs are read from columns of
  \code{newdata}:
  \itemize{
    \item the times from the column that the fit's call named for
      \code{times} (as a bare name or a string, as in
      \code{trudavex_fit(observed, time, data = d)}), else from a column
      \code{"times"} or \code{"time"};
    \item \code{multiplier} and \code{retention} likewise, else from
      columns \code{"multiplier"} and \code{"retention"}. They are read only
      when the fit's categories varied over its observations; a category
      the fit took as one value for all of them (the default, for instance)
      is that value for the whole schedule.
  }
  A missing column is an error that names the columns looked for. The
  categories are coded as the fit coded them: where the fit had a factor
  (or character) category, the column must hold the fit's levels, as a
  factor or character vector, and a level the fit does not know is an
  error; where it had whole-number codes, the column must hold codes of
  the fit's tables. The times are checked as \code{\link{trudavex}} checks
  them.

  Confidence intervals are \eqn{\hat\mu \pm z s}{mu +/- z s}, where the
  standard error \eqn{s} of the output is given by the delta method: the
  Jacobian of the output with respect to the estimated constants on the
  unbounded scale (central differences) with the fit's covariance on that
  scale. Prediction intervals add the model's \code{totalVariance} to
  \eqn{s^2}. Fixed constants add no uncertainty. A fit without a
  covariance (its Hessian was not positive definite) gives \code{NA}
  limits, with a warning that says why.

  \code{fitted} and \code{residuals} have one value for each observation
  of the fit, both \code{NA} where the observed value is missing (as
  \code{\link{na.exclude}} has it; \code{predict} gives the output at
  every row). Fits of many series give theirs in the rows of the data
  (see \code{\link{trudavex_fit_rows}}).
  \code{simulate} draws every observation of the fitted schedule (observed
  or not) independently from the normal distribution with the fitted
  output as mean and the total variance as variance; the seed is handled
  as \code{\link{simulate}} does for linear models.

  \code{\link{update}} refits with changed arguments through the fit's
  call, for instance \code{update(fit, fixed = list(timeOffset = 2))}.
}
\value{
  \code{predict}: a data frame with the column \code{times}, the output as
  \code{fit}, with intervals \code{lwr} and \code{upr}, and the requested
  \code{columns}. \code{fitted} and \code{residuals}: numeric vectors.
  \code{simulate}: a data frame with columns \code{sim_1}, \dots,
  \code{sim_<nsim>} and the attribute \code{"seed"}: the seed with the
  \code{\link{RNGkind}} as its attribute \code{"kind"}, or, without a seed,
  the value of \code{.Random.seed} before the draws.
}
\seealso{\code{\link{plot.trudavex_fit}}, \code{\link{anova.trudavex_fit}},
  \code{\link{trudavex_example}}}
\examples{
d <- trudavex_example
fit <- trudavex_fit(observed, time, multiplier, retention, data = d)
head(predict(fit, interval = "prediction", columns = "totalVariance"))

# A schedule of its own: the times and categories of four observations.
schedule <- data.frame(time = c(1, 10, 20, 40),
                       multiplier = c("standard", "boosted", "standard",
                                      "standard"),
                       retention = c("default", "default", "high", "high"))
predict(fit, newdata = schedule, interval = "confidence")

summary(residuals(fit, type = "pearson"))
str(simulate(fit, nsim = 2, seed = 1))
}
\keyword{models}
