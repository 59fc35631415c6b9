// The prepared series as the fit library's routines read it.
#ifndef TRUDAVEXTFIT_SERIES_H
#define TRUDAVEXTFIT_SERIES_H

#include <stddef.h>

#define R_NO_REMAP
#include <Rinternals.h>

// Plain views of R's vectors (see likelihood.h for the list they come
// from).
struct SeriesView {
    ptrdiff_t n;
    const double *times;
    const int *multiplier;
    const int *retention;
    int multiplierCount;
    int retentionCount;
    bool rateTerm;
    const double *observed;
    double constant;
    ptrdiff_t parameterCount;  // 6 + retentionCount + multiplierCount
};

// The series, and x: a double vector of columns times the series'
// parameter count. Everything the routines rely on is checked before the
// call holds or writes anything (an R error naming the element
// otherwise): the types and lengths, at least one row (the sweeps start
// in a first block), the layout, the categories within their tables, the
// times finite and increasing and the observed values finite or missing.
// The R layer prepared them, so a failure here is a fault of the package
// or a direct call.
void readSeries(SEXP series, SEXP x, SeriesView *s, long long columns = 1);

#endif
