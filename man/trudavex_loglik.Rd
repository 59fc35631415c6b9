\name{trudavex_loglik}
\alias{trudavex_loglik}
\title{Gaussian log-likelihood of observed values}
\description{
  The log-likelihood of observed values when each is normal with the model's
  \code{output} as its mean and \code{totalVariance} as its variance, for
  use with \code{\link{optim}} or \code{\link{nlminb}}.
}
\usage{
trudavex_loglik(params, observed, times, multiplier = 1L, retention = 0L,
                multiplierCount = NULL, retentionCount = NULL,
                rateTerm = FALSE, invalid = -1e100)
}
\arguments{
  \item{params, times, multiplier, retention, multiplierCount,
    retentionCount, rateTerm}{as for \code{\link{trudavex}}.}
  \item{observed}{numeric vector of observed values, one for each time;
    \code{NA} marks a missing observation, which is skipped.}
  \item{invalid}{the value returned where the likelihood is undefined.}
}
\details{
  Wherever, for a non-missing observation, the model gives a mean that is
  not finite or a variance that is not finite and positive (for example at
  equal rates, or with repeated observation times), the function returns
  \code{invalid} instead of \code{NaN} or \code{-Inf}. The default,
  \eqn{-10^{100}}{-1e100}, is finite, so that every optimiser, including
  \code{optim}'s \code{"L-BFGS-B"}, can go on, and it is below any attainable
  log-likelihood, so that such parameters are never preferred.
}
\value{A single number.}
\seealso{\code{\link{trudavex}}, \code{\link{trudavex_example}}}
\examples{
d <- trudavex_example
start <- trudavex_params(timeOffset = 1, firstRate = 0.5, secondRate = 0.1,
                         defaultRetention = 0.5, productionScale = 10,
                         dispersion = 1, retentionTable = 0.5,
                         multiplierTable = 1)
negloglik <- function(p)
  -trudavex_loglik(p, d$observed, d$time, d$multiplier, d$retention)
fit <- nlminb(start, negloglik)
str(trudavex_constants(fit$par))
}
