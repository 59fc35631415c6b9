\name{summary.trudavex_fit}
\alias{summary.trudavex_fit}
\alias{print.summary.trudavex_fit}
\alias{print.trudavex_fit}
\alias{coef.trudavex_fit}
\alias{vcov.trudavex_fit}
\alias{confint.trudavex_fit}
\alias{logLik.trudavex_fit}
\alias{nobs.trudavex_fit}
\title{Estimates, covariance, intervals and likelihood of a fit}
\description{
  The standard methods for a \code{\link{trudavex_fit}}. Constants are on
  their natural scale by default; \code{scale = "unbounded"} gives the
  scale the fit works on (log \emph{c} for a positive constant \emph{c},
  log(-log \emph{f}) for a fraction \emph{f}).
}
\usage{
\method{summary}{trudavex_fit}(object, scale = c("natural", "unbounded"),
        level = 0.95, ...)
\method{print}{trudavex_fit}(x, digits = max(3L, getOption("digits") - 3L),
      ...)
\method{coef}{trudavex_fit}(object, scale = c("natural", "unbounded"), ...)
\method{vcov}{trudavex_fit}(object, scale = c("natural", "unbounded"), ...)
\method{confint}{trudavex_fit}(object, parm, level = 0.95,
        method = c("wald", "profile"), scale = c("natural", "unbounded"),
        cl = NULL, ...)
\method{logLik}{trudavex_fit}(object, ...)
\method{nobs}{trudavex_fit}(object, ...)
}
\arguments{
  \item{object, x}{a \code{trudavex_fit}.}
  \item{scale}{\code{"natural"} or \code{"unbounded"}.}
  \item{level}{the confidence level of the intervals.}
  \item{parm}{the constants to give intervals for: natural names (as
    \code{coef()} names them) or positions among the free constants; all
    free constants by default.}
  \item{method}{\code{"wald"}: the estimate plus or minus a normal quantile
    times the standard error, on the unbounded scale, the endpoints then
    transformed, so that they stay inside each constant's domain and in
    order; \code{NA}, with a warning, for a constant the data barely
    inform (its interval would span more than 10 orders of magnitude, or
    more than the model's range: \code{informed} in
    \code{\link{trudavex_checks}}). \code{"profile"}: from the profile likelihood, see
    \code{\link{profile.trudavex_fit}}: one profile of the constants
    \code{parm}.}
  \item{cl}{for \code{method = "profile"}, how to run the profiles:
    \code{NULL} in turn, a number of forked workers, a cluster or
    \code{"future"} (see \code{\link{profile.trudavex_fit}}).}
  \item{digits}{significant digits of the printed estimates.}
  \item{\dots}{nothing: any other argument is an error.}
}
\details{
  \code{coef} gives every constant, free and fixed: on the natural scale
  under the names \code{timeOffset}, \ldots, \code{dispersion},
  \code{retentionTable1}, \ldots, \code{multiplierTable1}, \ldots; on the
  unbounded scale the whole vector that \code{\link{trudavex}} takes.

  \code{vcov} covers the free constants only. On the unbounded scale it is
  the inverse of the Hessian of the negative log-likelihood; on the natural
  scale it follows by the delta method, with derivative \eqn{c}{c} for a
  positive constant \eqn{c = e^x}{c = exp(x)} and \eqn{f \log f}{f log f}
  for a fraction \eqn{f = e^{-e^x}}{f = exp(-exp(x))}. When the Hessian is
  not positive definite there is no covariance: \code{vcov} warns and
  returns \code{NA}s. A constant at a limit of the model (see
  \code{\link{trudavex_checks}}) has \code{NA} variance, and the
  covariance of the others is conditional on it.

  \code{logLik} has the attributes \code{df} (the free constants) and
  \code{nobs} (the observed values that are not missing), so that
  \code{AIC}, \code{BIC} and \code{nobs} work.

  \code{print} is short: the estimates (\code{-> Inf}, \code{-> 0} or
  \code{-> 1} for a constant at a limit of the model), the
  log-likelihood, and the names of the checks that failed.
  \code{summary} prints a coefficient table with the estimate, its
  standard error and a Wald interval (\code{NA} for a constant the data
  barely inform, which \code{print} and \code{summary} name: see
  \code{informed} in \code{\link{trudavex_checks}}). It shows no p-values: a test of an
  unbounded parameter being 0 (a rate of 1, a fraction of 1/e) means
  nothing here. Below the table it reports the optimiser's verdict, the
  Newton steps, the Newton decrement, the largest gradient component and
  the state of the Hessian; then the constants the data do not bound,
  with what their limit means and a statement that the other constants
  are conditional on it; and, when another check fails, a plain-language
  warning that the fit cannot be trusted as it stands. The checks one by
  one are in \code{\link{trudavex_checks}}.
}
\value{
  \code{summary}: an object of class \code{"summary.trudavex_fit"};
  \code{coef}: a named vector; \code{vcov}: a matrix; \code{confint}: a
  matrix with one row per constant and the lower and upper bounds;
  \code{logLik}: a \code{"logLik"} object; \code{nobs}: an integer.
}
\seealso{\code{\link{trudavex_fit}}, \code{\link{trudavex_checks}}}
\examples{
fit <- trudavex_fit(observed, time, multiplier, retention,
                    data = trudavex_example)
summary(fit)
summary(fit, scale = "unbounded")
coef(fit)
sqrt(diag(vcov(fit)))
confint(fit, c("firstRate", "secondRate"), level = 0.9)
logLik(fit)
BIC(fit)
}
