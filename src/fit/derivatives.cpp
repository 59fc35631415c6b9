// The log-likelihood's second derivatives and its third derivatives along
// directions, by the gradient's reverse sweep run on numbers that carry
// derivatives (sweep.h, ad.h): forward over reverse.
#include "derivatives.h"

#include <math.h>
#include <stddef.h>

#if defined(__FAST_MATH__)
#error "fit/derivatives.cpp must not be built with -ffast-math or -Ofast: its values must be those of the gradient, operation by operation in IEEE double"
#endif
// The numbers' operations are short loops over their directions, which
// g++ turns into two-lane vector code at -O3 (each lane rounding as a
// double does: no operation is regrouped or fused; kernel.h keeps
// fp-contract off). Not in the memory checks' builds, which ask for -O0
// or for sanitizers.
#if defined(__GNUC__) && !defined(__clang__) && defined(__OPTIMIZE__) && \
    !defined(__SANITIZE_ADDRESS__)
#pragma GCC optimize("O3", "fp-contract=off")
#endif
// Instrumented by the sanitizers, these templates take g++ about a minute
// to optimise at -O1, and seconds at -O0 (where the tests run a little
// slower): the memory check is the same.
#if defined(__GNUC__) && !defined(__clang__) && defined(__SANITIZE_ADDRESS__)
#pragma GCC optimize("O0", "fp-contract=off")
#endif

#include "ad.h"
#include "series.h"
#include "sweep.h"
#include "workspace.h"

namespace {

// One sweep in T at x: the value, and the gradient in grad, each element
// carrying its derivatives along the directions x was seeded with.
template <typename T>
double sweepAt(const SeriesView &s, const T *x, T *grad)
{
    Tables<T> tables(s);
    T *work = callWorkspace<T>(sweep::gradientWorkspace<T>(s));
    sweep::Model<T> model;
    sweep::decode(s, x, tables.data, model);
    return sweep::loglikGradientOf(model, s, x, work, grad);
}

// Hessian columns columns[0 .. N - 1] (0-based; -1 for a spare lane) into
// hessian (p rows, column k for columns[k]); with value and gradient, the
// value and the gradient the sweep carries. false where the value is -Inf.
template <int N>
bool hessianColumns(const SeriesView &s, const double *x, const int *columns,
                    double *hessian, double *value, double *gradient)
{
    typedef ad::Dual<N> T;
    const ptrdiff_t p = s.parameterCount;
    T *seeded = callWorkspace<T>(p);
    T *grad = callWorkspace<T>(p);
    for (ptrdiff_t j = 0; j < p; ++j) {
        seeded[j].v = x[j];
        for (int k = 0; k < N; ++k)
            seeded[j].d[k] = columns[k] == j ? 1.0 : 0.0;
    }
    const double v = sweepAt(s, seeded, grad);
    if (v == -HUGE_VAL)
        return false;
    for (int k = 0; k < N; ++k)
        if (columns[k] >= 0)
            for (ptrdiff_t i = 0; i < p; ++i)
                hessian[i + p * k] = grad[i].d[k];
    if (value) {
        *value = v;
        for (ptrdiff_t i = 0; i < p; ++i)
            gradient[i] = grad[i].v;
    }
    return true;
}

// The gradients of v' H v for the M directions v (columns of directions,
// p rows, -1 in lanes for a spare direction) into third.
template <int M>
bool thirdColumns(const SeriesView &s, const double *x,
                  const double *const *directions, double *third)
{
    typedef ad::Taylor<M> T;
    const ptrdiff_t p = s.parameterCount;
    T *seeded = callWorkspace<T>(p);
    T *grad = callWorkspace<T>(p);
    for (ptrdiff_t j = 0; j < p; ++j) {
        seeded[j].v = x[j];
        for (int k = 0; k < M; ++k) {
            seeded[j].d1[k] = directions[k] ? directions[k][j] : 0.0;
            seeded[j].d2[k] = 0.0;
        }
    }
    if (sweepAt(s, seeded, grad) == -HUGE_VAL)
        return false;
    // grad(x + e v) = grad + e H v + e^2 / 2 d(v' H v)/dx + ...
    for (int k = 0; k < M; ++k)
        if (directions[k])
            for (ptrdiff_t i = 0; i < p; ++i)
                third[i + p * k] = 2.0 * grad[i].d2[k];
    return true;
}

// The lanes of the next sweep over count items: 8 (Hessian) or 2 (either),
// the fewer where they are enough. A sweep costs a fixed part and a part
// per lane, so a few spare lanes are cheaper than another sweep; and each
// width is a whole instantiation of the sweep, which the build pays for.
int lanesFor(ptrdiff_t count, int widest)
{
    return count > 2 ? widest : 2;
}

void fillNA(double *to, ptrdiff_t count)
{
    for (ptrdiff_t i = 0; i < count; ++i)
        to[i] = NA_REAL;
}

} // namespace

extern "C" SEXP C_seriesLoglikHessian(SEXP series, SEXP x, SEXP columns)
{
    SeriesView s;
    readSeries(series, x, &s);
    const ptrdiff_t p = s.parameterCount;
    // The columns asked for, 0-based; all of them for NULL.
    ptrdiff_t m = p;
    const bool all = Rf_isNull(columns);
    if (!all) {
        if (TYPEOF(columns) != INTSXP)
            Rf_error("'columns' must be NULL or an integer vector");
        m = XLENGTH(columns);
        for (ptrdiff_t k = 0; k < m; ++k) {
            const int c = INTEGER(columns)[k];
            if (c == NA_INTEGER)
                Rf_error("'columns' element %lld is NA",
                         static_cast<long long>(k + 1));
            if (c < 1 || c > p)
                Rf_error("'columns' element %lld is %d: columns are 1 to %lld",
                         static_cast<long long>(k + 1), c,
                         static_cast<long long>(p));
        }
    }
    int *wanted = callWorkspace<int>(m + 8);
    for (ptrdiff_t k = 0; k < m; ++k)
        wanted[k] = all ? static_cast<int>(k) : INTEGER(columns)[k] - 1;
    for (ptrdiff_t k = m; k < m + 8; ++k)
        wanted[k] = -1;  // spare lanes

    SEXP result = Rf_protect(Rf_allocVector(REALSXP, 1));
    SEXP gradient = Rf_protect(Rf_allocVector(REALSXP, p));
    SEXP hessian = Rf_protect(Rf_allocMatrix(REALSXP, static_cast<int>(p),
                                             static_cast<int>(m)));
    Rf_setAttrib(result, Rf_install("gradient"), gradient);
    Rf_setAttrib(result, Rf_install("hessian"), hessian);
    double *h = REAL(hessian);
    // Spare lanes write into a scratch column block.
    double *scratch = callWorkspace<double>(8 * p);
    double value = -HUGE_VAL;
    bool defined = true;
    // The value and the gradient come from the first sweep; every sweep
    // carries the same bits of them. With no column asked for, one sweep
    // in a single lane gives them.
    for (ptrdiff_t k = 0; defined && (k < m || k == 0); ) {
        const int lanes = lanesFor(m - k, 8);
        double *into = k + lanes <= m ? h + p * k : scratch;
        double *v = k == 0 ? &value : 0;
        if (lanes > 2)
            defined = hessianColumns<8>(s, REAL(x), wanted + k, into, v,
                                        REAL(gradient));
        else
            defined = hessianColumns<2>(s, REAL(x), wanted + k, into, v,
                                        REAL(gradient));
        if (into == scratch)
            for (ptrdiff_t c = 0; c < m - k; ++c)
                for (ptrdiff_t i = 0; i < p; ++i)
                    h[i + p * (k + c)] = scratch[i + p * c];
        k += lanes;
    }
    REAL(result)[0] = defined ? value : -HUGE_VAL;
    if (!defined) {
        fillNA(REAL(gradient), p);
        fillNA(h, p * m);
    } else if (all) {
        // Each column is the derivative of the gradient along one element;
        // the Hessian they make is symmetric up to rounding, and is given
        // symmetric.
        for (ptrdiff_t j = 0; j < p; ++j)
            for (ptrdiff_t i = 0; i < j; ++i) {
                const double mean = 0.5 * (h[i + p * j] + h[j + p * i]);
                h[i + p * j] = h[j + p * i] = mean;
            }
    }
    Rf_unprotect(3);
    return result;
}

extern "C" SEXP C_seriesLoglikThird(SEXP series, SEXP x, SEXP directions)
{
    SeriesView s;
    readSeries(series, x, &s);
    const ptrdiff_t p = s.parameterCount;
    if (!Rf_isMatrix(directions) || TYPEOF(directions) != REALSXP ||
        Rf_nrows(directions) != p)
        Rf_error("'directions' must be a double matrix of %lld rows, one "
                 "direction a column", static_cast<long long>(p));
    const ptrdiff_t m = Rf_ncols(directions);
    SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, static_cast<int>(p),
                                            static_cast<int>(m)));
    double *third = REAL(result);
    const double **column = reinterpret_cast<const double **>(
        R_alloc(static_cast<size_t>(m + 4), sizeof(double *)));
    for (ptrdiff_t k = 0; k < m + 4; ++k)
        column[k] = k < m ? REAL(directions) + p * k : 0;
    double *scratch = callWorkspace<double>(4 * p);
    bool defined = true;
    for (ptrdiff_t k = 0; defined && k < m; ) {
        const int lanes = lanesFor(m - k, 2);
        double *into = k + lanes <= m ? third + p * k : scratch;
        defined = thirdColumns<2>(s, REAL(x), column + k, into);
        if (into == scratch)
            for (ptrdiff_t c = 0; c < m - k; ++c)
                for (ptrdiff_t i = 0; i < p; ++i)
                    third[i + p * (k + c)] = scratch[i + p * c];
        k += lanes;
    }
    if (!defined)
        fillNA(third, p * m);
    Rf_unprotect(1);
    return result;
}
