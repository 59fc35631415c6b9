\name{trudavex_fit_many}
\alias{trudavex_fit_many}
\alias{print.trudavex_fit_many}
\alias{summary.trudavex_fit_many}
\alias{print.summary.trudavex_fit_many}
\alias{coef.trudavex_fit_many}
\alias{[[.trudavex_fit_many}
\alias{str.trudavex_fit_many}
\alias{plot.trudavex_fit_many}
\alias{tidy.trudavex_fit_many}
\alias{glance.trudavex_fit_many}
\title{Fit the model to many series at once}
\description{
  One \code{trudavex_fit} per series (an animal, a site, a batch),
  the series being the levels of one or more grouping columns of a data
  frame. The fits run in turn, by forked workers, on a cluster from
  \code{\link[parallel]{makeCluster}} (which may span machines), or under
  the user's \pkg{future} plan. The results are the same whichever runs
  them, and a series that fails never stops the others.
}
\usage{
trudavex_fit_many(data, by, ..., cl = NULL)

\method{print}{trudavex_fit_many}(x, ...)
\method{summary}{trudavex_fit_many}(object, level = 0.95, ...)
\method{print}{summary.trudavex_fit_many}(x, digits = 3L, ...)
\method{coef}{trudavex_fit_many}(object, scale = c("natural", "unbounded"), ...)
\method{[[}{trudavex_fit_many}(x, i, ...)
\method{str}{trudavex_fit_many}(object, ...)
\method{plot}{trudavex_fit_many}(x, parm = NULL, level = 0.95, ...)
\method{tidy}{trudavex_fit_many}(x, conf.int = FALSE, conf.level = 0.95, ...)
\method{glance}{trudavex_fit_many}(x, ...)
}
\arguments{
  \item{data}{a data frame holding all the series.}
  \item{by}{names of the grouping columns of \code{data}: factors,
    character vectors or numbers, with no missing values. Each combination
    of their values that occurs is one series.}
  \item{\dots}{for \code{trudavex_fit_many}, the arguments of
    \code{trudavex_fit} other than \code{data}: \code{observed} and
    \code{times} are needed. \code{observed}, \code{times},
    \code{multiplier} and \code{retention} are columns of \code{data}, by
    bare name or as strings, or expressions of them; they are evaluated in
    each series' rows, as \code{trudavex_fit} would with \code{data} those
    rows. The other arguments are evaluated once and passed to every fit.
    For the methods, ignored (\code{plot}: passed to
    \code{\link[graphics]{plot.default}}).}
  \item{cl}{what runs the fits: \code{NULL} in turn; a number, that many
    forked workers (\code{\link[parallel]{mclapply}}; in turn, with a
    message, where forking is not available, as on Windows); a cluster from
    \code{\link[parallel]{makeCluster}}; or \code{"future"},
    \code{future.apply::future_lapply()} under the plan the user set
    (the package \pkg{future.apply} must be installed).}
  \item{x, object}{a \code{trudavex_fit_many} object (or its summary).}
  \item{level, conf.level}{the confidence level of the Wald intervals.}
  \item{digits}{significant digits of the estimates printed.}
  \item{scale}{\code{"natural"} for the model's constants,
    \code{"unbounded"} for the scale the fits work on.}
  \item{i}{a series name or position.}
  \item{parm}{names of the constants to plot; all that are estimated by
    default.}
  \item{conf.int}{whether \code{tidy} adds the Wald intervals.}
}
\details{
  \strong{Series names.} A series is named by its value of the grouping
  column (\code{"3"}), or for several columns by their values joined with
  a dot, in the order of \code{by} (\code{"north.3"}); names that coincide
  are made unique with \code{\link{make.unique}}. The series are ordered by
  their values: a factor's levels, else sorted.

  \strong{Workers.} No worker is started that \code{cl} does not ask for,
  and \code{future::plan()} is never called. Each worker is sent only its
  series' observations, the other arguments and a seed; the function it
  runs belongs to the package, so nothing of the caller's session is sent
  with it. The workers of a cluster load the package first; if one cannot,
  the error says which. Workers on other machines need the package
  installed there, in the same version.

  \strong{Random numbers.} Only fits with \code{starts > 1} draw random
  numbers (the jittered starts). Before any fit, one number drawn from the
  caller's generator seeds one L'Ecuyer-CMRG stream per series
  (\code{\link[parallel]{nextRNGStream}}), and each series is fitted from
  its own stream. So \code{set.seed()} before the call makes the fits
  reproducible, and they are identical whether they run in turn, forked,
  on a cluster or under any future plan. The caller's generator, kind
  included, is left as it was, advanced by that one draw. The stream each
  series was fitted from is kept in \code{$seeds}: assigning it to
  \code{.Random.seed} and calling \code{trudavex_fit} on the series' rows
  gives the same fit again.

  \strong{Failures.} A series whose fit stops with an error is kept with
  its error, and a fit whose checks fail with their warnings (see
  \code{trudavex_fit}); the other series go on. \code{print} and
  \code{summary} list both, and \code{trudavex_fit_many} gives one warning
  counting them.
}
\value{
  \code{trudavex_fit_many} returns an object of class
  \code{"trudavex_fit_many"}, a list with
  \item{fits}{the \code{trudavex_fit} of each series, named by series;
    \code{NULL} where the fit failed. Each fit's \code{call} reads
    \code{trudavex_fit(..., data = subset(data, by == value))}.}
  \item{errors}{the error message of each failed series, \code{NA}
    otherwise.}
  \item{warnings}{for each series, the warnings raised while fitting it and
    those of the fit's checks.}
  \item{series}{a data frame with the grouping values of each series,
    named by series.}
  \item{seeds}{the \code{.Random.seed} each series was fitted from.}
  \item{by, call, engine}{the grouping columns, the call, and how the fits
    ran.}

  \code{coef} returns a data frame: the grouping columns and one column per
  constant, one row per series (\code{NA} for a failed series).
  \code{[[} returns the \code{trudavex_fit} of one series (an error for a
  failed one), and \code{str} shows the list as it is stored (rather than
  walking the series with \code{[[}). \code{summary} returns, in \code{$table}, one row per series:
  the grouping columns, \code{status} (\code{"ok"}, \code{"checks failed"}
  or \code{"error"}), \code{nobs}, \code{logLik}, the estimates, their
  standard errors (columns \code{"<constant>.se"}) and the checks as flags
  (\code{converged}, \code{positiveDefinite}, \code{smallGradient},
  \code{wellConditioned}, \code{bounded}, and \code{trusted} when all
  hold). \code{plot} draws one panel per constant: the estimate of each
  series with its Wald interval, open where the fit fails a check.
  \code{tidy} returns one block of rows per fitted series (the grouping
  columns, \code{term}, \code{estimate}, \code{std.error}, and with
  \code{conf.int = TRUE} \code{conf.low} and \code{conf.high});
  \code{glance} one row per series (the grouping columns, \code{status},
  \code{logLik}, \code{AIC}, \code{BIC}, \code{nobs}, \code{df},
  \code{converged}, \code{error}). Both are methods of the \pkg{generics}
  functions, registered when that package is loaded.
}
\seealso{\code{trudavex_fit}, \code{\link[parallel]{mclapply}}, \code{\link[parallel]{makeCluster}}}
\examples{
# Four pseudo-series: every fourth observation of the example.
d <- trudavex_example
d$batch <- rep_len(1:4, nrow(d))
set.seed(1)
m <- trudavex_fit_many(d, "batch", observed, time, multiplier, retention)
# The data of series 2 do not bound firstRate: it is listed, not hidden.
m
coef(m)[, c("batch", "secondRate", "productionScale")]
summary(m)$table[, c("status", "secondRate", "secondRate.se", "trusted")]
m[["3"]]
plot(m, parm = c("secondRate", "productionScale"))
\donttest{
# The same fits by two forked workers (in turn on Windows).
set.seed(1)
m2 <- trudavex_fit_many(d, "batch", observed, time, multiplier, retention,
                        cl = 2)
identical(coef(m2), coef(m))
}
}
\keyword{models}
