/* What a call cannot avoid, compiled for the benchmark alone (never part of
 * the package's library):
 *   bench_floor        asks R for the n x columns result matrix and writes
 *                      every cell, row by row as the recursion does;
 *   bench_exponentials takes the exponentials the recursion must take per
 *                      observation: exp(-k1 t) and exp(-k2 t) of the new
 *                      shifted time, and with perObservation = 4 also
 *                      exp(-k1 D) and exp(-k2 D) of the new interval. */
#define R_NO_REMAP
#include <math.h>
#include <stddef.h>
#include <Rinternals.h>

SEXP bench_floor(SEXP obsCount, SEXP columns)
{
    const int n = INTEGER(obsCount)[0];
    const int k = INTEGER(columns)[0];
    SEXP matrix = Rf_protect(Rf_allocMatrix(REALSXP, n, k));
    double *const out = REAL(matrix);
    const ptrdiff_t rows = n;
    for (ptrdiff_t i = 0; i < rows; ++i) {
        const double value = (double) i;
        for (ptrdiff_t j = 0; j < k; ++j)
            out[i + rows * j] = value;
    }
    Rf_unprotect(1);
    return matrix;
}

SEXP bench_exponentials(SEXP params, SEXP obsTimes, SEXP obsCount,
                        SEXP perObservation)
{
    const double *const p = REAL(params);
    const double *const times = REAL(obsTimes);
    const int n = INTEGER(obsCount)[0];
    const int four = INTEGER(perObservation)[0] == 4;
    const double T0 = exp(p[0]);
    const double negK1 = -exp(p[1]);
    const double negK2 = -exp(p[2]);
    double sum = 0.0, previous = 0.0;
    for (int i = 0; i < n; ++i) {
        const double t = T0 + times[i];
        sum += exp(negK1 * t) + exp(negK2 * t);
        if (four) {
            const double D = t - previous;
            sum += exp(negK1 * D) + exp(negK2 * D);
            previous = t;
        }
    }
    return Rf_ScalarReal(sum);
}
