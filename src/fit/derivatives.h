// The log-likelihood's second derivatives, and third derivatives along
// directions, for the R layer's population fits. Registered with R by
// registration.cpp; none is visible outside this library. The series and
// x are as for the routines of likelihood.h.
#ifndef TRUDAVEXTFIT_DERIVATIVES_H
#define TRUDAVEXTFIT_DERIVATIVES_H

#define R_NO_REMAP
#include <Rinternals.h>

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

#endif
