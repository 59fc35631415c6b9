\name{trudavex_objective}
\alias{trudavex_objective}
\alias{print.trudavex_objective}
\title{The negative log-likelihood of a series, for general optimisers and samplers}
\description{
  The objective a fit maximises, as one object: the negative
  log-likelihood of a series over the unbounded parameter vector, with
  its exact gradient and its exact Hessian, for \code{\link[stats]{optim}},
  \code{\link[stats]{nlminb}}, MCMC samplers or any code that takes
  \code{fn}, \code{gr} and a start. \code{\link{trudavex_fit}} evaluates
  the same function, made by the same code from the series it prepared.
}
\usage{
trudavex_objective(observed, times, multiplier = 1L, retention = 0L,
                   rateTerm = FALSE, data = NULL, fixed = NULL)

\method{print}{trudavex_objective}(x, ...)
}
\arguments{
  \item{observed, times, multiplier, retention, rateTerm, data, fixed}{as
    for \code{\link{trudavex_fit}}: the data (columns of \code{data} by
    bare name or as strings, or vectors) and the constants held at given
    values. The data are checked and converted once, here.}
  \item{x}{a \code{trudavex_objective} object.}
  \item{\dots}{none.}
}
\details{
  The parameters are the elements of the unbounded vector that are not
  fixed (\code{log(firstRate)}, \code{log(-log(defaultRetention))}, ...;
  see \code{\link{trudavex_params}}), in the entry points' order. The
  functions take them by position, in the order of \code{par}: nothing is
  matched by name per call, so that \code{fn} costs one call of the
  compiled log-likelihood, the filling in of the fixed elements and a
  check of its argument. Each function takes a numeric vector of the
  length of \code{par} (integers are taken as doubles), with or without
  \code{fixed}; any other argument, \code{NULL} included, is an error
  that names \code{par} and the length and elements it must have.

  \code{fn} is \code{Inf} where the model is undefined (a variance that
  is not positive, for example), and \code{gr} and \code{he} are
  \code{NA} throughout there; so they are where an element of \code{par}
  is \code{NA}, \code{NaN} or infinite, which is no point of the
  unbounded scale (an infinite element is a bound of its constant's
  range, where the model's limit may be finite but is no value of the
  likelihood). An optimiser that can step back from \code{Inf} (as
  \code{nlminb} does) needs nothing more. \code{gr} is exact (reverse mode, in the same
  operations as the value). \code{he} is exact too (forward-mode
  derivatives of the gradient, for the estimated elements only), the
  Hessian the fits take.

  \code{bench/objective.sh} times \code{fn} against the bare \code{.Call}
  it makes, interleaved in one process.
}
\value{
  An object of class \code{"trudavex_objective"}, a list with
  \item{par}{the default start, named on the unbounded scale: the start a
    fit works out from the data (a grid of rates and offsets, the
    production scale from the total output), without the fixed elements.}
  \item{fn}{\code{function(par)}: the negative log-likelihood
    (\code{Inf} where it is undefined).}
  \item{gr}{\code{function(par)}: its exact gradient, named like
    \code{par}.}
  \item{he}{\code{function(par)}: its exact Hessian, a symmetric matrix named
    like \code{par}.}
  \item{full}{\code{function(par)}: the whole unbounded vector, fixed
    elements included, as \code{\link{trudavex_constants}} and
    \code{\link{trudavex}} take it.}
  and, for the fits that use it, \code{evaluate}, \code{value},
  \code{gradient}, \code{hessian} and \code{count} (value and gradient of
  one evaluation, kept for the next call at the same point), the prepared
  \code{series} and \code{free} (which elements of the whole vector are
  estimated).
}
\seealso{\code{\link{trudavex_fit}}, which maximises the same function
  and judges the result; \code{\link{trudavex_loglik}}, the log-likelihood
  with its arguments checked at every call.}
\examples{
obj <- trudavex_objective(observed, time, multiplier, retention,
                          data = trudavex_example)
obj
obj$fn(obj$par)
run <- nlminb(obj$par, obj$fn, obj$gr)
trudavex_constants(obj$full(run$par))$firstRate
# The standard errors on the unbounded scale, from the Hessian.
sqrt(diag(solve(obj$he(run$par))))

# With constants held, and by another optimiser.
held <- trudavex_objective(observed, time, multiplier, retention,
                           data = trudavex_example,
                           fixed = list(timeOffset = 2))
optim(held$par, held$fn, held$gr, method = "BFGS")$value

# A few steps of a random-walk Metropolis sampler on the log-posterior
# with flat priors on the unbounded scale.
set.seed(1)
x <- run$par
here <- -obj$fn(x)
step <- 0.3 * sqrt(diag(solve(obj$he(x))))
for (i in 1:200) {
  y <- x + rnorm(length(x), sd = step)
  there <- -obj$fn(y)
  if (log(runif(1)) < there - here) {
    x <- y
    here <- there
  }
}
trudavex_constants(obj$full(x))$secondRate
}
\keyword{models}
\keyword{optimize}
