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
    (default 1), \code{newton} (the most Newton steps after \code{nlminb},
    default 4), and the thresholds of the checks (see
    \code{\link{trudavex_checks}}): \code{decrement} (the largest
    acceptable Newton decrement, in log-likelihood units, default 1e-8),
    \code{condition} (the largest acceptable ratio of the Hessian's
    extreme eigenvalues, default 1e10) and \code{limit} (a constant whose
    limit costs less than this in log-likelihood is not bounded by the
    data, default 0.01). The fit keeps them; \code{profile},
    \code{confint} and \code{update} use them again.}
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
  objective is one call of the compiled likelihood, which gives the
  log-likelihood and its exact gradient. Where the model is undefined the
  objective is \code{+Inf}, and \code{nlminb} steps back.

  \emph{Optimiser.} \code{nlminb} maximises the log-likelihood with its
  exact gradient. Its relative-change stop can leave the fit short of the
  maximum where the log-likelihood is large, so Newton steps follow, on
  the Hessian from central differences of the exact gradient (each step
  \eqn{10^{-4}}{1e-4} of \code{max(1, |x|)} on the unbounded scale),
  each halved until the log-likelihood does not fall, until the Newton
  decrement is below \code{control$decrement} (at least one step is
  taken above rounding level) or after \code{control$newton} steps. The
  fit's further starts, every point of a profile and a refit after a
  profile found a better point use the same minimiser.

  \emph{Checks.} At the optimum the Hessian of the negative
  log-likelihood on the unbounded scale is the one the Newton steps used
  (taken again when they moved far). Constants at a limit of the model
  (see \code{\link{trudavex_checks}}) are held out of the Newton steps
  and of the covariance: when the Hessian over the other constants is
  positive definite, its inverse is their covariance on the unbounded
  scale, conditional on the constants at a limit, which have none. The
  object keeps, in \code{$checks}: the convergence code and message, the
  iterations, the evaluations, the Newton steps (\code{newton}), the
  decrement, the gradient and its largest component over the bounded
  constants, whether the Hessian is finite and positive definite, its
  eigenvalues, the ratio of the extreme ones and the weakest direction
  (the eigenvector of the smallest), the unbounded names of the constants
  at a limit (\code{atLimit}) and a table of those limits with what they
  mean (\code{limits}). \code{print} names the failed checks,
  \code{summary} says in plain words what each means, and
  \code{trudavex_checks()} gives them as a data frame; a fit whose Hessian
  is not positive definite has no standard errors (they print as
  \code{NA}) rather than made-up ones. When a check fails the fit warns
  in one line.
}
\value{
  An object of class \code{"trudavex_fit"}, with methods
  \code{print}, \code{summary}, \code{coef}, \code{vcov}, \code{confint},
  \code{logLik} (and so \code{AIC}, \code{BIC}), \code{nobs}
  (\code{\link{summary.trudavex_fit}}); \code{\link[=profile.trudavex_fit]{profile}};
  \code{\link[=predict.trudavex_fit]{predict}}, \code{fitted},
  \code{residuals}, \code{simulate}; \code{\link[=plot.trudavex_fit]{plot}};
  \code{\link[=anova.trudavex_fit]{anova}};
  \code{\link{trudavex_checks}}; \code{update} through the stored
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

# A short series does not bound every constant; the checks say so.
short <- trudavex_fit(observed, time, multiplier, retention,
                      data = trudavex_example[1:50, ])
trudavex_checks(short)
}
