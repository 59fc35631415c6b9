\name{update.trudavex_fitted}
\alias{update.trudavex_fitted}
\title{Refit with some arguments changed}
\description{
  Fits again any kind of fit (\code{\link{trudavex_fit}},
  \code{\link{trudavex_fit_many}}, joint and population fits) with the
  arguments given changed, and every other argument as the fit took it.
}
\usage{
\method{update}{trudavex_fitted}(object, ..., evaluate = TRUE)
}
\arguments{
  \item{object}{a fit.}
  \item{\dots}{the arguments to change, as they would be written in the
    call (\code{fixed = list(timeOffset = 2)}, \code{shared = NULL},
    \code{cl = 2}, ...); an argument set to \code{NULL} is dropped.}
  \item{evaluate}{\code{FALSE} returns the updated call without fitting.}
}
\details{
  The arguments given are evaluated where \code{update} is called, as
  \code{\link[stats]{update}} evaluates them. The others are not read
  again from the call: they are the values the fit kept
  (\code{settings$arguments} of a single fit, \code{settings} of the
  separate fits of many series: the data, \code{by}, \code{start},
  \code{fixed}, \code{control}, ...), so that a variable changed since
  the fit does not silently make the refit a fit of something else. A
  single fit's data columns are its own as fitted, unless \code{data} is
  changed, when the call's column expressions are read in the new data.
  \code{cl} and \code{timeout} are read from the call again: they say
  where the fits run, which never changes a result.
}
\value{
  The new fit, whose \code{call} is the updated call as written (not the
  values it was evaluated with); with \code{evaluate = FALSE}, that call.
}
\seealso{\code{\link{trudavex_fit}}, \code{\link{trudavex_fit_many}},
  \code{\link[=anova.trudavex_fit]{anova}}}
\examples{
fit <- trudavex_fit(observed, time, multiplier, retention,
                    data = trudavex_example)
held <- list(timeOffset = 2)
fit0 <- update(fit, fixed = held)
held <- list(timeOffset = 3)
# The unchanged 'fixed' is the one fit0 was fitted with.
coef(update(fit0, starts = 2))[["timeOffset"]]
}
