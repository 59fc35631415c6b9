\name{trudavex_fit}
\alias{trudavex_fit}
\title{Fit the model to one series by maximum likelihood}
\description{
  Fits the model's constants to observed values by maximising the Gaussian
  log-likelihood of \code{\link{trudavex_loglik}} with
  \code{\link{nlminb}} on the unbounded scale of the parameter vector, and
  checks whether the result can be trusted.
}
\usage{
trudavex_fit(observed, times, multiplier = 1L, retention = 0L,
             rateTerm = FALSE, data = NULL, start = NULL, fixed = NULL,
             starts = 1L, control = list())
}
\arguments{
  \item{observed, times, multiplier, retention, rateTerm}{as for
    \code{\link{trudavex_loglik}}: the observed values (\code{NA} for a
    missing one), the observation times in order, and the two category
    vectors. Every observation must have its own time, and every category
    that selects a constant must be used by some observation.}
  \item{data}{an optional data frame. With \code{data}, the four data
    arguments may be bare column names or strings naming columns, as in
    \code{\link{lm}}; other expressions are evaluated in \code{data} first.}
  \item{start}{where the search starts: a named list of natural constants
    as \code{\link{trudavex_params}} takes them, or a parameter vector. Its
    table sizes must match the categories of the data. \code{NULL} gives the
    default start (see Details).}
  \item{fixed}{an optional named list (or vector) of natural constants held
    at the given values, named as \code{coef()} names them
    (\code{"timeOffset"}, \ldots, \code{"retentionTable1"},
    \code{"multiplierTable2"}). Fixed constants count in no degree of
    freedom and have no standard error.}
  \item{starts}{the number of starts. With more than one, the search is
    repeated from \code{starts - 1} further starts, each the first jittered
    by normal noise of standard deviation \code{control$jitter} on the
    unbounded scale (using the session's random numbers: set a seed to
    repeat it). The best result is kept and all are recorded.}
  \item{control}{a list of settings: \code{eval.max}, \code{iter.max}
    (passed to \code{nlminb}; defaults 2000 and 1000), \code{jitter}
    (default 1), and the thresholds of the checks: \code{gradient} (largest
    acceptable gradient component, default 1e-3), \code{condition}
    (largest acceptable ratio of the Hessian's extreme eigenvalues, default
    1e10), \code{runOff} (an unbounded parameter beyond this magnitude has
    run off, default 10, a factor of about 22,000 on the natural scale).}
}
\details{
  The table sizes of the fit are those of the categories: one multiplier
  and one retention table entry for each factor level after the first (or
  each whole-number code above the reference), unless \code{start} is a
  named parameter vector, whose names then give them.

  \emph{Default start.} Fractions start at 0.5, multipliers at 1 and
  \code{dispersion} at 1. \code{productionScale} starts at
  \code{secondRate} times the total observed output divided by 1.03,
  because the second compartment's fraction integrates to
  1/\code{secondRate} over all time. \code{secondRate} is searched over
  \eqn{3/s \times 2^{-2}, \ldots, 2^{2}}{3/s * 2^(-2:2)} for the span
  \eqn{s}{s} of the times, \code{firstRate} over 2, 8 and 32 times it, and
  \code{timeOffset} over 0.001 and 0.02 times the span; the combination of
  largest log-likelihood is the start.

  The data are checked and converted once; each evaluation of the
  objective is one call of the compiled model and the likelihood
  arithmetic. Where the model is undefined the objective is \code{+Inf},
  and \code{nlminb} steps back.

  \emph{Checks.} At the optimum the Hessian of the negative
  log-likelihood is taken on the unbounded scale by central differences
  (\code{\link{optimHess}}); when it is positive definite its inverse is
  the covariance of the unbounded estimates. The object keeps, in
  \code{$checks}: the convergence code and message, the iterations and
  evaluations, the gradient and its largest component, whether the
  Hessian is finite and positive definite, its eigenvalues, the ratio of
  the extreme ones and the weakest direction (the eigenvector of the
  smallest), and the unbounded parameters that ran off to a very large
  magnitude. \code{print} and \code{summary} say in plain words which
  check failed; a fit whose Hessian is not positive definite has no
  standard errors (they print as \code{NA}) rather than made-up ones.
}
\value{
  An object of class \code{"trudavex_fit"}, with methods
  \code{print}, \code{summary}, \code{coef}, \code{vcov}, \code{confint},
  \code{logLik} (and so \code{AIC}, \code{BIC}), \code{nobs}
  (\code{\link{summary.trudavex_fit}}); \code{\link[=profile.trudavex_fit]{profile}};
  \code{\link[=predict.trudavex_fit]{predict}}, \code{fitted},
  \code{residuals}, \code{simulate}; \code{\link[=plot.trudavex_fit]{plot}};
  \code{\link[=anova.trudavex_fit]{anova}}; \code{update} through the stored
  call; and, with the generics package, the
  \code{\link[=trudavex_tidiers]{tidiers}}.
}
\seealso{\code{\link{trudavex_fit_many}} for many series at once,
  \code{\link{trudavex_loglik}}, \code{\link{trudavex}}.}
\examples{
fit <- trudavex_fit(observed, time, multiplier, retention,
                    data = trudavex_example)
fit
# The constants the example was simulated from:
str(attr(trudavex_example, "constants"))

# Hold the time offset at its true value.
fit2 <- trudavex_fit(observed, time, multiplier, retention,
                     data = trudavex_example, fixed = list(timeOffset = 2))
AIC(fit, fit2)

# A short series does not bound the rates; the checks say so.
trudavex_fit(observed, time, multiplier, retention,
             data = trudavex_example[1:50, ])
}
