// The log-likelihood's second derivatives and its third derivatives along
// directions, by the gradient's reverse sweep run on numbers that carry
// derivatives (sweep.h, ad.h): forward over reverse.
#include "derivatives.h"

#include <limits.h>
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

// The elements of T one sweep works in: the seeded x, the gradient the
// sweep gives, and the sweep's own workspace.
template <typename T>
ptrdiff_t sweepElements(const SeriesView &s)
{
    return 2 * s.parameterCount + sweep::gradientWorkspace<T>(s);
}

// One sweep in T at x (memory[0 .. p - 1]): the value, and the gradient in
// memory[p .. 2p - 1], each element carrying its derivatives along the
// directions x was seeded with.
template <typename T>
double sweepAt(const SeriesView &s, T *memory)
{
    const ptrdiff_t p = s.parameterCount;
    Tables<T> tables(s);
    sweep::Model<T> model;
    sweep::decode(s, memory, tables.data, model);
    return sweep::loglikGradientOf(model, s, memory, memory + 2 * p,
                                   memory + p);
}

// Hessian columns columns[0 .. N - 1] (0-based; -1 for a spare lane) into
// hessian (p rows, column k for columns[k]); with value and gradient, the
// value and the gradient the sweep carries. false where the value is -Inf.
template <int N>
bool hessianColumns(const SeriesView &s, const double *x, const int *columns,
                    double *hessian, double *value, double *gradient,
                    void *memory)
{
    typedef ad::Dual<N> T;
    const ptrdiff_t p = s.parameterCount;
    T *seeded = static_cast<T *>(memory);
    const T *grad = seeded + p;
    for (ptrdiff_t j = 0; j < p; ++j) {
        seeded[j].v = x[j];
        for (int k = 0; k < N; ++k)
            seeded[j].d[k] = columns[k] == j ? 1.0 : 0.0;
    }
    const double v = sweepAt(s, seeded);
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
                  const double *const *directions, double *third,
                  void *memory)
{
    typedef ad::Taylor<M> T;
    const ptrdiff_t p = s.parameterCount;
    T *seeded = static_cast<T *>(memory);
    const T *grad = seeded + p;
    for (ptrdiff_t j = 0; j < p; ++j) {
        seeded[j].v = x[j];
        for (int k = 0; k < M; ++k) {
            seeded[j].d1[k] = directions[k] ? directions[k][j] : 0.0;
            seeded[j].d2[k] = 0.0;
        }
    }
    if (sweepAt(s, seeded) == -HUGE_VAL)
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

// The last sweep's columns (fewer than its lanes, so written to scratch)
// to their place: count columns of p rows.
void fromScratch(const double *scratch, double *to, ptrdiff_t p,
                 ptrdiff_t count)
{
    for (ptrdiff_t i = 0; i < p * count; ++i)
        to[i] = scratch[i];
}

template <typename T>
size_t bytesOf(const SeriesView &s)
{
    return sizeof(T) * static_cast<size_t>(sweepElements<T>(s));
}

} // namespace

size_t derivativeWorkspace(const SeriesView &s)
{
    size_t bytes = bytesOf<ad::Dual<2> >(s);
    const size_t wide = bytesOf<ad::Dual<8> >(s);
    const size_t taylor = bytesOf<ad::Taylor<2> >(s);
    bytes = wide > bytes ? wide : bytes;
    return taylor > bytes ? taylor : bytes;
}

bool loglikHessianColumns(const SeriesView &s, const double *x,
                          const int *columns, ptrdiff_t m, double *value,
                          double *gradient, double *hessian, void *memory)
{
    const void *vmax = vmaxget();
    const ptrdiff_t p = s.parameterCount;
    if (!memory) {
        const size_t narrow = bytesOf<ad::Dual<2> >(s);
        const size_t wide = m > 2 ? bytesOf<ad::Dual<8> >(s) : 0;
        memory = R_alloc(wide > narrow ? wide : narrow, 1);
    }
    int *wanted = callWorkspace<int>(m + 8);
    for (ptrdiff_t k = 0; k < m; ++k)
        wanted[k] = columns[k];
    for (ptrdiff_t k = m; k < m + 8; ++k)
        wanted[k] = -1;  // spare lanes
    // Spare lanes write into a scratch column block.
    double *scratch = callWorkspace<double>(8 * p);
    bool defined = true;
    // The value and the gradient come from the first sweep; every sweep
    // carries the same bits of them. With no column asked for, one sweep
    // in a single lane gives them.
    for (ptrdiff_t k = 0; defined && (k < m || k == 0); ) {
        const int lanes = lanesFor(m - k, 8);
        double *into = k + lanes <= m ? hessian + p * k : scratch;
        double *v = k == 0 ? value : 0;
        if (lanes > 2)
            defined = hessianColumns<8>(s, x, wanted + k, into, v, gradient,
                                        memory);
        else
            defined = hessianColumns<2>(s, x, wanted + k, into, v, gradient,
                                        memory);
        if (into == scratch)
            fromScratch(scratch, hessian + p * k, p, m - k);
        k += lanes;
    }
    vmaxset(vmax);
    return defined;
}

bool loglikThirdAlong(const SeriesView &s, const double *x,
                      const double *directions, ptrdiff_t m, double *third,
                      void *memory)
{
    const void *vmax = vmaxget();
    const ptrdiff_t p = s.parameterCount;
    if (!memory)
        memory = R_alloc(bytesOf<ad::Taylor<2> >(s), 1);
    const double **column = reinterpret_cast<const double **>(
        R_alloc(static_cast<size_t>(m + 4), sizeof(double *)));
    for (ptrdiff_t k = 0; k < m + 4; ++k)
        column[k] = k < m ? directions + p * k : 0;
    double *scratch = callWorkspace<double>(4 * p);
    bool defined = true;
    for (ptrdiff_t k = 0; defined && k < m; ) {
        const int lanes = lanesFor(m - k, 2);
        double *into = k + lanes <= m ? third + p * k : scratch;
        defined = thirdColumns<2>(s, x, column + k, into, memory);
        if (into == scratch)
            fromScratch(scratch, third + p * k, p, m - k);
        k += lanes;
    }
    vmaxset(vmax);
    return defined;
}

namespace {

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
        if (m > INT_MAX)
            Rf_error("'columns' has %lld elements, more than a matrix can "
                     "have columns", static_cast<long long>(m));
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
    int *wanted = callWorkspace<int>(m);
    for (ptrdiff_t k = 0; k < m; ++k)
        wanted[k] = all ? static_cast<int>(k) : INTEGER(columns)[k] - 1;

    SEXP result = Rf_protect(Rf_allocVector(REALSXP, 1));
    SEXP gradient = Rf_protect(Rf_allocVector(REALSXP, p));
    SEXP hessian = Rf_protect(Rf_allocMatrix(REALSXP, static_cast<int>(p),
                                             static_cast<int>(m)));
    Rf_setAttrib(result, Rf_install("gradient"), gradient);
    Rf_setAttrib(result, Rf_install("hessian"), hessian);
    double *h = REAL(hessian);
    double value = -HUGE_VAL;
    const bool defined = loglikHessianColumns(s, REAL(x), wanted, m, &value,
                                              REAL(gradient), h, 0);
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
    if (!loglikThirdAlong(s, REAL(x), REAL(directions), m, third, 0))
        fillNA(third, p * m);
    Rf_unprotect(1);
    return result;
}
