// The log-likelihood's second derivatives, and third derivatives along
// directions, for the R layer's population fits. Registered with R by
// registration.cpp; none is visible outside this library. The series and
// x are as for the routines of likelihood.h.
#ifndef TRUDAVEXTFIT_DERIVATIVES_H
#define TRUDAVEXTFIT_DERIVATIVES_H

#include <stddef.h>

#define R_NO_REMAP
#include <Rinternals.h>

#include "series.h"

extern "C" {

// The log-likelihood with the attributes "gradient" (as
// C_seriesLoglikGradient gives it, bit for bit) and "hessian": the p x p
// matrix of second derivatives for columns = NULL (symmetric), or its
// columns columns (1-based integers), p x length(columns). Where the
// value is -Inf, every derivative is NA.
SEXP C_seriesLoglikHessian(SEXP series, SEXP x, SEXP columns);

// For each column v of the p x m matrix directions, the gradient in x of
// v' H(x) v, the second derivative of the log-likelihood along v: a p x m
// matrix, NA throughout where the value is -Inf.
SEXP C_seriesLoglikThird(SEXP series, SEXP x, SEXP directions);
}

// The same on plain arrays, for the library's own routines (laplace.cpp):
// x has s.parameterCount elements, and each returns false where the
// log-likelihood is -Inf (its outputs are then not set). memory is
// derivativeWorkspace(s) bytes that the sweeps work in, which a caller of
// many takes once (R_alloc), or null for each call to take its own; what
// else they take is released before they return, so that they can be
// called in a loop.
size_t derivativeWorkspace(const SeriesView &s);

// The value, the gradient (p) and the Hessian's columns columns[0 .. m - 1]
// (0-based) into hessian (p x m).
bool loglikHessianColumns(const SeriesView &s, const double *x,
                          const int *columns, ptrdiff_t m, double *value,
                          double *gradient, double *hessian, void *memory);

// For the m directions v (the columns of the p x m matrix directions), the
// gradient of v' H v into third (p x m).
bool loglikThirdAlong(const SeriesView &s, const double *x,
                      const double *directions, ptrdiff_t m, double *third,
                      void *memory);

#endif
