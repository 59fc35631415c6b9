\name{profile.trudavex_fit}
\alias{profile.trudavex_fit}
\alias{plot.profile.trudavex_fit}
\alias{confint.profile.trudavex_fit}
\alias{as.data.frame.profile.trudavex_fit}
\alias{profile.trudavex_fit_many}
\alias{profile.trudavex_fit_joint}
\alias{profile.trudavex_fit_population}
\title{Likelihood profiles of a fit, and profile intervals}
\description{
  Profiles the log-likelihood of a fit of any kind: each profiled
  parameter is held at points stepping out from the optimum in both
  directions while the fit's other estimated parameters are refitted. The
  plot method draws the profiles; \code{confint()} of a profile, or
  \code{confint(fit, method = "profile")}, turns them into intervals. One
  profile walker serves every kind of fit, so the profiles of single,
  many, joint and population fits end, and are read, the same way.
}
\usage{
\method{profile}{trudavex_fit}(fitted, which = NULL, level = 0.95,
        maxSteps = 30L, cl = NULL, ...)

\method{profile}{trudavex_fit_many}(fitted, which = NULL, level = 0.95,
        maxSteps = 30L, cl = NULL, ...)

\method{profile}{trudavex_fit_joint}(fitted, which = NULL, level = 0.95,
        maxSteps = 30L, cl = NULL, ...)

\method{profile}{trudavex_fit_population}(fitted, which = NULL,
        level = 0.95, maxSteps = 30L, cl = NULL, ...)

\method{confint}{profile.trudavex_fit}(object, parm = names(object),
        level = attr(object, "level"), scale = c("natural", "unbounded"),
        ...)

\method{as.data.frame}{profile.trudavex_fit}(x, row.names = NULL,
              optional = FALSE, ...)

\method{plot}{profile.trudavex_fit}(x, which = NULL, statistic = c("z", "lr"),
     levels = attr(x, "level"), ...)
}
\arguments{
  \item{fitted}{a fit: of one series (\code{\link{trudavex_fit}}), of
    many (\code{\link{trudavex_fit_many}}), a joint fit
    (\code{\link{trudavex_fit_joint}}) or a population fit
    (\code{\link{trudavex_fit_population}}).}
  \item{which}{for \code{profile}, the parameters to profile; \code{NULL}
    profiles them all. Of a single fit, free constants by their natural
    names as \code{coef()} gives them or by position among them; of many
    fits, constants by name, profiled in every series that estimates them;
    of a joint fit, parameters as \code{vcov()} names them
    (\code{"timeOffset"} shared, \code{"s01:firstRate"} a series' own, or
    a series' own constant alone for every series) or by position; of a
    population fit, population parameters as \code{vcov()} names them
    (\code{"timeOffset"}, \code{"productionScale"} for the mean,
    \code{"sd(productionScale)"}, \code{"cor(productionScale,secondRate)"};
    an SD at 0 is profiled from 0, a partial correlation of three or more
    correlated constants and the correlations of a constant whose SD is 0
    have no profile). For \code{plot}, the profiled parameters to draw, by
    name or position; \code{NULL} draws them all.}
  \item{level}{how far each profile goes: each side ends once the
    likelihood-ratio statistic passes \code{qchisq(level, 1)}. The
    default, 0.95, is that of \code{confint()}, so \code{confint(profile(fit))}
    gives 95 \% intervals.}
  \item{maxSteps}{the most refits on each side of a profile (steps that are
    taken again at a smaller size count too).}
  \item{cl}{how to run the profiles: \code{NULL} in turn, a number of
    forked workers, a cluster from \code{parallel::makeCluster()} (whose
    workers have TrudavexT installed), or \code{"future"} for the user's
    plan of the future package, as for \code{\link{trudavex_fit_many}}.
    The constants of a single fit (and of each series of many fits) are
    profiled side by side; each refit of a joint or population fit is one
    round over its series on the engine. The profiles are the same
    whichever is used.}
  \item{\dots}{for \code{profile}, \code{confint} and
    \code{as.data.frame}, nothing (any argument is an error); for
    \code{plot}, graphical parameters passed to \code{plot()}.}
  \item{object}{a profile made by \code{profile()} of a fit.}
  \item{parm}{the profiled constants to give intervals for, by name or
    position.}
  \item{scale}{\code{"natural"} or \code{"unbounded"}.}
  \item{row.names, optional}{as for \code{as.data.frame}; the row names
    are \code{NULL} (numbers) by default.}
  \item{x}{a profile made by \code{profile()} of a fit.}
  \item{statistic}{what to draw: \code{"z"}, the signed root of the
    likelihood-ratio statistic, or \code{"lr"}, the statistic itself.}
  \item{levels}{confidence levels whose cutoffs are drawn as horizontal
    lines.}
}
\details{
  The profile works on the unbounded scale of the fit (\code{log c} for a
  positive constant \code{c}, \code{log(-log f)} for a fraction \code{f}).
  For a profiled element with optimum \eqn{\hat x}{xhat} it records, at each
  point \eqn{x}, the signed root
  \deqn{z = \mathrm{sign}(x - \hat x) \sqrt{2 (\ell(\hat x) - \ell_p(x))}}{z
    = sign(x - xhat) * sqrt(2 * (loglik(xhat) - profile loglik(x)))}
  where \eqn{\ell_p(x)}{profile loglik(x)} is the log-likelihood maximised
  over the other free constants with the profiled one held at \eqn{x}.
  The walk is the one every kind of fit shares. The first step is half the Wald standard error
  on the unbounded scale (0.25 when the fit has none), but at most 1, and
  each later step at most twice the one before and at most 4: a huge
  standard error cannot skip the search. The steps aim at a growth of
  about 0.5 in \eqn{|z|}, and one that makes \eqn{|z|} jump is taken
  again at half the size.

  Every point is refitted by the fit's own minimiser (\code{nlminb} with
  the exact gradient, then Newton steps) with the fit's \code{control},
  within the fit's box (see \code{\link{trudavex_fit}}), starting from the
  neighbouring point's optimum. The likelihood often has more than one
  basin, and the neighbouring point's optimum leads along one of them
  only: where a refit from there reaches the cutoff or fails, the point is
  refitted again from the fit's other optima (the other maxima its starts
  reached; the optimum with the two rates swapped, where the likelihood
  often has a second basin; the optimum with the constants at a limit put
  back at their start), and the best refit is kept.

  The other kinds of fit walk the same way, each with its own refit. Many
  fits profile each series' own fit, and name its parameters
  \code{"series:constant"}. A joint fit refits at each point the whole
  joint fit (its Newton steps over every other estimated constant, own
  constants held at a limit staying held) with the profiled constant held
  in its series, or in every series for a shared one, starting from the
  neighbouring point's state; it walks to the edges of its series' boxes
  (for a shared constant the narrowest), so a joint profile that reaches a
  limit is one-sided as a single fit's is. A population fit refits its
  outer problem (every other population parameter) at each point; a log
  SD walks to \eqn{\pm 20}{+-20} (an SD of \eqn{2 \times 10^{-9}}{2e-9} is
  0 to the data), a correlation's atanh to \eqn{\pm 10}{+-10}, and an SD
  at 0 walks up from 0, its lower side at the limit: its interval is
  \code{[0, upper]}, and the upper end of the interval of an SD at 0 that
  the fit reports is the end of that walk. A gain below
  \code{control$limit} is no better optimum for a population fit, which
  puts an SD at 0 where its objective there is that close.

  A side reaches the cutoff at an end that a refit confirms: the end is
  interpolated where \eqn{|z|} crosses the cutoff, refitted there, and
  again between the nearest points on either side until the refit at the
  end is within 0.005 of the cutoff in \eqn{z} (0.01 in log-likelihood at
  95 \%). It reaches the model's limit, and the interval is one-sided,
  only when points evaluated out to the edge of the fit's box on that side
  (25 in magnitude on the unbounded scale, or the slowest rate the
  schedule resolves) stay within the cutoff; a constant already at the
  edge counts as evaluated there and is profiled from it along its open
  side. The data then do not bound the constant on that side: the
  interval is \code{[lower, Inf)} or \code{(0, upper]} on the natural
  scale (for a fraction \code{(0, upper]} or \code{[lower, 1)}), infinite
  on the unbounded scale, and the table of sides says what the limit means
  in the model (for example \code{firstRate -> Inf}: the first compartment
  passes its content on at once; \code{timeOffset -> 0}: no delay). A side
  is open without reaching a limit when the steps run out (\code{"steps"})
  or the model becomes undefined (\code{"undefined"}); its end is
  \code{NA}.

  Every end a side reaches is confirmed before it is given: the fit is
  made again with the constant fixed at the end, from the fit's own
  starts. For a single fit (and each fit of many) that is the fit
  \code{trudavex_fit(fixed = )} makes, with its grid, corner and spread
  starts; for joint and population fits, whose refits are too costly for
  that search, it is the refit from the estimates and from the fit's
  other starts. Where that fit stays within the cutoff, the walk had
  followed a worse basin of the likelihood: its points past the last one
  inside are dropped and it goes on outward from the better fit. After
  three such moves the side is open (\code{"unconfirmed"}), its end
  \code{NA}. A point whose refit did not converge (column
  \code{converged}) bounds the profile only from above: it counts inside
  the cutoff, never as an end. Refits that do not converge, jump or reach
  the cutoff are tried again from the estimates, with the profiled
  constant at its new value, and from the fit's other starts. Ends at a
  lower level than the profile's (\code{confint(prof, level = )}) are
  read from the points and not confirmed again.

  When a profile point has a higher log-likelihood than the fit by more
  than the fit's own tolerance for a gain (\code{control$decrement} of
  \code{\link{trudavex_fit}}, and at least \eqn{10^{-6}}{1e-6} relative,
  or absolute below 1), the fit was not at its optimum. All free constants
  are then refitted from that point, every profile starts again about the
  new optimum, and one warning gives the new log-likelihood. Profiles that
  keep finding better optima (more than ten times) end in an error: refit
  first. A fit whose log-likelihood is unbounded (see
  \code{\link{trudavex_checks}}) has no profile: \code{profile()} and
  \code{confint(method = "profile")} stop with an error of class
  \code{"trudavex_unbounded"} that says why.

  \code{confint(fit, parm, level, method = "profile", cl = NULL)} makes
  one profile of the constants \code{parm}, only as far as \code{level}
  needs, and gives \code{confint()} of it; \code{confint(prof, parm,
  level)} gives the intervals of a profile already made, at its own level
  or a lower one (interpolated between its points). Each end is where
  \eqn{|z|} crosses
  \code{sqrt(qchisq(level, 1))}, interpolated by a monotone spline
  through the points of the side (a straight line between the last two
  points when \eqn{|z|} does not grow all the way). A side that reaches
  the model's limit gives the limit (\code{0}, \code{Inf} or \code{1};
  \code{-Inf} or \code{Inf} on the unbounded scale), and the attribute
  \code{"limits"} of the result says what each such limit means. A side
  whose search ended otherwise gives \code{NA} with a warning that names
  the constant and the side, never the place where the search stopped.
  The endpoints are found on the unbounded scale and transformed, so the
  intervals are the same on both scales.

  Progress is reported through the progressr package, when it is
  installed and the user has set its handlers, with one tick per profiled
  constant.
}
\value{
  \code{profile} returns an object of class
  \code{c("profile.trudavex_fit", "profile")} (with a first class
  \code{"profile.trudavex_fit_many"}, \code{"profile.trudavex_fit_joint"}
  or \code{"profile.trudavex_fit_population"} for the other kinds of fit,
  read by the same methods): a list with one data frame per profiled
  parameter, named as \code{confint()} names it, with a row per point,
  ordered by the unbounded value:
  \item{unbounded}{the profiled element on the unbounded scale.}
  \item{natural}{the same on the natural scale.}
  \item{z}{the signed root of the likelihood-ratio statistic; 0 at the
    optimum.}
  \item{loglik}{the profile log-likelihood.}
  \item{convergence}{\code{nlminb}'s code for the refit at that point (0 is
    convergence; for a single fit also where the Newton polish after it
    ended with a negligible decrement).}
  \item{converged}{whether that refit converged (\code{convergence} is
    0); a point that did not is never taken for an end.}
  \item{coefficients}{a matrix column: the estimated elements on the
    unbounded scale at that point (of a single fit, every free element; of
    a joint fit, the shared constants and, for a series' own constant,
    that series' own ones, named \code{"series:log(constant)"}; of a
    population fit, every population parameter).}
  Its attributes are \code{level}, \code{cutoff}
  (\code{sqrt(qchisq(level, 1))}), \code{walks} (per parameter, what the
  profile walker returned: its points, their states and the status of
  each side), \code{constants} (per parameter, the constant, SD or
  correlation it is, for its natural scale), \code{optimum} (the state
  the profiles are about: the unbounded coefficients of a single fit, by
  series for many and joint fits, the population parameters of a
  population fit), \code{loglik} (the log-likelihood there; by series
  for many fits), \code{restarts} (\code{NULL}, or a data frame with a row for each
  time a profile beat the optimum: the constant, its unbounded value, the
  log-likelihoods of the point, the old and the new optimum) and
  \code{sides}, a data frame with two rows per constant: \code{parameter},
  \code{side} (\code{"lower"} or \code{"upper"} on the natural scale),
  \code{direction} (\code{"down"} or \code{"up"} on the unbounded scale),
  \code{open}, \code{reason} (\code{"reached"}, \code{"limit"}, or why
  the side is open),
  \code{reachedZ}, the largest \eqn{|z|} the side reached,
  \code{oneSided} (the side reaches the model's limit) and \code{meaning}
  (what that limit means, else \code{NA}).

  \code{confint} returns a matrix with a row per constant and the lower
  and upper ends, with the attribute \code{"limits"} when a side reaches
  the model's limit. \code{as.data.frame} returns the profile in long
  form: a row per point of each parameter, with the columns
  \code{parameter}, \code{unbounded}, \code{natural}, \code{z},
  \code{loglik}, \code{convergence}, \code{converged} and one column per
  estimated element
  (on the unbounded scale) at that point (\code{NA} where a parameter's
  table has none).

  \code{plot} draws one panel per constant, \eqn{z} (or \eqn{z^2}) against
  the natural value (on a log axis for positive constants), with dashed
  lines at the cutoffs of \code{levels}, a dotted line at the estimate and a
  red note over each open side (\code{"to the limit"} where it reaches the
  model's limit); it returns \code{x} invisibly.
}
\examples{
fit <- trudavex_fit(observed, time, multiplier, retention,
                    data = trudavex_example)
prof <- profile(fit, which = "secondRate")
head(prof$secondRate[c("natural", "z", "loglik")])
attr(prof, "sides")
plot(prof)
confint(prof)
confint(fit, "secondRate", method = "profile", level = 0.95)
confint(fit, "secondRate")
head(as.data.frame(prof))
}
\keyword{models}
