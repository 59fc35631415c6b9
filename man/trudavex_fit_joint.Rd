\name{trudavex_fit_joint}
\alias{trudavex_fit_joint}
\alias{print.trudavex_fit_joint}
\alias{summary.trudavex_fit_joint}
\alias{print.summary.trudavex_fit_joint}
\alias{coef.trudavex_fit_joint}
\alias{vcov.trudavex_fit_joint}
\alias{logLik.trudavex_fit_joint}
\alias{nobs.trudavex_fit_joint}
\alias{confint.trudavex_fit_joint}
\alias{anova.trudavex_fit_joint}
\alias{predict.trudavex_fit_joint}
\alias{fitted.trudavex_fit_joint}
\alias{residuals.trudavex_fit_joint}
\alias{str.trudavex_fit_joint}
\alias{tidy.trudavex_fit_joint}
\alias{glance.trudavex_fit_joint}
\alias{getCall.trudavex_fit_joint}
\alias{augment.trudavex_fit_joint}
\alias{plot.trudavex_fit_joint}
\title{Joint fits of many series with shared constants}
\description{
  \code{trudavex_fit_many(data, by, ..., shared = ...)} fits many series
  together: the constants named in \code{shared} are estimated once for
  all series, the others per series (see \sQuote{Shared constants} in
  \code{\link{trudavex_fit_many}}). These are the methods of the joint
  fit it returns.
}
\usage{
\method{print}{trudavex_fit_joint}(x, ...)
\method{summary}{trudavex_fit_joint}(object, level = 0.95, ...)
\method{print}{summary.trudavex_fit_joint}(x, digits = 3L, ...)
\method{coef}{trudavex_fit_joint}(object, scale = c("natural", "unbounded"), ...)
\method{getCall}{trudavex_fit_joint}(x, ...)
\method{vcov}{trudavex_fit_joint}(object, scale = c("natural", "unbounded"),
     series = NULL, ...)
\method{logLik}{trudavex_fit_joint}(object, ...)
\method{nobs}{trudavex_fit_joint}(object, ...)
\method{confint}{trudavex_fit_joint}(object, parm, level = 0.95,
        method = c("wald", "profile"), scale = c("natural", "unbounded"),
        cl = NULL, ...)
\method{anova}{trudavex_fit_joint}(object, ..., test = c("LR", "bootstrap"),
      nsim = 99L, cl = NULL)
\method{predict}{trudavex_fit_joint}(object, newdata = NULL,
        interval = c("none", "confidence", "prediction"), level = 0.95,
        columns = NULL, series = NULL, ...)
\method{fitted}{trudavex_fit_joint}(object, series = NULL, ...)
\method{residuals}{trudavex_fit_joint}(object,
          type = c("response", "pearson"), series = NULL, ...)
\method{str}{trudavex_fit_joint}(object, ...)
\method{tidy}{trudavex_fit_joint}(x, conf.int = FALSE, conf.level = 0.95,
     scale = c("natural", "unbounded"), ...)
\method{augment}{trudavex_fit_joint}(x, data = NULL, newdata = NULL,
        se_fit = FALSE, interval = c("none", "confidence", "prediction"),
        conf.level = 0.95, series = NULL, ...)
\method{glance}{trudavex_fit_joint}(x, ...)
\method{plot}{trudavex_fit_joint}(x, parm = NULL, level = 0.95, ...)
}
\arguments{
  \item{x, object}{a \code{trudavex_fit_joint} object (or its summary).}
  \item{level, conf.level}{the confidence level of the intervals.}
  \item{digits}{significant digits of the estimates printed.}
  \item{scale}{\code{"natural"} for the model's constants,
    \code{"unbounded"} for the scale the fit works on.}
  \item{series}{series names or positions, all by default. For
    \code{vcov}: the series whose constants to include with the shared
    ones; for \code{predict}, \code{fitted}, \code{residuals} and
    \code{augment}: the series whose rows to give.}
  \item{parm}{the parameters, named as \code{vcov} names them: a shared
    constant by its name (\code{"timeOffset"}), a constant of one series
    as \code{"series:constant"} (\code{"s01:firstRate"}), a series' own
    constant named alone for it in every series (\code{"firstRate"}); or
    positions. All by default. For \code{plot}, the constants to draw by
    their names (\code{"timeOffset"}, \code{"secondRate"}).}
  \item{method}{\code{"wald"} or \code{"profile"} intervals. A profile
    interval holds the parameter on points stepping out from the optimum
    and refits the whole joint model at each, by the profile walker of
    every fit (\code{\link{profile.trudavex_fit}}, which also gives
    \code{profile()} of a joint fit): a side that stays within the cutoff
    out to the model's limit is one-sided, as in a single fit; an open
    side is \code{NA}, with a warning.}
  \item{cl}{what runs the refits of a profile (\code{confint}), of the
    series alone (\code{anova}) and of the simulations of its bootstrap,
    as for \code{\link{trudavex_fit_many}}.}
  \item{test}{for \code{anova}: \code{"LR"} for the likelihood-ratio
    test with its chi-square reference; \code{"bootstrap"} adds the
    parametric bootstrap's p-value (column \code{Pr(boot)}).}
  \item{nsim}{for \code{anova} with \code{test = "bootstrap"}: the
    number of data sets simulated. With \eqn{\code{nsim} + 1} a multiple
    of 20 (19, 39, 99, \ldots) a test at 5\% rejects a true sharing in
    exactly 5\% of data sets.}
  \item{\dots}{for \code{anova}, one \code{trudavex_fit_many} object of
    the same series fitted separately (by default the separate fits the
    joint fit started from); \code{anova(separate, joint)} gives the same
    test. For \code{plot}, graphical parameters for the panels; the other
    methods take none.}
  \item{newdata}{\code{NULL} for each series' own schedule, or a data
    frame with the grouping columns and a schedule's columns, as for
    \code{\link{predict.trudavex_fit_many}}.}
  \item{interval, columns, data, se_fit}{as for
    \code{\link{predict.trudavex_fit_many}} and
    \code{\link[=trudavex_fit_many]{augment.trudavex_fit_many}}.}
  \item{type}{\code{"response"} or \code{"pearson"} residuals.}
  \item{conf.int}{whether \code{tidy} adds the Wald intervals.}
}
\details{
  Parameters are the shared constants, then each series' own estimated
  constants in the order of its vector. On the unbounded scale they are
  named as the vector names them (\code{"log(timeOffset)"},
  \code{"s01:log(firstRate)"}).

  \strong{The maximum.} The joint fit starts from the separate fits (the
  shared constants at the median of their estimates), takes Newton steps
  on the whole vector through the Schur complement of the arrow-shaped
  Hessian, and is at its maximum in every series: a series' own
  constants at a limit of the model are restarted from the value the
  other series give them and from the series' default start, and once the
  steps converge every series is refitted from its default start with the
  shared constants held, the steps going on where that gains more than a
  tenth of \code{control$limit}; a series is refitted from its default
  start again where the steps moved it since (by more than 0.05 on the
  unbounded scale) or where that start reached another maximum within 2
  below its own. Refitting any series alone with the shared constants
  fixed at the joint estimates then gains nothing. A series' own
  constants stay in the box a single fit searches (see
  \code{\link{trudavex_fit}}), and a series that its fit alone left at a
  limit is refitted at the start from there, from the other series'
  typical values and from its default start, whichever is best. Each
  series may shorten its own part of a step, and a series whose own steps
  cannot gain what they promise (a kink of the likelihood, such as a
  multiplier at exactly 1, where the largest multiplier changes; or a
  ridge) is held still while the others step, so that the number of steps
  does not grow with the number of series; its gradient check fails and
  says why.

  \strong{Series that cannot be fitted alone.} A series with too few
  observed values for a fit of its own is fitted jointly where it has
  fewer own constants than observed values, from the typical values of
  the other series; otherwise (or where its data cannot be fitted at all)
  it is left out, and the reason is in \code{$leftOut}, \code{$notes} and
  the print. Every other series is fitted. \code{anova} needs the
  separate fit of every series of the joint fit. A series whose worker
  was lost while it was fitted alone is not one of these: it is fitted
  alone again on the workers left (see \sQuote{Workers that fail} in
  \code{\link{trudavex_fit_many}}). Nor is a series whose
  log-likelihood alone is unbounded: the joint fit is refused, naming it
  and its observations (see \sQuote{Unbounded likelihoods} in
  \code{\link{trudavex_fit_many}}).

  \strong{Covariance.} The inverse of the joint Hessian is kept in blocks:
  per series \eqn{H_{ii}^{-1}} and \eqn{W_i = H_{ii}^{-1} H_{is}}, and the
  inverse of the Schur complement \eqn{S = H_{ss} - \sum_i H_{si}
  H_{ii}^{-1} H_{is}}, so its size grows linearly with the number of
  series. The covariance of series \eqn{i} and \eqn{j} is then
  \eqn{[i = j] H_{ii}^{-1} + W_i S^{-1} W_j'}, of series \eqn{i} and the
  shared constants \eqn{-W_i S^{-1}}, of the shared constants
  \eqn{S^{-1}}. \code{vcov} forms the dense matrix for the series asked
  for; every series is correlated with every other through the shared
  constants, so without \code{series} it refuses fits of more than 2,000
  parameters (a dense matrix of 32 MB) and asks for the series wanted.
  Standard errors (\code{summary}, \code{tidy}, Wald intervals) are read
  off the blocks without it, into the parameter table. A series' own
  constant held at a limit of the model has no part in the covariance: it
  keeps its row and column in \code{vcov}, \code{NA}, its row in
  \code{tidy} and \code{confint} with \code{NA} standard error and ends,
  and prints as where it went (\code{-> 0}, \code{-> 1}, \code{-> Inf}),
  so that every degree of freedom of \code{logLik} has its row. A series
  whose own block is not positive definite (its constants not identified, as along a ridge) is
  held out of the covariance and named (check \code{inCovariance}): its
  constants have no standard errors, and the shared ones come from the
  other series.

  \strong{Testing the sharing.} \code{anova} compares the joint fit with
  the separate fits by the likelihood ratio, with \code{shared} times
  (series - 1) degrees of freedom. A separate fit can stop short of its
  series' maximum (the delay constants sharing cures are the ones it
  cannot pin down), so each series is also refitted alone from the joint
  estimates and the better of the two log-likelihoods is its maximum.
  Each series' part of the statistic runs a little above its chi-square
  reference in short series, and the parts add up, so that the
  chi-square reference is the more liberal the more series there are
  and the shorter they are. \code{test = "bootstrap"} sets the statistic
  against its distribution under the joint fit instead: \code{nsim} data
  sets are simulated from the joint fit at its estimates, the joint fit
  and the separate fits are made again on each (from their estimates,
  the simulation's values and the default starts), and the p-value is
  \eqn{(1 + \#\{LR^* \ge LR\}) / (1 + \code{nsim})}. The simulations
  run on \code{cl}, each from its own random stream drawn from the
  session's generator, so that \code{set.seed()} first makes the
  p-value the same on every engine. Rejection rates at the 5\% level in
  \code{bench/sharing-tests.sh}: see \sQuote{Sizes of the tests}.

  \strong{Checks.} \code{summary} reports each check per series and for
  the shared block, and every one that fails in words: the Newton
  decrement (half of \eqn{g' H^{-1} g}, what another step would gain in
  log-likelihood; per series \eqn{g_i' H_{ii}^{-1} g_i / 2}, for the
  shared block \eqn{r' S^{-1} r / 2} with \eqn{r} the shared gradient
  less what the series' own steps take of it), a positive definite
  Hessian (each \eqn{H_{ii}} and \eqn{S}: then the whole is), the
  condition of those blocks, and constants at a limit of the model
  (moving one to the limit costs less than \code{control$limit} in
  log-likelihood; a shared one is moved in every series).
}
\section{Sizes of the tests}{
  Rejection rates at 5\% (Monte Carlo standard errors in parentheses) of
  the likelihood-ratio test (\code{Pr(>Chisq)}) and the bootstrap with
  39 simulations (\code{Pr(boot)}), for populations that truly share
  \code{timeOffset} and \code{firstRate} and for populations in which
  \code{firstRate} varies between series (sd 0.4 on the log scale;
  \code{bench/sharing-tests.sh}):
  \tabular{lllll}{
    design \tab truth \tab populations \tab LR \tab bootstrap \cr
    10 series x 60-400 \tab shared \tab 200 \tab 0.115 (0.023) \tab 0.045 (0.015) \cr
    10 series x 60-400 \tab varies \tab 100 \tab 0.71 (0.045) \tab 0.59 (0.049) \cr
    30 series x 30-60 \tab shared \tab 100 \tab 0.34 (0.047) \tab 0.12 (0.033) \cr
    30 series x 30-60 \tab varies \tab 50 \tab 0.80 (0.057) \tab 0.56 (0.070) \cr
  }
  The chi-square reference is liberal, the more so for many short
  series; the bootstrap holds its level for 10 series of 60-400
  observations, and is much less liberal than the chi-square reference,
  yet still liberal, for 30 series of 30-60.
}
\value{
  \code{coef}: a data frame with the grouping columns and one column per
  constant, one row per series; the shared constants' columns hold the
  same value in every row (\code{start = coef(joint)} starts a fit there).
  \code{vcov}: a matrix named as described. \code{logLik}: the joint
  log-likelihood with \code{df} (the shared constants once, plus each
  series' own, those at a limit included) and \code{nobs} (all observed
  values); \code{AIC} and \code{BIC} follow from it. \code{confint}: a
  matrix with a row per parameter. \code{anova}: a table of the two fits
  with the likelihood-ratio statistic, its degrees of freedom and
  p-value. \code{summary}: a list with \code{shared} (estimate, standard
  error and Wald interval of each shared constant), \code{table} (one row
  per series: \code{status}, \code{nobs}, \code{logLik}, estimates, their
  standard errors and the checks as flags), \code{status} (each part's:
  \code{""} the optimiser, each series, \code{"shared"}; one of
  \code{"trusted"}, \code{"not bounded"}, \code{"cannot be trusted"})
  and \code{verdicts} (the verdict table); \code{print} shows the
  summary, listing the parts with a constant the data do not bound apart
  from those that cannot be trusted, a statement that several parts share
  said once for all of them.
  \code{tidy}: one row per estimated parameter (the grouping columns,
  \code{NA} for the shared constants; \code{effect}, \code{"shared"} or
  \code{"own"}; \code{term}; \code{estimate}; \code{std.error});
  \code{glance}: one row, with the columns of every fit's \code{glance}
  (see \code{\link{trudavex_tidiers}}).
  \code{trudavex_checks}: the verdict table, one row per check and part
  (\code{part} is \code{""} for the optimiser, a series name, or
  \code{"shared"}), made by the checks of a single fit for each part
  (see \code{\link{trudavex_checks}}). \code{predict}, \code{fitted}, \code{residuals},
  \code{simulate} and \code{augment}: as those of
  \code{\link{trudavex_fit_many}}, in the rows of the data (or of
  \code{newdata}), in its order (see \code{\link{trudavex_fit_rows}};
  \code{x[["a series"]]} is that series' part), each series at its joint
  estimates,
  with intervals from the joint covariance of its own and the shared
  constants. \code{\link[=update.trudavex_fitted]{update}} refits with
  any argument changed, the others as the fit took them
  (\code{shared = NULL} gives the separate fits).
  \code{plot}: one panel per constant (\code{parm}, by default all), as
  \code{plot} of many fits draws them: a shared constant as each series'
  separate fit estimated it, with its Wald interval, and after a gap the
  joint estimate with its interval, in bold; a constant of each series'
  own as the joint fit estimated it; returns \code{x} invisibly.

  The object is a list with its parts kept apart: \code{call}, \code{by},
  \code{series}, \code{shared}; \code{data} (by series: the data as
  fitted and the prepared series, the separate fits' own objects);
  \code{settings} (\code{control}); \code{optimizer} (the Newton steps:
  \code{steps}, \code{rounds} on the engine, \code{ending},
  \code{loglik}, and \code{restarts}, the refits of the series with the
  shared constants held); \code{report}
  (\code{loglik}, \code{seriesLoglik}, \code{nobs}, \code{coefficients}:
  each series' whole unbounded vector, \code{free}, \code{held},
  \code{sharedAt}, \code{natural}, \code{hessian}: the blocks,
  \code{inverse}: the blocks of the inverse, \code{NULL} when the Hessian
  is not positive definite, \code{checks}, \code{limits});
  \code{parameters} (the parameter table, \code{part} \code{"shared"}
  for the shared constants, the series' name for its own, \code{role}
  \code{"shared"}, \code{"free"}, \code{"fixed"} or \code{"limit"});
  \code{verdicts}; \code{leftOut} (the series left out, with the
  reason) and \code{notes}; and \code{separate} (the separate fits it started
  from). The former fields (\code{coefficients}, \code{loglik},
  \code{inverse}, \code{checks}, ...) are still read by their names.
}
\seealso{\code{\link{trudavex_fit_many}}, \code{\link{trudavex_fit}}}
\examples{
# Four series that share the delay constants timeOffset and firstRate.
constants <- attr(trudavex_example, "constants")
schedule <- trudavex_example[seq(1, 400, by = 2),
                             c("time", "multiplier", "retention")]
set.seed(1)
d <- do.call(rbind, lapply(c("ada", "bo", "cy", "di"), function(animal) {
  k <- constants
  k$secondRate <- k$secondRate * exp(rnorm(1, sd = 0.2))
  k$productionScale <- k$productionScale * exp(rnorm(1, sd = 0.2))
  model <- trudavex(do.call(trudavex_params, k), schedule$time,
                    schedule$multiplier, schedule$retention)
  data.frame(animal = animal, schedule,
             observed = model[, "output"] +
               rnorm(nrow(model), sd = sqrt(model[, "totalVariance"])))
}))
joint <- trudavex_fit_many(d, "animal", observed, time, multiplier,
                           retention, shared = c("timeOffset", "firstRate"))
joint
anova(joint)
confint(joint, c("timeOffset", "firstRate", "bo:secondRate"))
vcov(joint, series = "cy")[1:4, 1:4]
head(predict(joint, series = "ada", interval = "confidence"))
}
\keyword{models}
