\name{trudavex_loglik}
\alias{trudavex_loglik}
\title{Gaussian log-likelihood of observed values}
\description{
  The log-likelihood of observed values when each is normal with the model's
  \code{output} as its mean and \code{totalVariance} as its variance (see
  \code{\link{trudavex}}), for use with \code{\link{optim}} or
  \code{\link{nlminb}}.
}
\usage{
trudavex_loglik(params, observed, times, multiplier = 1L, retention = 0L,
                multiplierCount = NULL, retentionCount = NULL,
                rateTerm = FALSE, invalid = -Inf, gradient = FALSE)
}
\arguments{
  \item{params}{the parameter vector, named or unnamed, as for
    \code{\link{trudavex}}.}
  \item{observed}{numeric vector of observed values, one for each time.
    \code{NA} and \code{NaN} mark a missing observation, which is skipped;
    at least one value must not be missing. \code{Inf} and \code{-Inf} are
    an error.}
  \item{times}{the observation times, as for \code{\link{trudavex}}, but no
    two observations may share a time and none may be negative: repeated
    times are an error naming the observations that share it, a negative
    time (before the start of the process) an error naming it.}
  \item{multiplier, retention}{the categories, as for
    \code{\link{trudavex}}: factors, character vectors (taken as
    \code{factor()}) or whole-number codes. Every constant that a category
    selects must be used by some observation, and whole-number codes must
    not use two codes that select one constant (the multiplier's 0 and 1);
    see \sQuote{Details}.}
  \item{multiplierCount, retentionCount, rateTerm}{as for
    \code{\link{trudavex}}.}
  \item{invalid}{the value returned where the log-likelihood is undefined:
    a single number below \code{+Inf}; by default \code{-Inf}.}
  \item{gradient}{\code{TRUE} to return the gradient with the value, as
    the attribute \code{"gradient"}; see \sQuote{Value}.}
}
\details{
  \code{observed} comes right after \code{params}; the other arguments
  follow in the order of \code{\link{trudavex}}. A call whose \code{times}
  are out of order while \code{observed} is sorted is refused with a
  reminder of this order.

  \subsection{Categories}{
  A constant that no observation selects cannot be estimated, so it is an
  error here (in \code{\link{trudavex}} only a warning, and only for a
  factor level). With a factor or character vector, a level that no
  observation has is an error naming the level and the table entry it
  selects (a retention factor's first level selects
  \code{defaultRetention}; a multiplier factor's first level is the
  reference multiplier 1, which is not estimated), and so is a table entry
  that no level selects (a factor with too few levels). With whole-number
  codes,
  \code{defaultRetention} and every entry of both tables must be selected
  by some observation.
  }

  \subsection{Where the likelihood is undefined}{
  If, for some non-missing observation, the model's mean or variance is not
  finite, or the variance is not positive (a rate or the dispersion so
  large that it overflows, for example), the function returns
  \code{invalid}, by default \code{-Inf}.
  Minimising the negative log-likelihood, \code{\link{nlminb}} accepts the
  resulting \code{+Inf} as a point it cannot evaluate and goes on, and \code{\link{optim}} accepts \code{Inf} in every method but
  \code{"L-BFGS-B"}, as long as the value at the start is finite.

  Some optimisers need finite values throughout (\code{optim}'s
  \code{"L-BFGS-B"}, for example). A finite \code{invalid} can then be
  given, but it must lie below every log-likelihood the optimiser may
  visit, or it will be preferred to valid points. No constant does that
  for every problem: log-likelihoods are unbounded below. For instance a
  valid start with \code{firstRate = 1000} and \code{secondRate = 100}
  gives about \eqn{-3.8 \times 10^{119}}{-3.8e119} on
  \code{\link{trudavex_example}}. Choose \code{invalid} relative to the
  log-likelihood at the start, far below it, and check that the result of
  the fit is not at such a point (its log-likelihood is not
  \code{invalid}).
  }

  \subsection{The gradient}{
  With \code{gradient = TRUE} the derivatives of the log-likelihood with
  respect to every element of \code{params} (on its unbounded scale) are
  computed exactly, in reverse mode through the recursion, not by finite
  differences; a value with its gradient costs about three times the value
  alone. The largest multiplier, which enters the multiplier variance, is
  \eqn{\max(1, m_1, \ldots)}{max(1, m1, ...)}: its derivative goes to the
  table entry that is largest (the first of equal ones), and to none when
  every entry is at most 1.
  }

  \subsection{Nearly equal rates}{
  The model's formulas divide by \code{firstRate - secondRate}: as the
  rates meet, the entry points' values (and \code{\link{trudavex}()}'s)
  lose digits, about \eqn{10^{-16}}{1e-16} times the ratio of a rate to
  the difference (1e-7 of the value 1e-9 apart), their derivatives far
  more, and at equal rates they are \code{NaN}. The model has a limit
  there, and a form that keeps its accuracy near it (with
  \eqn{\phi(z) = (e^z - 1)/z}{phi(z) = (exp(z) - 1) / z}, the difference
  of the two exponentials is \eqn{(k_1 - k_2) e^{-k_L u} u \phi(-\delta
  u)}{(k1 - k2) exp(-kL u) u phi(-delta u)}, with \eqn{k_L}{kL} the lower
  rate and \eqn{\delta}{delta} the difference). Where the rates are within
  a relative 1e-2 of each other (\eqn{|k_1 - k_2| \le 0.01 \max(k_1,
  k_2)}{|k1 - k2| <= 0.01 max(k1, k2)}), this function, its gradient and
  every fit (through their objective, the same compiled code) evaluate the
  model in that form: the value and the gradient (and so the fits'
  Hessians) are accurate to rounding and continuous through equality,
  and at equal rates the value is the limit, not \code{invalid}. Outside
  that band they are the entry points' values bit for bit. The entry
  points, \code{\link{trudavex}()} and what is computed from it
  (\code{predict()}, \code{fitted()} and \code{plot()} of a fit) keep
  their formulas, and so their noise and their \code{NaN}, near equal
  rates.
  }

  \subsection{Extreme values}{
  Wherever the value is finite, so is the gradient, and exact: also where
  a variance lies close to 0 beside its residual (a multiplier of
  \eqn{e^{-400}}{exp(-400)}, say, whose squared residual over squared
  variance would overflow) or the times are close to the largest double
  (the backward sweep then works on its adjoints times a power of two).
  Only a derivative whose own value lies beyond the largest double (about
  1.8e308) would be \code{Inf}.
  }

  \subsection{Repeated calls with the same data}{
  Like \code{\link{trudavex}}, the function remembers the last data it was
  given (everything but the values of \code{params} and \code{invalid}):
  the same objects are recognised at once, so that an optimiser's repeated
  calls skip the checks and conversions.
  }
}
\value{A single number: the log-likelihood, or \code{invalid}.

  With \code{gradient = TRUE} the number has the attribute
  \code{"gradient"}, a double vector as long as \code{params}, in its
  order and with its names, as functions made by \code{\link{deriv}} give
  it; for an unnamed \code{params} (which is in the entry points' order) the
  elements are named with the parameter names \code{\link{trudavex_params}}
  gives. Where the log-likelihood is undefined the value is \code{invalid}
  and every element of the gradient \code{NA}.}
\seealso{\code{\link{trudavex}}, \code{\link{trudavex_example}}}
\examples{
d <- trudavex_example
start <- trudavex_params(timeOffset = 1, firstRate = 0.5, secondRate = 0.1,
                         defaultRetention = 0.5, productionScale = 10,
                         dispersion = 1, retentionTable = 0.5,
                         multiplierTable = 1)
loglik <- function(p, invalid = -Inf)
  trudavex_loglik(p, d$observed, d$time, d$multiplier, d$retention,
                  invalid = invalid)
loglik(start)

# nlminb accepts +Inf from the negative log-likelihood.
fit <- nlminb(start, function(p) -loglik(p))
str(trudavex_constants(fit$par))

# With the exact gradient.
value <- trudavex_loglik(start, d$observed, d$time, d$multiplier,
                         d$retention, gradient = TRUE)
attr(value, "gradient")
fitg <- nlminb(start, function(p) -loglik(p),
               gradient = function(p) -attr(trudavex_loglik(p, d$observed,
                 d$time, d$multiplier, d$retention, gradient = TRUE),
                 "gradient"))
fitg$objective - fit$objective   # the same optimum
# far fewer evaluations than with nlminb's own differences
rbind(differences = fit$evaluations, exact = fitg$evaluations)

# Undefined where a variance is infinite: -Inf, or the finite value asked
# for.
undefined <- start
undefined["log(dispersion)"] <- 800
loglik(undefined)
loglik(undefined, invalid = -1e300)

# At equal rates, the model's limit.
equal <- start
equal["log(secondRate)"] <- equal["log(firstRate)"]
loglik(equal)

# "L-BFGS-B" needs finite values: far below the start's log-likelihood.
floor <- loglik(start) - 1e6 * abs(loglik(start))
fit2 <- optim(start, function(p) -loglik(p, invalid = floor),
              method = "L-BFGS-B")
-fit2$value > floor   # the fit is not at an undefined point
}
