// The Gaussian log-likelihood of a prepared series and its gradient, for
// the R layer's fits. The routines are registered with R by
// registration.cpp; none is visible outside this library.
#ifndef TRUDAVEXTFIT_LIKELIHOOD_H
#define TRUDAVEXTFIT_LIKELIHOOD_H

#define R_NO_REMAP
#include <Rinternals.h>

#include "series.h"

// Each routine takes the series as the R layer prepared it (native_series()
// in R/loglik.R), a list of
//   [0] times          double, n observation times, unshifted
//   [1] multiplier     integer, n multiplier categories
//   [2] retention      integer, n retention categories
//   [3] layout         integer: multiplierCount, retentionCount, rateTerm
//   [4] observed       double, n values, NaN where missing
//   [5] constant       double, -0.5 log(2 pi) times the number observed
// and x, the unbounded parameter vector (6 + retentionCount +
// multiplierCount doubles, in the entry points' order).
extern "C" {

// The log-likelihood: a double, -Inf where the model is undefined.
SEXP C_seriesLoglik(SEXP series, SEXP x);

// The log-likelihood at each column of the matrix xs (-Inf where the
// model is undefined).
SEXP C_seriesLoglikColumns(SEXP series, SEXP xs);

// The same value with the attribute "gradient", its derivatives with
// respect to x (NA throughout where the value is -Inf). Neither argument
// is written.
SEXP C_seriesLoglikGradient(SEXP series, SEXP x);

// For the tests: the n x 2 matrix of the output and totalVariance that the
// log-likelihood is computed from.
SEXP C_seriesMoments(SEXP series, SEXP x);
}

// The log-likelihood of the series at x (s.parameterCount elements), -Inf
// where the model is undefined, for the library's own routines.
double seriesLoglikAt(const SeriesView &s, const double *x);

#endif
