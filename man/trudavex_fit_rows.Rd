\name{trudavex_fit_rows}
\alias{trudavex_fit_rows}
\alias{simulate.trudavex_fit_many}
\alias{simulate.trudavex_fit_joint}
\alias{[[.trudavex_fit_joint}
\alias{[[.trudavex_fit_population}
\alias{print.trudavex_fit_series}
\alias{coef.trudavex_fit_series}
\alias{trudavex_fit_series}
\title{The rows of fits by series: the data's order}
\description{
  \code{fitted}, \code{residuals}, \code{predict}, \code{simulate} and
  \code{augment} of many, joint and population fits
  (\code{\link{trudavex_fit_many}}, \code{\link{trudavex_fit_joint}},
  \code{\link{trudavex_fit_population}}) answer in the rows of the data
  the fits were made from, or of \code{newdata} (or \code{data}) where one
  is given, in that data frame's order, whatever order the series' rows
  come in (sorted by time across series, say). \code{x[["a series"]]} is
  that series' part of the fit.
}
\usage{
\method{simulate}{trudavex_fit_many}(object, nsim = 1, seed = NULL,
         series = NULL, ...)
\method{simulate}{trudavex_fit_joint}(object, nsim = 1, seed = NULL,
         series = NULL, ...)
\method{[[}{trudavex_fit_joint}(x, i, ...)
\method{[[}{trudavex_fit_population}(x, i, ...)
\method{print}{trudavex_fit_series}(x, ...)
\method{coef}{trudavex_fit_series}(object, scale = c("natural", "unbounded"), ...)
}
\arguments{
  \item{object, x}{a many, joint or population fit; for \code{print}, a
    series of a joint or population fit (\code{x[["a series"]]}).}
  \item{nsim}{the number of simulated data sets: columns \code{sim_1},
    \code{sim_2}, ...}
  \item{seed}{\code{NULL}, or a seed handled as \code{\link{simulate}}
    handles it: set for the draws, the caller's random stream put back
    afterwards, and kept in the attribute \code{"seed"}.}
  \item{series}{names or positions of the series whose rows to give; all
    by default.}
  \item{i}{a series' name, or its position among the fit's series.}
  \item{scale}{\code{"natural"} or \code{"unbounded"}: the scale of
    \code{coef}'s vector.}
  \item{...}{unused.}
}
\details{
  Each series of a fit by series has the rows of the data that carry its
  values of the grouping columns; a series' values are put back on those
  rows, so the answer lines up with the data row by row. With
  \code{series}, only the rows of the series named are given, still in
  the data's order. Rows whose observation is \code{NA} stay rows, as
  \code{\link{na.exclude}} keeps them: \code{NA} in the fitted value and
  the residual. So are the rows of a series that has no fit (a many fit's
  failed series, a series left out of a joint fit): \code{NA} in every
  value the fit would give. Predictions (\code{predict},
  \code{augment}'s \code{.fitted}) are given at every row, observed or
  not: each series' schedule is evaluated whole.

  \code{fitted} and \code{residuals} return a numeric vector, one element
  per row, named by the data's row names (\code{fitted} of a single fit
  is \code{NA} where the observation is \code{NA} too). \code{predict}
  returns a data frame of the grouping columns and the columns of
  \code{\link{predict.trudavex_fit}}, one row per row of the data, or of
  \code{newdata} (whose rows of each series are read as one schedule, in
  order: they must be in order of time within the series, and may be
  interleaved across series; a row of a series without a fit is an
  error). \code{simulate} returns a data frame of the grouping columns
  and \code{sim_1}, ... (a population fit's with \code{times} before
  them), one row per row of the data, the series drawn in turn, each
  along its whole schedule. \code{augment} returns, without \code{data}
  or \code{newdata}, the grouping columns and the observations as the
  fits took them (the columns of \code{\link{augment.trudavex_fit}}) on
  the data's rows, and with either, that data frame as given (every
  column, in its order) with the columns \code{augment} adds (each
  series' rows taken by their grouping values).

  \code{x[["a series"]]} of a many fit is that series' own
  \code{trudavex_fit}; of a joint fit, the series at the joint estimates
  (its own and the shared constants, with their joint covariance for
  intervals); of a population fit, the series at its conditional modes
  (without standard errors). The last two are of class
  \code{trudavex_fit_series}, whose \code{predict}, \code{fitted},
  \code{residuals}, \code{simulate} and \code{augment} are those of a
  single fit, and whose \code{coef} is the series' whole vector (every
  constant, estimated, shared or fixed) as \code{coef} of a single fit
  gives it; a name that is not a series of the fit is an error that
  names it.
}
\value{Described above.}
\seealso{\code{\link{trudavex_fit_many}}, \code{\link{trudavex_tidiers}}}
\examples{
\donttest{
set.seed(1)
d <- do.call(rbind, lapply(c("a", "b", "c"), function(id) {
  rows <- trudavex_example[sort(sample(400, 80)), ]
  rows$observed <- rows$observed * exp(stats::rnorm(1, sd = 0.2))
  data.frame(unit = id, rows)
}))
d <- d[order(d$time), ]
m <- suppressWarnings(trudavex_fit_many(d, unit, observed, time,
                                        multiplier, retention))
d$fitted <- fitted(m)
head(d)
head(simulate(m, 2, seed = 1))
}
}
