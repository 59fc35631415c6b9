\name{trudavex_checks}
\alias{trudavex_checks}
\alias{trudavex_checks.trudavex_fit}
\title{The checks of a fit, one row per check}
\description{
  Says, check by check, whether a fit made by \code{\link{trudavex_fit}}
  can be trusted: whether the optimiser reached the maximum, whether the
  Hessian is positive definite and well conditioned, and whether the data
  bound every constant.
}
\usage{
trudavex_checks(object, ...)

\method{trudavex_checks}{trudavex_fit}(object, ...)
}
\arguments{
  \item{object}{a fit.}
  \item{\dots}{for the method of a single fit, nothing (any argument is an
    error).}
}
\details{
  Every check is stated in log-likelihood units or on the unbounded scale
  of the fit, where the units of the data do not enter: the same series
  with its observed values in other units gets the same verdicts.
  \describe{
    \item{\code{converged}}{\code{nlminb} converged, or the Newton steps
      after it reached the maximum. \code{value}: \code{nlminb}'s
      convergence code.}
    \item{\code{positiveDefinite}}{the Hessian of the negative
      log-likelihood over the bounded constants is positive definite.
      \code{value}: its smallest eigenvalue.}
    \item{\code{smallGradient}}{the fit is at the maximum: the Newton
      decrement \eqn{g' H^{-1} g / 2}{g' solve(H) g / 2} over the bounded
      constants, what one more Newton step would gain in log-likelihood, is
      at most \code{control$decrement} (default \eqn{10^{-8}}{1e-8}).
      Unlike the size of the gradient, this means the same whatever the
      curvature of the likelihood. \code{value}: the decrement.}
    \item{\code{wellConditioned}}{the ratio of the extreme eigenvalues of
      that Hessian is at most \code{control$condition} (default
      \eqn{10^{10}}{1e10}); a failure names the direction the data hardly
      tell apart. \code{value}: the ratio.}
    \item{\code{bounded}}{no constant is at a limit of the model: for each
      free constant, moving it all the way to either limit of its domain
      (the far point of a profile, 20 on the unbounded scale, with the
      others held) costs more than \code{control$limit} (default 0.01) in
      log-likelihood. A constant that fails has a likelihood as high at the
      limit as at the fit: the data do not bound it, and the message says
      what the limit means in the model (for example \code{firstRate -> Inf}:
      the first compartment passes its content on at once). Such a constant
      is held where the optimiser left it for the other checks, has no
      standard error, and the standard errors of the others are conditional
      on it; \code{\link[=profile.trudavex_fit]{profile}} then gives it a
      one-sided interval. \code{value}: the number of such constants.}
  }
  A fit is trusted, for \code{glance()} and the summaries of many fits,
  when it passes every check. \code{trudavex_fit()} warns in one line when
  a check fails.
}
\value{
  A data frame with one row per check and the columns \code{check} (its
  name), \code{ok} (\code{TRUE} when it passes), \code{value} (the number
  it was judged on) and \code{message} (what it found, in words).
}
\seealso{\code{\link{trudavex_fit}}, \code{\link{summary.trudavex_fit}}}
\examples{
fit <- trudavex_fit(observed, time, multiplier, retention,
                    data = trudavex_example)
trudavex_checks(fit)
}
\keyword{models}
