#include "likelihood.h"

#include <limits.h>
#include <math.h>
#include <stddef.h>

// The model values here must be those of the entry points bit for bit:
// the formulas of kernel.h, each operation rounded in IEEE double.
// -ffast-math would let the compiler regroup them.
#if defined(__FAST_MATH__)
#error "fit/likelihood.cpp must not be built with -ffast-math or -Ofast: its model values must be the entry points' own, operation by operation in IEEE double"
#endif


#include "series.h"
#include "sweep.h"
#include "workspace.h"

using sweep::Model;

double seriesLoglikAt(const SeriesView &s, const double *x)
{
    const void *vmax = vmaxget();
    Tables<double> tables(s);
    Model<double> model;
    sweep::decode(s, x, tables.data, model);
    const double value = sweep::forwardLoglikOf(model, s);
    vmaxset(vmax);
    return value;
}

extern "C" SEXP C_seriesLoglik(SEXP series, SEXP x)
{
    SeriesView s;
    readSeries(series, x, &s);
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, 1));
    REAL(result)[0] = seriesLoglikAt(s, REAL(x));
    Rf_unprotect(1);
    return result;
}

// The log-likelihood at each column of the matrix xs, as C_seriesLoglik
// gives it: the default start's grid in one call.
extern "C" SEXP C_seriesLoglikColumns(SEXP series, SEXP xs)
{
    if (!Rf_isMatrix(xs))
        Rf_error("'xs' must be a matrix, one parameter vector a column");
    const long long columns = Rf_ncols(xs);
    SeriesView s;
    readSeries(series, xs, &s, columns);
    // Its length alone would pass any rows at no columns.
    if (Rf_nrows(xs) != s.parameterCount)
        Rf_error("'xs' has %d rows, but the series has %lld parameters",
                 Rf_nrows(xs), static_cast<long long>(s.parameterCount));
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, columns));
    double *value = REAL(result);
    Tables<double> tables(s);
    for (long long k = 0; k < columns; ++k) {
        Model<double> model;
        sweep::decode(s, REAL(xs) + k * s.parameterCount, tables.data, model);
        value[k] = sweep::forwardLoglikOf(model, s);
    }
    Rf_unprotect(1);
    return result;
}

extern "C" SEXP C_seriesLoglikGradient(SEXP series, SEXP x)
{
    SeriesView s;
    readSeries(series, x, &s);
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, 1));
    SEXP gradient = Rf_protect(Rf_allocVector(REALSXP, s.parameterCount));
    Rf_setAttrib(result, Rf_install("gradient"), gradient);
    // The tables, checkpoints and accumulators are the call's own, in
    // memory R reclaims when the call returns (or an error unwinds it): the
    // prepared series is never written, so copies of it stay equal. They
    // are a few doubles per block of rows, small beside the series.
    Tables<double> tables(s);
    double *work = callWorkspace<double>(sweep::gradientWorkspace<double>(s));
    Model<double> model;
    sweep::decode(s, REAL(x), tables.data, model);
    double *grad = REAL(gradient);
    const double value =
        sweep::loglikGradientOf(model, s, REAL(x), work, grad);
    REAL(result)[0] = value;
    if (value == -HUGE_VAL)
        for (ptrdiff_t j = 0; j < s.parameterCount; ++j)
            grad[j] = NA_REAL;
    Rf_unprotect(2);
    return result;
}

extern "C" SEXP C_seriesMoments(SEXP series, SEXP x)
{
    SeriesView s;
    readSeries(series, x, &s);
    if (s.n > INT_MAX)
        Rf_error("the series has too many rows for a matrix");
    SEXP result = Rf_protect(
        Rf_allocMatrix(REALSXP, static_cast<int>(s.n), 2));
    Tables<double> tables(s);
    Model<double> model;
    sweep::decode(s, REAL(x), tables.data, model);
    double *output = REAL(result), *variance = REAL(result) + s.n;
    if (model.equal.near) {
        if (s.rateTerm)
            sweep::forwardMoments<true, true>(model, s, output, variance);
        else
            sweep::forwardMoments<false, true>(model, s, output, variance);
    } else if (s.rateTerm) {
        sweep::forwardMoments<true, false>(model, s, output, variance);
    } else {
        sweep::forwardMoments<false, false>(model, s, output, variance);
    }
    Rf_unprotect(1);
    return result;
}
