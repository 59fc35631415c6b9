\name{trudavex_tidiers}
\alias{trudavex_tidiers}
\alias{tidy.trudavex_fit}
\alias{glance.trudavex_fit}
\alias{augment.trudavex_fit}
\title{Tidy summaries of a fit}
\description{
  Methods for the \code{tidy}, \code{glance} and \code{augment} generics of
  the \pkg{generics} package: the estimates, a one-row summary, and the
  observations with fitted values and residuals, as data frames with
  broom's column names.
}
\usage{
\method{tidy}{trudavex_fit}(x, conf.int = FALSE, conf.level = 0.95,
     scale = c("natural", "unbounded"), ...)
\method{glance}{trudavex_fit}(x, ...)
\method{augment}{trudavex_fit}(x, data = NULL, newdata = NULL, se_fit = FALSE,
        interval = c("none", "confidence", "prediction"),
        conf.level = 0.95, ...)
}
\arguments{
  \item{x}{a fit from \code{trudavex_fit()}.}
  \item{conf.int}{whether to add Wald intervals, \code{conf.low} and
    \code{conf.high}.}
  \item{conf.level}{the coverage of \code{tidy}'s intervals and of
    \code{augment}'s.}
  \item{scale}{\code{"natural"} for the constants, \code{"unbounded"} for
    the scale the fit works on (as for \code{coef}).}
  \item{data}{\code{NULL} for the data as the fit took them (columns
    \code{observed}, \code{times}, \code{multiplier}, \code{retention}), or
    a data frame with one row for each observation of the fit, to which the
    columns are added.}
  \item{newdata}{\code{NULL}, or a data frame that holds a whole schedule,
    read as \code{\link{predict.trudavex_fit}} reads it.}
  \item{se_fit}{whether \code{augment} adds \code{.se.fit}, the standard
    error of the fitted output.}
  \item{interval}{\code{"confidence"} or \code{"prediction"} to add the
    bounds \code{.lower} and \code{.upper} of that interval, as
    \code{\link{predict.trudavex_fit}} gives them.}
  \item{\dots}{not used: any other argument is an error.}
}
\details{
  The methods are registered when \pkg{generics} (or a package that
  re-exports its generics, such as \pkg{broom}) is loaded; \pkg{generics}
  is not needed otherwise. They return base data frames.

  \code{tidy} has one row for each estimated constant (fixed constants are
  left out) with \code{effect} (\code{"own"}: the fit's own constants;
  fits by series also have \code{"shared"} and, in a population fit,
  \code{"fixed"}, \code{"ran_pars"} and \code{"ran_vals"}), \code{term},
  \code{estimate} and \code{std.error}, on the
  natural scale by default (standard errors by the delta method, as in
  \code{summary}), read from the fit's parameter table; a constant at a
  limit of the model keeps its row with \code{NA} standard error and
  interval, and a fit without a covariance has \code{NA} standard errors
  and intervals throughout. Fits of many series have the same tidiers by
  series, the grouping columns first (see \code{\link{trudavex_fit_many}}
  and \code{\link{trudavex_fit_joint}}).

  \code{glance} has the same columns for every kind of fit (a many fit:
  one row per series, after the grouping columns): \code{logLik},
  \code{AIC}, \code{BIC}, \code{nobs} (observed values), \code{df}
  (estimated parameters), \code{df.residual}, \code{series} (how many),
  \code{shared} and \code{random} (the constants, joined by
  \code{", "}; \code{""} for none), and the fit's checks:
  \code{converged} (the optimiser's verdict, every part's),
  \code{positiveDefinite} (of the Hessian, every part's), \code{status}
  (the worst part's: \code{"trusted"}, \code{"not bounded"},
  \code{"cannot be trusted"} or \code{"not fitted"}) and
  \code{trusted}, \code{TRUE} when every check passed.

  \code{augment} adds \code{.fitted} (the output), with \code{se_fit = TRUE}
  \code{.se.fit} (by the delta method over the free constants, as
  \code{predict} takes it), with an \code{interval} its bounds
  \code{.lower} and \code{.upper} (both \code{NA}, with a warning, when
  the fit has no covariance), then \code{.resid} (observed
  minus fitted) and \code{.std.resid} (the Pearson residual: divided by the
  square root of the total variance). With \code{newdata} the residuals are
  added only when \code{newdata} has the observed values, in the column the
  fit's call named for \code{observed} or else \code{"observed"}.
}
\value{A data frame.}
\seealso{\code{\link{predict.trudavex_fit}}}
\examples{
fit <- trudavex_fit(observed, time, multiplier, retention,
                    data = trudavex_example)
if (requireNamespace("generics", quietly = TRUE)) {
  print(generics::tidy(fit, conf.int = TRUE))
  print(generics::glance(fit))
  print(head(generics::augment(fit)))
}
}
\keyword{models}
