\name{trudavex_checks}
\alias{trudavex_checks}
\alias{trudavex_checks.trudavex_fitted}
\title{The verdicts on a fit, one row per check}
\description{
  Says, check by check, whether a fit made by \code{\link{trudavex_fit}}
  can be trusted: whether its log-likelihood has a maximum, whether the
  optimiser reached it and no other start reached a higher one, whether
  the Hessian is positive definite and well conditioned, whether the data
  bound and inform every constant, whether the rates are told apart, and whether the
  variance model suits the units of the data. This table is what
  \code{print()}, \code{summary()}, the one-line warning of the fit and the
  status of the series of \code{\link{trudavex_fit_many}} read, so none of
  them can say otherwise; every kind of fit has one, with the same words
  for the same verdict.
}
\usage{
trudavex_checks(object, ...)

\method{trudavex_checks}{trudavex_fitted}(object, ...)
}
\arguments{
  \item{object}{a fit of any kind: \code{\link{trudavex_fit}},
    \code{\link{trudavex_fit_many}}, \code{\link{trudavex_fit_joint}} or
    \code{\link{trudavex_fit_population}} (the method of their common
    class \code{"trudavex_fitted"} returns the table each keeps as
    \code{$verdicts}).}
  \item{\dots}{nothing (any argument is an error).}
}
\details{
  Every check is stated in log-likelihood units or on the unbounded scale
  of the fit, where the units of the data do not enter: the same series
  with its observed values in other units gets the same verdicts (but
  for the note \code{varianceScale}, which is about the units).
  \describe{
    \item{\code{likelihoodBounded}}{the log-likelihood has a maximum. It
      has none where the model's mean and variance at an observed 0 can go
      to 0 together (a zero at time 0 as \code{timeOffset -> 0}; a
      retention category observed only as 0 as its fraction goes to 1;
      every value 0 as \code{productionScale -> 0}): the log-likelihood
      then grows without limit there, confirmed along the way to the
      limit. The message names the observations (row, time, value) and the
      limit and suggests dropping them or setting them to \code{NA}; the
      fit then has no standard errors, intervals or profile, and the other
      checks are not judged (\code{ok} is \code{NA}). \code{value}: the
      number of observations responsible.}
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
      curvature of the likelihood. At equal rates it is taken from twin
      points about them (see \code{\link{trudavex_fit}}), where the
      gradient is not noise. \code{value}: the decrement.}
    \item{\code{wellConditioned}}{the ratio of the extreme eigenvalues of
      that Hessian is at most \code{control$condition} (default
      \eqn{10^{10}}{1e10}); a failure names the direction the data hardly
      tell apart. Not judged where the Hessian is not positive definite.
      \code{value}: the ratio.}
    \item{\code{bounded}}{no constant is at a limit of the model: for each
      free constant, moving it to the edge of the fit's box on either side
      (see \code{\link{trudavex_fit}}), with the others held, costs more
      than \code{control$limit} (default 0.01) in log-likelihood. A
      constant that fails has a likelihood as high at the limit as at the
      fit: the data do not bound it, and the message says what the limit
      means in the model (for example \code{firstRate -> Inf}: the first
      compartment passes its content on at once). Such a constant is held
      where the optimiser left it for the other checks, has no standard
      error, and the standard errors of the others are conditional on it;
      \code{\link[=profile.trudavex_fit]{profile}} then gives it a
      one-sided interval. \code{value}: the number of such constants.}
    \item{\code{informed}}{the data inform every estimated constant: no
      constant's 95\% Wald interval spans more than 10 orders of magnitude
      on the natural scale (a positive constant, estimated on the log
      scale: a standard error above 5.87 there), and no constant's
      standard error on the unbounded scale is wider than the model's range
      for it (the width of the fit's box, 50 for a fraction; see
      \code{\link{trudavex_fit}}). A constant that fails is named, with
      the width of its interval (\code{"the data barely inform
      secondRate: its Wald interval spans 558 orders of magnitude"}); its
      Wald interval says nothing the model's range does not, so
      \code{confint()} (with a warning), \code{summary()},
      \code{tidy()} and the tables of many, joint and population fits show
      its ends as \code{NA}, and \code{print()} names it; its profile
      interval (\code{confint(fit, method = "profile")}) says what the data
      do tell. Like \code{bounded}, its failure alone makes the part "not
      bounded", not one that cannot be trusted: the fit is at a maximum,
      and the other constants are estimated, with standard errors that
      take the poorly informed constant's spread into account. Judged for
      the constants of the series' model with a standard error (free,
      shared, and the means of a population fit), in every part of every
      kind of fit; not judged (\code{NA}) where none has one. \code{value}:
      the number of such constants.}
    \item{\code{startsAgree}}{no start other than the first reached a
      higher maximum on its own: it fails when another start reached a
      log-likelihood more than 0.1 above the first's (\code{"another start
      reached a log-likelihood 1.2 higher than the first"}) and no other
      start reached that maximum too. The likelihood then has several
      maxima and there may be a higher one; more \code{starts} tell. The
      first start's fit with its rates swapped, with its constants at a
      limit put back, from the model's corners, or (for a short series)
      from the starts spread about it (see \code{\link{trudavex_fit}})
      counts as the first: these are the default fit's own search, and the
      fit is at the best of them. A fit given \code{start} is also
      run from the package's default start (see \code{\link{trudavex_fit}});
      the fit is the higher maximum. Where the user's start reached a
      log-likelihood more than 0.1 below the default start's and the
      default start's is the highest, the check passes, since the fit is
      where a fit without \code{start} goes, and says by how much the
      user's start fell short (\code{"the package's default start reached
      a log-likelihood 4.06 higher than your 'start'"}); where another
      start reached the highest alone, it fails as above. \code{value}:
      how much the best start beat the first (for a user's start short of
      the default start's, how much the default start's beat it).}
    \item{\code{distinctRates}}{\code{firstRate} and \code{secondRate}
      differ by more than a relative \eqn{10^{-4}}{1e-4}. Where they do
      not, the model's formula is undefined at equal rates and the two
      rates can swap roles, so neither is estimated as the first or the
      second compartment's. \code{value}: their relative difference
      \eqn{|\log k_1 - \log k_2|}{|log k1 - log k2|}.}
    \item{\code{varianceScale}}{a note, not a check: the mean squared
      Pearson residual (the squared residuals over the model's variances)
      is between 0.5 and 2. The model's variances are not scale-equivariant
      (\code{\link{trudavex}}, "Time origin and units" in the article), so
      far from 1 the variance model does not suit the units of the data
      and prediction bands are too wide or too narrow. \code{value}: the
      mean squared Pearson residual.}
  }
  A check that fails makes the part one that "cannot be trusted", except
  \code{bounded} and \code{informed} alone ("not bounded": the other
  constants are estimated conditional on the limit, or beside a constant
  the data barely inform); a note never changes the status. The status
  of each part, in these words ("trusted", "not bounded", "cannot be
  trusted", "not fitted"), is what every print, summary, the status of the
  series of many fits and the fit-time warning say, in every kind of fit.

  Every kind of fit makes its rows with the same checks, in the same
  words (\code{informed} in every part that has estimated constants, last
  among the part's rows):
  \describe{
    \item{many fits}{each series' rows under its name, with the checks
      \code{fitted} (a series whose fit failed has only this row, with its
      error) and \code{warnings} (its fit raised no warning beyond its
      checks).}
    \item{joint fits}{part \code{""}: \code{converged} (the joint Newton
      iterations converged); each series: the checks above of its own
      block of the Hessian (\code{likelihoodBounded},
      \code{positiveDefinite}, \code{smallGradient},
      \code{wellConditioned}, \code{bounded}, \code{distinctRates},
      \code{varianceScale}) and \code{inCovariance} (its block is in the
      joint covariance, not held out as degenerate); \code{"shared"}: the
      checks of the shared block (its Schur complement).}
    \item{population fits}{part \code{"population"}: the checks of the
      outer problem (\code{converged}, \code{positiveDefinite},
      \code{smallGradient}, \code{wellConditioned}, \code{bounded}),
      the note \code{sdPositive} (an SD the data put at 0, with its
      interval \code{[0, upper]}: a result, not a failure),
      \code{startsAgree} (the outer problem's start from the joint fit
      with the random constants shared too did not reach a higher maximum
      than its first start) and \code{aboveNested} (the log-likelihood is
      at least that of the joint fit with the random constants shared,
      the same model with the SDs at 0; \code{value}: how far above, a
      failure saying how far below); each series:
      \code{converged} (its conditional mode and own constants were
      found), \code{positiveDefinite} (the curvature at the mode) and
      \code{bounded} (its own constants).}
  }
}
\value{
  A data frame with one row per part and check and the columns
  \code{part} (\code{""} for a single fit and a joint fit's optimiser;
  the series in many, joint and population fits, \code{"shared"} for the
  shared block of a joint fit, \code{"population"} for a population fit's
  population parameters), \code{check} (its
  name), \code{ok} (\code{TRUE} when it passes, \code{FALSE} when it fails,
  \code{NA} when it is not judged), \code{value} (the number it was
  judged on) and \code{message} (what it found, in words).
}
\seealso{\code{\link{trudavex_fit}}, \code{\link{summary.trudavex_fit}}}
\examples{
fit <- trudavex_fit(observed, time, multiplier, retention,
                    data = trudavex_example)
trudavex_checks(fit)
}
\keyword{models}
