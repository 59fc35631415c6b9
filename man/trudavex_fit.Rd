\name{trudavex_fit}
\alias{trudavex_fit}
\alias{df.residual.trudavex_fit}
\alias{deviance.trudavex_fit}
\alias{model.frame.trudavex_fit}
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
    vectors. Every observation must have its own time, no time may be
    negative (times count from the start of the process), and every
    category that selects a constant must be used by some observation. There
    must be at least as many observed values as estimated constants.}
  \item{data}{an optional data frame. With \code{data}, the four data
    arguments may be bare column names or strings naming columns, as in
    \code{\link{lm}}; other expressions are evaluated in \code{data} first.}
  \item{start}{where the search starts: some or all of the constants, in
    any of the forms \code{coef()} gives them: \code{coef(fit)} (natural
    constants named \code{"timeOffset"}, \ldots, \code{"retentionTable1"},
    \code{"multiplierTable2"}), \code{as.list(coef(fit))},
    \code{coef(fit, scale = "unbounded")}, and the tables that print them
    (\code{tidy(fit)}, with columns \code{term} and \code{estimate};
    \code{summary(fit)$coefficients}, with a column \code{Estimate}); or
    a named list as
    \code{\link{trudavex_params}} takes it, a table given whole
    (\code{retentionTable = c(0.9, 0.2)}), with the length the categories
    of the data need; or the whole unbounded parameter vector without
    names, in the entry points' order. Constants it leaves out start where
    the default start puts them (see Details); \code{NULL} is the default
    start. A fit given a start is also run from the default start (with
    the same constants fixed, and its further starts), and the higher
    maximum is the fit; see "User's start" in Details.}
  \item{fixed}{an optional named list (or vector) of constants held at the
    given values, in the forms \code{start} takes (but with names).
    Fixed constants count in no degree of freedom and have no standard
    error.}
  \item{starts}{the number of starts the user asks for. With more than
    one, the search is repeated from \code{starts - 1} further starts,
    each the first jittered by normal noise of standard deviation
    \code{control$jitter} on the unbounded scale (using the session's
    random numbers: set a seed to repeat it), beside the further starts of
    the default start (see Details). The best result is kept and all are
    recorded.}
  \item{control}{a list of settings: \code{eval.max}, \code{iter.max}
    (passed to \code{nlminb}; defaults 2000 and 1000), \code{jitter}
    (default 1), \code{newton} (the most Newton steps after \code{nlminb},
    default 4), and the thresholds of the checks (see
    \code{\link{trudavex_checks}}): \code{decrement} (the largest
    acceptable Newton decrement, in log-likelihood units, default 1e-8),
    \code{condition} (the largest acceptable ratio of the Hessian's
    extreme eigenvalues, default 1e10) and \code{limit} (a constant whose
    limit costs less than this in log-likelihood is not bounded by the
    data, default 0.01). \code{stallNotice} (default 60) is the seconds
    a worker may stay silent before a message names it and the series it
    holds, again at most once per \code{stallNotice} seconds while it
    stays silent (\code{Inf} for no message): it matters where work runs
    on workers, in \code{\link{trudavex_fit_many}} and in the
    \code{cl} of \code{profile} and \code{confint} (see
    \sQuote{Workers that fail} in \code{\link{trudavex_fit_many}}).
    The fit keeps them; \code{profile}, \code{confint} and
    \code{update} use them again.}
}
\details{
  The table sizes of the fit are those of the categories: one multiplier
  and one retention table entry for each factor level after the first, or
  for each whole-number code above the reference. Whole-number codes are
  the entry points' own: a code \eqn{k \ge 2}{k >= 2} of the multiplier
  selects \code{multiplierTable[k - 1]}, and both 0 and 1 select the
  reference. Data that use both 0 and 1 would be fitted as one category,
  so they are refused: give a factor. A code whose table would have more
  entries than there are observations is refused before anything is
  sized by it (every entry must be selected by some observation).

  \code{start}, \code{fixed} and \code{coef()} use one set of names, so a
  fit can be started from another's estimates:
  \code{trudavex_fit(..., start = coef(fit))}.

  \emph{Default start.} Fractions start at 0.5, multipliers at 1 and
  \code{dispersion} at 1. \code{productionScale} starts at
  \code{secondRate} times the total observed output divided by 1.03,
  because the second compartment's fraction integrates to
  1/\code{secondRate} over all time. \code{secondRate} is searched over
  \eqn{3/s \times 2^{-2}, \ldots, 2^{2}}{3/s * 2^(-2:2)} for the span
  \eqn{s}{s} of the times, \code{firstRate} over 2, 8 and 32 times it, and
  \code{timeOffset} over 0.001 and 0.02 times the span; the combination of
  largest log-likelihood is the start.

  \emph{Further starts.} The likelihood of a few dozen observations often
  has several maxima. When the fit from the default start is not a proper
  maximum (it did not converge, a constant is at a limit of the model, or
  its Hessian is not positive definite and well conditioned), the fit is
  run again from more of the grid: the best point of each of four further
  classes (\code{timeOffset} at 0.3 times the span, fractions at 0.05, or
  both, each with \code{firstRate} 3 or 30 times \code{secondRate} over
  \eqn{3/s \times 2^{-3}, \ldots, 2^{2}}{3/s * 2^(-3:2)}; and a class
  with \code{dispersion} at 0.03); from the first fit with the two rates
  swapped (and \code{productionScale} moved by their ratio: the model is
  nearly the same there, and the likelihood often has a second basin);
  from the first fit with its constants at a limit put back at their
  start; and from the corners of the model: the first fit with every
  subset of \code{firstRate} (towards \code{Inf}), \code{timeOffset},
  \code{defaultRetention} and \code{dispersion} (towards 0) at extreme
  values inside the box, and those without \code{firstRate} with the
  rates swapped too (a short series' likelihood is often highest at a
  corner, e.g. \code{firstRate -> Inf} with \code{defaultRetention -> 0},
  where the optimiser from the middle seldom goes). A corner of a
  constant \code{fixed} holds is not tried, nor a swap where a rate is
  fixed. A series of fewer than 30 observed values also takes 10 starts
  spread widely about the first (a fixed design, so the fit uses no
  random numbers and is the same every time), and tries them and the
  corners even from a proper maximum: such a fit costs some 20 ms.
  These run \code{nlminb} alone, and one that reaches a higher
  maximum is finished like the first. On the series of concentrations
  after a dose in the data sets that ship with R and \pkg{nlme}, and on
  the same series with every other or two of every three values
  (\file{bench/best-basin.R}, 258 series), the default fit is then
  within 0.1 in log-likelihood of the best of 100 wide random starts in
  every series (without the corners and spread starts, 11 were short by
  0.12 to 1.47 with no check saying so). A fit of 30 or more values that
  is a proper maximum from its first start, as fits of a few hundred
  observations usually are, runs no further start. The check \code{startsAgree} (see
  \code{\link{trudavex_checks}}) says when a start other than the first
  reached a higher maximum on its own.

  \emph{User's start.} A fit given \code{start} (in full or in part) is
  run from it, and also from the default start, as a fit without
  \code{start} would be (the constants \code{fixed} holds are held in
  both, and the default start's further starts run where its fit is not a
  proper maximum; the user's start runs no further starts of its own).
  The higher maximum is the fit. Where the user's start reached a
  log-likelihood more than 0.1 below the default start's, the check
  \code{startsAgree} says by how much (\code{"the package's default start
  reached a log-likelihood 4.06 higher than your 'start': the fit is at
  the default start's maximum, not where your 'start' leads"}); it
  passes, as the fit is where a fit without \code{start} goes, unless a
  start other than the default reached the highest maximum alone. So a
  fit with a start never ends below the fit without it, and costs about
  one default fit more (the starts are listed in
  \code{$optimizer$starts}, the default start's as kinds
  \code{"default"}, \code{"default grid"}, \code{"default swap"},
  \code{"default corner"} and so on). Profiles, \code{confint()}, the bootstrap and
  the refits of joint and population fits start from points of their own
  without going through \code{start}, and are not changed by it.

  \emph{Box.} The search stays within a box on the unbounded scale:
  \eqn{|x| \le 25}{|x| <= 25} (50 for \code{productionScale} and the
  multipliers, which are in the units of the data), and the rates no
  slower than the schedule resolves (for the shortest interval \eqn{D}
  and the last time \eqn{t},
  \eqn{\sqrt{10^3 \epsilon / (b D t)}}{sqrt(1e3 * eps / (b * D * t))}
  with \eqn{b = 10^{-2}}{b = 1e-2}, a rate that is 0 on the schedule's
  time scale). Beyond it the model's values are its limits, or rounding:
  where both rates are slower, the production over an interval is the
  difference of two terms equal to nearly all their digits, the more so
  the closer the rates (and \eqn{b} is the closest they come before the
  fit's likelihood takes its form at equal rates), and an optimiser that
  goes on finds gains of 0.1 to a unit or more in log-likelihood that are
  rounding alone. A constant that the search takes to the edge of the box
  is at a limit of the model.

  \emph{Unbounded likelihoods.} The variance of every observation is at
  least its proportional part, \eqn{(0.025 \times}{(0.025 *} mean\eqn{)^2}{)^2},
  so an observed value other than 0 has a log-likelihood bounded above.
  An observed 0 has not, where the model's mean and variance there can go
  to 0 together: at an observation at time 0 as \code{timeOffset -> 0}
  (a zero before a dose, as in \code{\link[datasets]{Theoph}}, where 9 of
  the 12 subjects have one), at the observations of a retention category
  observed only as 0 as its fraction goes to 1, and everywhere as
  \code{productionScale -> 0} when every value is 0. The optimiser then
  runs to that limit, and the log-likelihood, Hessian and standard errors
  it stops with mean nothing. The fit says so in its check
  \code{likelihoodBounded}, naming the observations (row, time, value)
  and the limit, and suggests dropping them or setting them to \code{NA};
  it reports no standard errors, intervals or profile, and its other
  checks are not judged. \code{print} shows the log-likelihood as
  \code{unbounded}.

  The data are checked and converted once; each evaluation of the
  objective is one call of the compiled likelihood, which gives the
  log-likelihood and its exact gradient. Where the model is undefined the
  objective is \code{+Inf}, and \code{nlminb} steps back.

  \emph{Optimiser.} \code{nlminb} maximises the log-likelihood with its
  exact gradient. Its relative-change stop can leave the fit short of the
  maximum where the log-likelihood is large, so Newton steps follow, on
  the exact Hessian (forward-mode derivatives of the reverse-mode
  gradient, computed for the free elements only), each halved until the log-likelihood does not fall, until the Newton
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
  mean (\code{limits}), what makes the likelihood unbounded
  (\code{unbounded}, or \code{NULL}), the relative difference of the rates
  (\code{rates}), what the starts found (\code{starts}), the mean squared
  Pearson residual (\code{pearson}). The verdict table made from them,
  one row per check (\code{$verdicts}, see
  \code{\link{trudavex_checks}}), is what \code{print} (the failed
  checks by name, those that mean the fit cannot be trusted apart from
  the constants the data do not bound), \code{summary} (what each means,
  in plain words), \code{trudavex_checks()} and the fit-time warning (one
  line, when a check fails) all read. A fit whose Hessian is not positive definite has
  no standard errors (they print as \code{NA}) rather than made-up ones.

  Where the two rates are equal to rounding (relative 1e-4), the model's
  formula divides by their difference and the entry points' gradient is
  noise; unless the fit library evaluates the likelihood's limit there,
  the gradient, Hessian and Newton decrement of the checks are the means
  of those at twin points with the rates a relative \eqn{10^{-3}}{1e-3}
  apart on either side (a central difference, good to a relative
  \eqn{10^{-6}}{1e-6}), and the check \code{distinctRates} says the rates
  are equal.
}
\value{
  An object of class \code{c("trudavex_fit", "trudavex_fitted")} (the
  second class is shared by every kind of fit), a list with its parts
  kept apart:
  \item{call}{the matched call, for \code{update()}.}
  \item{data}{\code{observed}, \code{times}, \code{multiplier},
    \code{retention} as fitted.}
  \item{series}{the prepared series the likelihood evaluates (what
    \code{\link{trudavex_objective}} evaluates).}
  \item{settings}{\code{control} (used again by \code{profile()},
    \code{confint()} and \code{update()}), \code{rateTerm} (which entry
    point was fitted), \code{start} (the unbounded start: the constants
    \code{start} gave, the fixed values, and the default start for the
    rest), \code{fixed} (the fixed elements, unbounded),
    \code{starts} (how many) and \code{arguments} (\code{data},
    \code{start}, \code{fixed}, \code{starts}, \code{control} and
    \code{rateTerm} as the call gave them, from which
    \code{\link[=update.trudavex_fitted]{update}} refits).}
  \item{optimizer}{\code{nlminb}'s convergence code, message, iterations
    and evaluations (all, \code{nlminb}'s values and gradients) and the
    Newton steps (\code{polish}: steps, halvings, decrement, why they
    stopped) for the best start, and \code{starts}, a data frame with one
    row per start: its kind (\code{"start"}, \code{"grid"},
    \code{"swap"}, \code{"reset"}, \code{"corner"}, \code{"corner
    swap"}, \code{"spread"}, \code{"jitter"}, and with a user's
    \code{start} the default start's \code{"default"} and the same kinds
    after \code{"default "}, e.g. \code{"default grid"}), where it began and
    ended, its objective, code, message and count of evaluations.}
  \item{report}{at the optimum: \code{loglik} and \code{nobs} (the
    log-likelihood and the number of observed, non-missing, values),
    \code{hessian} (of the negative log-likelihood over the free elements,
    on the unbounded scale, exact), \code{vcov} (the inverse of its block over the bounded
    constants when that is positive definite, with rows and columns of 0
    for constants at a limit of the model, the covariance being
    conditional on them; else \code{NULL}) and \code{checks} (what says
    whether the fit can be trusted, see Details).}
  \item{parameters}{the parameter table, one row per constant:
    \code{part} (\code{""} in a single fit), \code{constant} (the natural
    name, as \code{coef()} names it), \code{term} (the unbounded name),
    \code{estimate} (unbounded), \code{role} (\code{"free"},
    \code{"fixed"}, or \code{"limit"}: estimated, but at a limit of the
    model) and \code{std.error} (unbounded; \code{NA} for fixed constants,
    those at a limit, and all when there is no covariance).
    \code{coef}, \code{vcov}, \code{confint}, \code{tidy} and
    \code{summary} of every kind of fit read it.}
  \item{verdicts}{the verdict table, one row per check: \code{part}
    (\code{""}), \code{check}, \code{ok}, \code{value}, \code{message}
    (see \code{\link{trudavex_checks}}).}
  The former fields \code{coefficients} (the whole unbounded vector,
  named, in the entry points' order), \code{free} (logical, named like
  it: estimated or fixed), \code{start}, \code{loglik}, \code{nobs},
  \code{hessian}, \code{vcov}, \code{checks}, \code{control},
  \code{starts} and \code{rateTerm} are still read (\code{fit$vcov}) from
  the parts that hold them.

  The methods are
  \code{print}, \code{summary}, \code{coef}, \code{vcov}, \code{confint},
  \code{logLik} (and so \code{AIC}, \code{BIC}), \code{nobs},
  \code{df.residual} (observed values less estimated constants),
  \code{deviance} (\eqn{-2} times the log-likelihood) and
  \code{model.frame} (the data as fitted, one row per observation)
  (\code{\link{summary.trudavex_fit}}); \code{\link[=profile.trudavex_fit]{profile}};
  \code{\link[=predict.trudavex_fit]{predict}}, \code{fitted},
  \code{residuals}, \code{simulate}; \code{\link[=plot.trudavex_fit]{plot}};
  \code{\link[=anova.trudavex_fit]{anova}};
  \code{\link{trudavex_checks}};
  \code{\link[=update.trudavex_fitted]{update}} from the arguments the
  fit keeps; and, with the generics package, the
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

# Start again from the estimates, or from some of them.
fit3 <- trudavex_fit(observed, time, multiplier, retention,
                     data = trudavex_example, start = coef(fit))
fit4 <- trudavex_fit(observed, time, multiplier, retention,
                     data = trudavex_example,
                     start = list(timeOffset = 1, secondRate = 0.05))

# A short series does not bound every constant; the checks say so.
short <- trudavex_fit(observed, time, multiplier, retention,
                      data = trudavex_example[1:50, ])
trudavex_checks(short)

# A zero at time 0 makes the likelihood unbounded: the fit says which
# observation, and set to NA it is a fit again.
raw <- subset(datasets::Theoph, Subject == 2)
unbounded <- suppressWarnings(trudavex_fit(conc, Time, data = raw))
trudavex_checks(unbounded)$message[1]
raw$conc[raw$Time == 0] <- NA
trudavex_fit(conc, Time, data = raw)
}
