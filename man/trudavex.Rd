\name{trudavex}
\alias{trudavex}
\title{Evaluate the model at a series of observations}
\description{
  A unit quantity passes through three compartments with first-order rates.
  What the second compartment produces between two observations, scaled by
  \code{productionScale} and the observation's multiplier, fills a
  reservoir; at each observation the reservoir keeps its retention fraction
  and gives up the rest. \code{trudavex} returns, for every observation, the
  mean of what is given up (\code{output}, 1.03 times that amount), the
  compartment fractions, the reservoir's content and the variance components
  of \code{output}.
}
\usage{
trudavex(params, times, multiplier = 1L, retention = 0L,
         multiplierCount = NULL, retentionCount = NULL, rateTerm = FALSE)
}
\arguments{
  \item{params}{the parameter vector on unbounded scales. Either named, as
    \code{\link{trudavex_params}} makes it (\code{"log(timeOffset)"},
    \code{"log(firstRate)"}, \ldots, \code{"log(-log(retentionTable1))"},
    \ldots, \code{"log(multiplierTable1)"}, \ldots): it is then matched by
    name, in any order, and the names give the table sizes; an unknown,
    missing or repeated name is an error that lists them. Or unnamed, with
    the \code{6 + retentionCount + multiplierCount} values in that order;
    both \code{multiplierCount} and \code{retentionCount} must then be
    given.}
  \item{times}{numeric vector of the n observation times, in increasing
    order, counted from the start of the process (time 0). The model shifts
    them by \code{timeOffset}; the first interval starts at shifted time 0.
    \code{NA}, \code{NaN}, an infinite time, or a time below the one before
    it is an error naming \code{times} and the first offending observation.
    A negative time is a warning here (an error for the likelihood and the
    fits; see \sQuote{Time origin and units}). Repeated times are allowed
    here; see \sQuote{Value}.}
  \item{multiplier}{the multiplier category of each observation: a factor,
    whose first level is the reference (multiplier 1) and whose level k
    selects \code{multiplierTable[k - 1]}; a character vector, taken as
    \code{factor(multiplier)}, whose levels are therefore the sorted
    distinct values and whose first (smallest) value is the reference; or
    the entry points' whole-number codes, where 0 and 1 are the reference
    and k >= 2 selects \code{multiplierTable[k - 1]}. Length 1 is recycled
    to n. Codes that use both 0 and 1 are a warning here (an error for the
    likelihood and the fits): the two would be one category, which data
    coded 0/1 for two groups do not mean; give a factor instead.}
  \item{retention}{the retention category of each observation: a factor,
    whose first level takes \code{defaultRetention} and whose level k
    selects \code{retentionTable[k - 1]}; a character vector, taken as
    \code{factor(retention)} (the first of the sorted values takes
    \code{defaultRetention}); or whole-number codes, where 0 is
    \code{defaultRetention} and k >= 1 selects \code{retentionTable[k]}.
    Length 1 is recycled to n.

    For both arguments, a factor may have at most one level more than its
    table has entries; a code outside the table, a code that is not a
    whole number, and \code{NA} are errors naming the argument and the
    first offending observation. Character vectors are sorted as
    \code{factor()} sorts them, in the collation of the current locale.}
  \item{multiplierCount, retentionCount}{the sizes of the two tables,
    multiplier first. With a named \code{params} they are read from the
    names and need not be given; if given, they must agree with the names.
    With an unnamed \code{params} both are required.}
  \item{rateTerm}{if \code{TRUE}, add a variance term in the square of the
    production rate at each observation time, reported as column
    \code{rateVariance} (the entry point \code{C_TrudavexWOt} instead of
    \code{C_Trudavex}).}
}
\details{
  \subsection{The model}{
  Write \eqn{T_0}{T0} for \code{timeOffset}, \eqn{k_1}{k1} and
  \eqn{k_2}{k2} for \code{firstRate} and \code{secondRate}, \eqn{a} for
  \code{productionScale}, \eqn{q} for \code{dispersion}, and
  \eqn{M_x}{Mx} for the largest multiplier, the largest of 1 and the
  entries of the multiplier table. An observation has its multiplier
  \eqn{A} (1 for the reference category) and its retention fraction
  \eqn{H}. The observations are taken in order; \eqn{P}, \eqn{U} and
  \eqn{V} are the shifted time, the retained amount \eqn{R} and the carried
  variance \eqn{V'} of the observation before, all 0 before the first.

  The shifted time and the interval since the previous observation are
  \deqn{t = T_0 + \mathrm{time}, \qquad D = t - P.}{t = T0 + time,  D = t - P.}
  The three compartment fractions at \eqn{t} are
  \deqn{e_1 = e^{-k_1 t}, \qquad
        S = F\,(e^{-k_2 t} - e^{-k_1 t}), \qquad
        \mathrm{third} = 1 - e_1 - S, \qquad
        F = \frac{k_1}{k_1 - k_2}.}{e1 = exp(-k1 t),  S = F (exp(-k2 t) - exp(-k1 t)),  third = 1 - e1 - S,  F = k1 / (k1 - k2).}
  The production over the interval \eqn{(P, t]} is \eqn{G = a A E}, with
  \eqn{E} the integral of the second fraction over that interval,
  \deqn{E = \int_P^t S(s)\,ds
          = F\left(\frac{e^{-k_2 P} - e^{-k_2 t}}{k_2}
                 - \frac{e^{-k_1 P} - e^{-k_1 t}}{k_1}\right).}{E = integral of S over (P, t] = F ((exp(-k2 P) - exp(-k2 t)) / k2 - (exp(-k1 P) - exp(-k1 t)) / k1).}
  The reservoir holds what was retained before and what was just
  produced; it keeps the fraction \eqn{H} and gives up the rest, of which
  \code{output} is 1.03 times:
  \deqn{R = (G + U)\,H, \qquad Y = 1.03\,\bigl((G - R) + U\bigr).}{R = (G + U) H,  Y = 1.03 ((G - R) + U).}

  The variance of \code{output} has these components:
  \describe{
    \item{proportional}{\eqn{m = c\,Y^2}{m = c Y^2}, a relative standard
      deviation of 2.5\%, with \eqn{c} the double \code{0.025 * 0.025}
      (one unit in the last place above the double nearest to 0.000625).}
    \item{partition}{\eqn{Q = (1 - H)\,H\,(G + U)}{Q = (1 - H) H (G + U)},
      from splitting the reservoir's content.}
    \item{production}{\eqn{N_p = q\,K\,a^2\,W}{Np = q K a^2 W}, where
      \eqn{K = (1 - H)^2}{K = (1 - H)^2}, \eqn{L = E / D} is the mean second
      fraction over the interval and
      \eqn{W = D\,A^2\,L\,(1 - L)}{W = D A^2 L (1 - L)}. The dispersion
      \eqn{q} scales this component (and its share carried on, below) and
      nothing else.}
    \item{multiplier}{\eqn{M_v = a\,K\,M_x\,Z}{Mv = a K Mx Z}, where
      \eqn{Z = E\,(A/M_x)\,(1 - A/M_x)}{Z = E (A/Mx) (1 - A/Mx)}.}
    \item{carried}{\eqn{C_v = K\,V}{Cv = K V}, the variance carried in the
      reservoir from the observations before.}
    \item{rate (with \code{rateTerm = TRUE} only)}{\eqn{r_v = K\,\rho^2 \cdot
      0.25}{rv = K rho^2 0.25}, with \eqn{\rho = a A S}{rho = a A S} the
      production rate at \eqn{t} (computed as
      \eqn{F A a\,(e^{-k_2 P} e^{-k_2 D} - e^{-k_1 D} e^{-k_1 P})}{F A a (exp(-k2 P) exp(-k2 D) - exp(-k1 D) exp(-k1 P))}).}
  }
  They add up to
  \deqn{P_v = 1.03^2\,(Q + N_p + M_v + C_v\;[+\,r_v]), \qquad
        \mathrm{total} = m + P_v,}{Pv = 1.03^2 (Q + Np + Mv + Cv [+ rv]),  total = m + Pv,}
  and the variance carried on to the next observation is
  \deqn{V' = V H^2 + \bigl[H^2 \rho^2 / 4\bigr]
             + \bigl(H^2 q\,a^2 W + Q\bigr) + H^2 a\,M_x Z,}{V' = V H^2 + [H^2 rho^2 / 4] + (H^2 q a^2 W + Q) + H^2 a Mx Z,}
  the bracketed term with \code{rateTerm = TRUE} only.

  The largest multiplier \eqn{M_x}{Mx} enters every variance through
  \eqn{Z} and \eqn{M_v}{Mv}, and through \eqn{V} every later one: it is
  taken over the whole multiplier table, so even a multiplier that no
  observation uses changes the variances. An observation whose multiplier
  is the largest has \eqn{Z = 0}.

  Each quantity is computed in IEEE double in the grouping of the
  compiled source, and the results are bit-identical to a plain R
  transcription of these formulas. At equal rates \eqn{F} is infinite and
  the model is undefined (\code{NaN}); \code{\link{trudavex_params}}
  refuses them.
  }

  \subsection{Time origin and units}{
  Times count from the start of the process: time 0 is where the
  observations' clock begins, and the model's own clock runs
  \code{timeOffset} ahead of it, \eqn{t = T_0 + \mathrm{time}}{t = T0 +
  time}. Since \code{timeOffset} is positive, every time of 0 or more has a
  positive shifted time, and a negative time, an observation before the
  start, is the only way to one that is not. \code{trudavex} warns of a
  negative time and returns what the entry points compute;
  \code{\link{trudavex_loglik}}, \code{\link{trudavex_fit}} and
  \code{\link{trudavex_fit_many}} refuse it. The check runs once, when the
  data are prepared, so the evaluations need none: with times of 0 or
  more, no parameter vector gives a shifted time that is negative (an
  infinite \code{timeOffset} gives values that are not finite, which the
  likelihood treats as undefined).

  The rates are per unit of time, so the unit of \code{times} is a matter
  of parametrisation only: times multiplied by \eqn{s}, with
  \code{timeOffset} and \code{dispersion} multiplied by \eqn{s} and
  \code{firstRate}, \code{secondRate} and \code{productionScale} divided
  by it, give the same \code{output} and variances. The rate term is the
  exception: it is in the square of a rate per unit of time, and changes
  with the unit.

  The unit of the amounts (of \code{output}, and of the observed values a
  fit compares it with) is not a matter of parametrisation. Multiplying
  \code{productionScale} by \eqn{c} multiplies \code{output} by \eqn{c},
  and the proportional and production variances by \eqn{c^2}, but the
  partition and multiplier variances only by \eqn{c}: they count the
  amount in whole units, as the variance of a binomial count does. Data
  measured in other units (grams instead of milligrams, thousands instead
  of ones) therefore weigh those components differently, and a fit to
  rescaled data is not the fit to the original data rescaled. Give
  observed values in the units the counting variances assume, the units
  in which one item is 1, and do not rescale them for convenience. A fit
  says when the units do not suit its variance model: its note
  \code{varianceScale} (see \code{\link{trudavex_checks}}) fails when the
  mean squared Pearson residual is below 0.5 or above 2, where the
  model's variances are far from the residuals' spread (in
  \code{\link[datasets]{Theoph}}, in mg/L with the zeros at time 0 set
  to \code{NA}, it is 0.15 to 0.45 for 8 of the 12 subjects).
  }

  \subsection{A prediction is for a whole series}{
  The reservoir's content \eqn{U} and its variance \eqn{V} carry from one
  observation to the next, and the first interval starts at shifted time
  0: every row depends on the whole schedule of times and categories
  before it. A result is therefore always for a series of observations,
  never for a time alone; the same time in another schedule has another
  \code{output} and other variances.
  }

  \subsection{Errors and warnings}{
  Every refusal of the package is an error of class
  \code{"trudavex_error"} (and \code{"error"}), every warning of class
  \code{"trudavex_warning"}; the message names the argument and its first
  offending element. Some kinds have a class of their own as well, the
  same for the error and for the warning:
  \code{"trudavex_codes"} for category codes that select one
  constant or ask for a table larger than the data,
  \code{"trudavex_times"} for a negative time and
  \code{"trudavex_data"} for a fit with fewer observed values than
  constants. \code{tryCatch(..., trudavex_error = ...)} catches the
  package's refusals and nothing else.
  }

  \subsection{Repeated calls with the same data}{
  \code{trudavex} remembers the last data it was given (the names and
  length of \code{params}, \code{times}, the categories, the sizes and
  \code{rateTerm}) with what it worked out from them: the same objects are
  recognised at once, equal copies after a comparison, so that an
  optimiser's repeated calls with new parameter values skip the checks and
  conversions. A warning the data gave is given again at each such call.
  }
}
\value{
  A numeric matrix with one row per observation and these columns; the
  variance components are reported without the factor
  \eqn{1.03^2}{1.03^2}, which only \code{propagatedVariance} and
  \code{totalVariance} include:
  \describe{
    \item{\code{output}}{\eqn{Y}, the mean output, 1.03 times the amount
      the reservoir gives up.}
    \item{\code{fractionFirst}, \code{fractionSecond},
      \code{fractionThird}}{\eqn{e_1}{e1}, \eqn{S} and
      \eqn{1 - e_1 - S}{1 - e1 - S}, the fractions of the unit quantity in
      the three compartments at shifted time \eqn{t}.}
    \item{\code{produced}}{\eqn{G}, the production over the interval.}
    \item{\code{retained}}{\eqn{R}, what the reservoir keeps and carries to
      the next observation.}
    \item{\code{proportionalVariance}}{\eqn{m}.}
    \item{\code{propagatedVariance}}{\eqn{P_v}{Pv}.}
    \item{\code{totalVariance}}{\eqn{m + P_v}{m + Pv}, the variance of
      \code{output}.}
    \item{\code{partitionVariance}}{\eqn{Q}.}
    \item{\code{multiplier}}{\eqn{A}, the observation's multiplier.}
    \item{\code{meanSecondFraction}}{\eqn{L = E / D}, the mean second
      fraction over the interval.}
    \item{\code{multiplierVariance}}{\eqn{M_v}{Mv}.}
    \item{\code{productionVariance}}{\eqn{N_p}{Np}.}
    \item{\code{carriedVariance}}{\eqn{C_v}{Cv}.}
    \item{\code{rateVariance}}{\eqn{r_v}{rv}, with \code{rateTerm = TRUE}
      only.}
  }
  The values are exactly those of the compiled entry points
  \code{C_Trudavex} and \code{C_TrudavexWOt}
  (\code{\link{trudavex_entry_points}}), which return the same matrix
  without dimnames.

  A repeated time gives an interval of length 0, where \eqn{L} is 0/0:
  the variance columns of that row are \code{NaN}, and through the carried
  variance those of every later row; the means stay finite.
  \code{\link{trudavex_loglik}} refuses repeated times.

  A factor level that no observation uses is a warning: the constant it
  selects does not enter the result (but a multiplier still enters
  \eqn{M_x}{Mx}).
}
\seealso{\code{\link{trudavex_params}}, \code{\link{trudavex_loglik}},
  \code{\link{trudavex_entry_points}}}
\examples{
p <- trudavex_params(timeOffset = 0.5, firstRate = 0.8, secondRate = 0.05,
                     defaultRetention = 0.6, productionScale = 20,
                     dispersion = 0.3, retentionTable = 0.9,
                     multiplierTable = 1.5)
names(p)
times <- c(0.5, 1, 2, 3.5, 5, 7, 10, 14)
grp <- factor(c("a", "a", "b", "b", "a", "b", "a", "a"))
fit <- trudavex(p, times, multiplier = grp, retention = 0)
fit[, c("output", "totalVariance")]

# The same with codes: multiplier 2 selects multiplierTable[1].
codes <- ifelse(grp == "b", 2L, 1L)
identical(fit, trudavex(p, times, multiplier = codes))

# Character categories are factor(): sorted, the first is the reference.
identical(fit, trudavex(p, times, multiplier = as.character(grp)))

# Matched by name in any order; unnamed vectors need both sizes.
identical(fit, trudavex(rev(p), times, grp))
identical(fit, trudavex(unname(p), times, grp, multiplierCount = 1,
                        retentionCount = 1))

# The propagated variance is 1.03^2 times the sum of its components.
parts <- c("partitionVariance", "productionVariance",
           "multiplierVariance", "carriedVariance")
all.equal(fit[, "propagatedVariance"], 1.03^2 * rowSums(fit[, parts]))

# Each row depends on the schedule before it.
trudavex(p, 5)[, "output"]
trudavex(p, c(1, 3, 5))[3, "output"]

# The rate term.
trudavex(p, times, grp, rateTerm = TRUE)[, "rateVariance"]

# A repeated time: NaN variances from there on, finite means.
trudavex(p, c(1, 2, 2, 3))[, c("output", "totalVariance")]
}
