\name{trudavex_fit_population}
\alias{trudavex_fit_population}
\alias{print.trudavex_fit_population}
\alias{summary.trudavex_fit_population}
\alias{print.summary.trudavex_fit_population}
\alias{fixef.trudavex_fit_population}
\alias{ranef.trudavex_fit_population}
\alias{VarCorr.trudavex_fit_population}
\alias{coef.trudavex_fit_population}
\alias{vcov.trudavex_fit_population}
\alias{confint.trudavex_fit_population}
\alias{logLik.trudavex_fit_population}
\alias{nobs.trudavex_fit_population}
\alias{predict.trudavex_fit_population}
\alias{fitted.trudavex_fit_population}
\alias{residuals.trudavex_fit_population}
\alias{simulate.trudavex_fit_population}
\alias{plot.trudavex_fit_population}
\alias{anova.trudavex_fit_population}
\alias{str.trudavex_fit_population}
\alias{tidy.trudavex_fit_population}
\alias{glance.trudavex_fit_population}
\alias{augment.trudavex_fit_population}
\title{Population fits: constants that vary between series}
\description{
  \code{trudavex_fit_many(data, by, ..., shared = , random = )} fits many
  series as draws from a population: the unbounded values of the
  constants named in \code{random} (\code{log(productionScale)},
  \code{log(secondRate)}, ...) vary between series as
  \eqn{N(\mu, \Sigma)}, the constants in \code{shared} are one value for
  all series, and the others stay each series' own. The population's
  parameters (shared constants, means, SDs and, with
  \code{correlated = TRUE}, correlations) are estimated by maximising the
  marginal likelihood, each series' random constants integrated out in the
  Laplace approximation; each series then has its conditional mode,
  shrunk towards the population where its own data say little. These are
  the methods of the population fit it returns.
}
\usage{
\method{print}{trudavex_fit_population}(x, ...)
\method{summary}{trudavex_fit_population}(object, level = 0.95, ...)
\method{print}{summary.trudavex_fit_population}(x, digits = 4L, ...)
\method{fixef}{trudavex_fit_population}(object, scale = c("natural", "unbounded"), ...)
\method{ranef}{trudavex_fit_population}(object, se = FALSE, uncertainty = FALSE, ...)
\method{VarCorr}{trudavex_fit_population}(x, sigma = 1, ...)
\method{coef}{trudavex_fit_population}(object, scale = c("natural", "unbounded"), ...)
\method{vcov}{trudavex_fit_population}(object, ...)
\method{confint}{trudavex_fit_population}(object, parm, level = 0.95,
        method = c("wald", "profile"), cl = NULL, ...)
\method{logLik}{trudavex_fit_population}(object, ...)
\method{nobs}{trudavex_fit_population}(object, ...)
\method{predict}{trudavex_fit_population}(object, newdata = NULL, level = 1,
        series = NULL, ...)
\method{fitted}{trudavex_fit_population}(object, level = 1, series = NULL, ...)
\method{residuals}{trudavex_fit_population}(object, level = 1,
          type = c("response", "pearson"), series = NULL, ...)
\method{simulate}{trudavex_fit_population}(object, nsim = 1, seed = NULL,
         type = c("conditional", "population"), series = NULL, ...)
\method{plot}{trudavex_fit_population}(x, parm = NULL, ...)
\method{anova}{trudavex_fit_population}(object, ...,
      test = c("LR", "bootstrap"), nsim = 99L, cl = NULL)
\method{str}{trudavex_fit_population}(object, ...)
\method{tidy}{trudavex_fit_population}(x, effects = c("fixed", "ran_pars"),
     conf.int = FALSE, conf.level = 0.95, ...)
\method{glance}{trudavex_fit_population}(x, ...)
\method{augment}{trudavex_fit_population}(x, data = NULL, newdata = NULL,
        series = NULL, ...)
}
\arguments{
  \item{x, object}{a \code{trudavex_fit_population} object (or its
    summary).}
  \item{level}{for \code{summary} and \code{confint}, the confidence
    level; for \code{predict}, \code{fitted} and \code{residuals},
    \code{1} for each series at its conditional modes, \code{0} for the
    population (the random constants at their population medians, the
    shared and own constants as fitted).}
  \item{digits}{significant digits of the estimates printed.}
  \item{scale}{\code{"natural"} for the model's constants,
    \code{"unbounded"} for the scale the random constants vary on.}
  \item{se}{whether \code{ranef} adds the modes' standard errors.}
  \item{uncertainty}{whether those standard errors add the uncertainty of
    the population parameters (and of the series' own constants) to the
    conditional one.}
  \item{sigma}{ignored (the model has no residual scale of its own).}
  \item{parm}{names of population parameters, as \code{vcov} names them;
    for \code{plot}, random constants. All by default.}
  \item{method}{\code{"wald"} or \code{"profile"} intervals. A profile
    interval holds the parameter on points stepping out from the optimum
    and refits the outer problem at each, by the profile walker of every
    fit (\code{\link{profile.trudavex_fit}}, which also gives
    \code{profile()} of a population fit); an SD at 0 walks up from 0, so
    its interval is \code{[0, upper]}. A partial correlation (three or
    more correlated constants) has no profile interval, nor has a
    correlation of a constant whose SD is at 0 (it is held at 0). Each
    refit starts the series' inner problems from their modes at the
    neighbouring point. Where a walk finds a point above the fit's
    optimum, the whole fit is refitted from there and the profiles start
    again about it; where that refit does not keep the gain (the inner
    problems find other modes), the profile stops with an error saying
    the fit is not at a maximum. For SDs prefer
    profile intervals: in simulations of 400 populations of 50 series the
    Wald interval of an SD of 0.2 covered 0.922 and the profile interval
    0.930 (binomial standard error 0.013 each), the misses of both mostly
    below the truth, as the maximum-likelihood SD runs about 2.5 \% low.}
  \item{cl}{what runs the rounds over the series of a profile's refits,
    or the bootstrap's replicates, as for
    \code{\link{trudavex_fit_many}}.}
  \item{test}{for \code{anova}, \code{"LR"} (the likelihood ratio
    against the boundary's mixture of chi-squares) or
    \code{"bootstrap"}, which adds the column \code{Pr(boot)}: the
    parametric bootstrap's p-value.}
  \item{newdata}{\code{NULL} for every series' own schedule, or a data
    frame with the grouping columns and a schedule's columns, the rows of
    each series one schedule, in order.}
  \item{series}{names or positions of the series whose rows to give;
    all by default.}
  \item{data}{for \code{augment}, \code{NULL} or the data frame the fit
    was made from: it is returned with the added columns, each series
    taking its rows by the grouping columns.}
  \item{type}{for \code{residuals}, \code{"response"} or
    \code{"pearson"}; for \code{simulate}, \code{"conditional"} (new data
    of the observed series at their conditional modes) or
    \code{"population"} (new series: each series' random constants drawn
    anew from the population, on the observed schedules).}
  \item{nsim, seed}{the number of simulations (for \code{anova}, of
    the bootstrap's data sets), and for \code{simulate} a seed handled as
    \code{\link{simulate}} handles it (the bootstrap's streams come from
    one draw of the caller's generator: call \code{set.seed()} before
    \code{anova()} to repeat it).}
  \item{effects}{which rows \code{tidy} gives: \code{"fixed"} (shared
    constants and population medians), \code{"ran_pars"} (SDs and
    correlations), \code{"ran_vals"} (each series' conditional modes, as
    deviations from the mean on the unbounded scale).}
  \item{conf.int, conf.level}{whether \code{tidy} adds the Wald intervals,
    at that level.}
  \item{\dots}{for \code{anova}, the joint fit that shares every constant
    the population fit shares or takes as random; the other methods take
    none (\code{plot}: graphical parameters).}
}
\details{
  \strong{The model.} For series \eqn{i} with random constants \eqn{b_i}
  (unbounded scale), shared constants \eqn{s} and own constants
  \eqn{\phi_i}, \eqn{b_i \sim N(\mu, \Sigma)} independently across series,
  with \eqn{\Sigma = L L'}, \eqn{L = D C}, \eqn{D} the diagonal of the SDs
  and \eqn{C} the Cholesky factor of the correlation matrix
  (the identity when \code{correlated = FALSE}).

  \strong{The Laplace approximation.} With \eqn{b = \mu + L a}, \eqn{l_i}
  the series' log-likelihood and \eqn{f_i(a) = -l_i(\mu + L a) + a'a/2},
  series \eqn{i} contributes \eqn{c_i = f_i(\hat a) + \log\det K / 2},
  \eqn{K = I + L' A L}, \eqn{A} minus the Hessian of \eqn{l_i} in
  \eqn{b}, at the conditional mode \eqn{\hat a} (Newton steps on the
  exact gradient, from the previous outer step's mode). The marginal
  log-likelihood is \eqn{-\sum_i c_i}. Its exact gradient in the shared
  and own constants, the means and \eqn{L} follows from the implicit
  function theorem and the derivative of the log-determinant,
  \eqn{tr(H^{-1} dH)} with \eqn{H^{-1} = L K^{-1} L'}, which takes one
  contraction of the third derivatives of \eqn{l_i} per random constant.
  The second and third derivatives of \eqn{l_i} are exact (the
  gradient's reverse sweep run on numbers that carry derivatives), and
  each series' whole contribution, its Newton steps and its gradient are
  compiled code. Own constants are profiled within each series (Newton
  steps on the exact gradient of \eqn{c_i}); by the envelope theorem the
  outer gradient is then the partial one. The outer problem over the
  population parameters is minimised as a single fit's likelihood is:
  \code{\link{nlminb}} on the exact gradient (its steps on the sum over
  the series of the outer products of their gradients, which estimates
  the Hessian, when there are at least 4 series per population
  parameter), then Newton steps on a Hessian from forward differences of
  that gradient until the Newton decrement is below
  \code{control$decrement}. Each series' mode starts from its
  first-order prediction from the last step. It starts from the
  joint fit of the shared constants (each random constant one value per
  series; with more than 100 series, the joint fit of 100 of them, evenly
  spread, and every other series' constants refitted with the shared ones
  there), the median of its per-series values of the random constants as
  the means, and their spread (the median absolute deviation) as the
  SDs. It is run a second time from the joint fit with the random
  constants shared too (the same model with the SDs at 0, the joint
  fit's problem at its maximum), and the better of the two runs is the
  fit, so that a population fit is never below the joint fit it
  contains. Each series' inner problem (its own constants and
  conditional modes) is then started again at the estimates from its
  separate fit's values; where that gains more than 0.01 in
  log-likelihood the outer problem goes on from there
  (\code{optimizer$innerGain} keeps the most such a restart gains at the
  end). Every evaluation is one round of per-series work on \code{cl}
  (the series sent to the workers in chunks, four per worker, or one by
  one when a \code{timeout} is set, so that it is a series' own), the same
  work whatever runs it, so the fit is identical on every engine.

  \strong{Scales and names.} Population parameters are named as
  \code{vcov} names them: \code{"timeOffset"} (shared),
  \code{"productionScale"} (the mean of a random constant),
  \code{"sd(productionScale)"}, \code{"cor(productionScale,secondRate)"}.
  On the unbounded scale (\code{vcov}, the \code{term} and \code{estimate}
  of \code{$parameters}) a mean is the constant's unbounded value, an SD
  its log, a correlation its atanh; with three or more correlated random
  constants, the unbounded element of \code{cor(b,c)} is the atanh of the
  partial correlation of \code{b} and \code{c} given the random constants
  before \code{b} (\code{"atanh(cor(b,c|a))"}), which makes every value a
  correlation matrix. On the natural scale (\code{print}, \code{confint},
  \code{fixef}) a random constant's mean is its population median,
  an SD is on the unbounded scale of its constant (0.2 for
  \code{productionScale}: a spread of about 20 \% between series), and a
  correlation's interval is Wald on its atanh.

  \strong{Boundaries.} An SD the data do not separate from 0 is set to
  0 exactly (when the objective there is within \code{control$limit} of
  the optimum, the others held) and the rest refitted: its constant is
  then the same in every series. It is reported as at its boundary
  (\code{"0 (boundary)"}, role \code{"limit"}, the check
  \code{sdPositive}, a note), with the interval \eqn{[0, u]}, \eqn{u}
  where the profile of the objective in that SD (the others refitted,
  walked up from 0 by the profile walker of every fit) reaches the cutoff
  of the chi-square with 1 degree of freedom; it is not a fit-time
  warning, but a result. An SD above 0 whose objective at 0 (the others
  held) is within that cutoff of the optimum has the lower end 0 in
  \code{confint}: the data do not exclude 0, which a Wald interval on the
  log of the SD could not reach. A correlation at -1 or 1 is set there likewise
  (\code{"1 (boundary)"} or \code{"-1 (boundary)"} in print, role
  \code{"limit"} with the estimate \code{Inf} or \code{-Inf} on the
  unbounded scale, the check \code{bounded}); an SD and a correlation of
  its constant found at their boundaries together leave the SD at 0 and
  the correlation at 0, where it means nothing. A shared constant or mean at a limit of the
  model is held out of the Newton steps and reported as a single fit's
  constant is. Standard errors are conditional on what is held.

  \strong{Inference.} Standard errors of the population parameters come
  from the Hessian of the Laplace objective; the own constants' from the
  arrow-shaped Hessian of every series' own constants with the population
  parameters (\code{$parameters}, role \code{"free"}). The conditional
  modes' standard errors (\code{ranef(se = TRUE)}) are those given the
  population parameters, \eqn{H^{-1}}; \code{uncertainty = TRUE} adds
  \eqn{J V J'}, \eqn{J} the modes' derivatives in the population
  parameters and own constants.

  \strong{Testing the random constants.} \code{anova(population, joint)}
  (or \code{anova(joint, population)}) compares the fit with the joint fit in which the random constants are
  shared (every SD 0) by the likelihood ratio. Under that hypothesis the
  SDs are at their boundary, so with \eqn{q} independent random constants
  the statistic's reference is a mixture of chi-squares with 0 to
  \eqn{q} degrees of freedom, weights \eqn{\binom{q}{k} / 2^q}; with
  correlations the p-value is that of the chi-square with every covariance
  parameter, which is conservative. With few series the mixture is only
  a guide; \code{test = "bootstrap"} simulates \code{nsim} data sets
  from the joint fit (each series at its constants in the joint fit, on
  its own schedule, missing values kept missing; an own constant the
  joint fit left at a limit drawn as \code{\link{trudavex_fit_joint}}'s
  bootstrap draws it), refits both the joint
  and the population fit to each (on the engine of \code{cl}, each
  replicate from its own random-number stream, so the result does not
  depend on the engine), and gives \eqn{p = (1 + \#\{LR^* \ge LR\}) /
  (1 + m)} over the \eqn{m} replicates refitted; the statistics are the
  attribute \code{"bootstrap"} of the table. It is the same bootstrap as
  the test of shared constants (\code{\link{trudavex_fit_joint}}). Each replicate costs about
  a separate, a joint and a population fit of the data, each with the
  arguments the fits kept (never the caller's variables as they are by
  then). The joint fit must be of the same series, each fitted to the same
  data (every column) with the same \code{rateTerm}, and must fix the
  constants the population fit fixes at the same values; otherwise
  \code{anova} says what differs. \code{cl} is checked even for
  \code{test = "LR"}, which does not use it.

  \strong{Checks.} \code{trudavex_checks} gives the verdict table: for
  the population (\code{part} \code{"population"}), \code{converged},
  \code{smallGradient} (the Newton decrement of the outer problem),
  \code{positiveDefinite} and \code{wellConditioned} (its Hessian over the
  parameters the data bound), \code{bounded}, \code{sdPositive},
  \code{startsAgree} (the two starts below reached the same maximum, or
  the first the higher) and \code{aboveNested} (the log-likelihood is at
  least that of the joint fit with the random constants shared too,
  which this model contains with its SDs at 0); for
  each series, \code{converged} (its conditional mode and own constants
  found), \code{positiveDefinite} (the curvature \eqn{K} at its mode) and
  \code{bounded} (its own constants), in the words of every other kind
  of fit. \code{sdPositive} is a note: an SD at 0 is a result, reported
  with its interval, not a failure. A fit that fails a check warns once,
  and \code{print} says which parts cannot be trusted and which are not
  bounded, and the notes.

  \strong{Speed.} 1,000 series of 200 observations (4 shared and 2
  random constants, with standard errors) take about half a minute in
  turn, some 5 times their separate fits, and fitting on \code{cl}
  workers divides that; \code{timing} gives the seconds of each phase.
}
\value{
  \code{trudavex_fit_many} with \code{random} returns an object of class
  \code{"trudavex_fit_population"}, a list with, among others,
  \code{parameters} (one row per parameter: \code{part}
  (\code{"population"} or a series), \code{constant}, \code{term},
  \code{estimate} (unbounded scale), \code{role} (\code{"shared"},
  \code{"mean"}, \code{"sd"}, \code{"cor"}, \code{"random"} for a
  conditional mode, \code{"free"} for an own constant, \code{"fixed"},
  \code{"limit"}) and \code{std.error}), \code{verdicts} (\code{part},
  \code{check}, \code{ok}, \code{value}, \code{message}),
  \code{coefficients} (each series' unbounded vector at its modes),
  \code{loglik}, \code{vcov}, \code{modes}, \code{optimizer},
  \code{timing} (seconds per phase) and \code{separate} (the separate fits
  it started from).

  \code{fixef}: a named vector. \code{ranef}: a data frame, the grouping
  columns and one column per random constant (and \code{"se(<constant>)"}
  with \code{se = TRUE}), one row per series. \code{VarCorr}: a data frame
  with a row per random constant: \code{sd}, \code{variance},
  \code{atZero}, and with correlations the correlation matrix.
  \code{coef}: a data frame of every series' constants (natural scale,
  random ones at their modes). \code{vcov}: the population parameters'
  covariance, unbounded scale, with \code{NA} rows for those held.
  \code{confint}: a matrix with a row per population parameter.
  \code{logLik}: the Laplace marginal log-likelihood with \code{df} (the
  population parameters and every own constant) and \code{nobs};
  \code{AIC} and \code{BIC} follow. \code{predict}, \code{fitted},
  \code{residuals}, \code{simulate} and \code{augment} answer in the
  rows of the data (or of \code{newdata}, or \code{data}), in that data
  frame's order, \code{NA} observations kept as rows (see
  \code{\link{trudavex_fit_rows}}): \code{predict} the grouping columns,
  \code{times} and \code{fit}; \code{fitted} and \code{residuals} a
  vector named by the data's row names; \code{simulate} the grouping
  columns, \code{times} and \code{sim_1}, ...; \code{augment} the
  observations (or the data frame given) with \code{.fitted} (level 1),
  \code{.fixed} (level 0), \code{.resid} and \code{.std.resid}.
  \code{x[["a series"]]} is that series at its conditional modes.
  \code{tidy}: the grouping columns (the series' values in the rows
  \code{"ran_vals"}, else \code{NA}), \code{effect} (\code{"shared"},
  \code{"fixed"} for a random constant's median, \code{"ran_pars"},
  \code{"ran_vals"}), \code{term}, \code{estimate}, \code{std.error}
  (and \code{conf.low}, \code{conf.high}); \code{glance} one row with
  the columns of every fit's \code{glance} (see
  \code{\link{trudavex_tidiers}}). \code{plot} draws, per random constant, the
  shrinkage (each series' separate estimate against its conditional mode)
  and the population distribution with the series on it.
}
\seealso{\code{\link{trudavex_fit_many}}, \code{\link{trudavex_fit_joint}}}
\examples{
# Six series whose productionScale and secondRate vary between them.
k <- attr(trudavex_example, "constants")
times <- trudavex_example$time[round(seq(1, 400, length.out = 50))]
set.seed(2)
d <- do.call(rbind, lapply(sprintf("s\%d", 1:6), function(unit) {
  p <- trudavex_params(timeOffset = k$timeOffset, firstRate = k$firstRate,
                       secondRate = k$secondRate * exp(rnorm(1, sd = 0.15)),
                       defaultRetention = k$defaultRetention,
                       productionScale = k$productionScale *
                         exp(rnorm(1, sd = 0.2)),
                       dispersion = k$dispersion)
  m <- trudavex(p, times)
  data.frame(unit = unit, time = times,
             observed = m[, "output"] + rnorm(50, sd = sqrt(m[, "totalVariance"])))
}))
shared <- c("timeOffset", "firstRate", "defaultRetention", "dispersion")
population <- trudavex_fit_many(d, unit, observed, time, shared = shared,
                                random = c("productionScale", "secondRate"))
population
fixef(population)
VarCorr(population)
head(ranef(population, se = TRUE))
confint(population)
joint <- trudavex_fit_many(d, unit, observed, time,
                           shared = c(shared, "productionScale", "secondRate"))
anova(population, joint)
}
\keyword{models}
