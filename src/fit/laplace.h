// One series' Laplace contribution to a population fit, with its exact
// gradient, for the R layer (laplace_series() in
// R/fit-population-laplace.R, which describes the mathematics).
// Registered with R by registration.cpp; none is visible outside this
// library.
#ifndef TRUDAVEXTFIT_LAPLACE_H
#define TRUDAVEXTFIT_LAPLACE_H

#define R_NO_REMAP
#include <Rinternals.h>

extern "C" {

// series as for the routines of likelihood.h; x its full unbounded vector
// (the elements at random are ignored); random the q positions of the
// random constants (1-based integers, distinct); mean their population
// mean (q doubles); factor L, the lower triangular q x q factor of their
// covariance (what lies above the diagonal is not read); mode NULL or the
// random values to warm-start from (q doubles); from NULL or the
// predictor an earlier call returned, whose first-order prediction of the
// mode at these arguments is a warm start too; what three numbers: 0 (the
// value only), 1 (with its gradient and the predictor) or 2 (with
// details), the most Newton steps, and the tolerance of half their
// decrement.
// Returns the list laplace_series() documents.
SEXP C_laplaceSeries(SEXP series, SEXP x, SEXP random, SEXP mean,
                     SEXP factor, SEXP mode, SEXP from, SEXP what);
}

#endif
