#include "likelihood.h"

#include <float.h>
#include <limits.h>
#include <math.h>
#include <stddef.h>

#include "../parameters.h"

// The model values here must be those of the entry points bit for bit (see
// the comment at the top of recursion.cpp): the same operations in the same
// grouping, each rounded in IEEE double. -ffast-math would let the compiler
// regroup them.
#if defined(__FAST_MATH__)
#error "fit/likelihood.cpp must not be built with -ffast-math or -Ofast: its model values must be the entry points' own, operation by operation in IEEE double"
#endif

// No product may be fused into a sum (see recursion.cpp).
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

/*
 * The log-likelihood is the sum over the observed rows of
 *   -0.5 ((y - Y)^2 / S + log S) - 0.5 log(2 pi)
 * with Y the output and S the totalVariance of the row. Each row's terms
 * (y - Y)^2 / S + log S are formed in double and added in long double, in
 * the order of the rows, as R's sum() adds them; so the value is the one
 * the R formula gives from the entry point's columns.
 *
 * The gradient is taken in reverse mode. A row is a function of the state
 * (U, V) it is handed and of local inputs: t = T0 + time, the previous
 * shifted time P (0 for the first row), exp(-k P), exp(-k t), exp(-k D)
 * for both rates, the row's A and H, and the constants of the call. Given
 * the adjoints of the state the row hands on, one backward step gives the
 * adjoints of the state it was handed and adds the row's part to the
 * adjoints of its inputs; all of that is local to the row, so a backward
 * sweep costs a fixed amount per row whatever the size of the tables.
 * (Forward tangents of U and V would cost one pair per parameter and row.)
 *
 * The backward sweep needs each row's state. The forward pass keeps it
 * only at the start of each block of blockSize rows (the workspace); the
 * sweep then runs block by block from the last, running each block forward
 * again from its checkpoint into a small tape on the stack and then back
 * through it. So a gradient costs about two forward passes and one backward
 * pass, in memory that stays in the cache, and the workspace is 2 doubles
 * per block of rows.
 */

namespace {

// As in recursion.cpp.
const double outputFactor = 1.03;
const double relativeVariance = 0.025 * 0.025;
const double rateWeight = 0.25;

const ptrdiff_t blockSize = 64;

// What the routines read from the prepared series; plain views of R's
// vectors.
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

enum SeriesElement {
    elTimes, elMultiplier, elRetention, elLayout, elObserved, elConstant,
    seriesElements
};

ptrdiff_t blockCount(ptrdiff_t n) { return (n + blockSize - 1) / blockSize; }

// The accumulators of the category adjoints (one per parameter and one
// that the reference multiplier's rows feed), then U and V at the start of
// every block.
ptrdiff_t workspaceLength(const SeriesView &s)
{
    return s.parameterCount + 1 + 2 * blockCount(s.n);
}

// Types and lengths, checked before the call holds anything; the R layer
// prepared them, so a failure here is a fault of the package.
void readSeries(SEXP series, SEXP x, SeriesView *s)
{
    if (TYPEOF(series) != VECSXP || XLENGTH(series) != seriesElements)
        Rf_error("the prepared series must be a list of %d elements",
                 static_cast<int>(seriesElements));
    SEXP times = VECTOR_ELT(series, elTimes);
    SEXP multiplier = VECTOR_ELT(series, elMultiplier);
    SEXP retention = VECTOR_ELT(series, elRetention);
    SEXP layout = VECTOR_ELT(series, elLayout);
    SEXP observed = VECTOR_ELT(series, elObserved);
    SEXP constant = VECTOR_ELT(series, elConstant);
    if (TYPEOF(times) != REALSXP || TYPEOF(multiplier) != INTSXP ||
        TYPEOF(retention) != INTSXP || TYPEOF(layout) != INTSXP ||
        TYPEOF(observed) != REALSXP || TYPEOF(constant) != REALSXP)
        Rf_error("the prepared series has an element of the wrong type");
    const R_xlen_t n = XLENGTH(times);
    if (XLENGTH(multiplier) != n || XLENGTH(retention) != n ||
        XLENGTH(observed) != n || XLENGTH(layout) != 3 ||
        XLENGTH(constant) != 1)
        Rf_error("the prepared series has an element of the wrong length");
    const int *counts = INTEGER(layout);
    if (counts[0] == NA_INTEGER || counts[0] < 0 ||
        counts[1] == NA_INTEGER || counts[1] < 0 ||
        (counts[2] != 0 && counts[2] != 1))
        Rf_error("the prepared series has an invalid layout");
    s->n = n;
    s->times = REAL(times);
    s->multiplier = INTEGER(multiplier);
    s->retention = INTEGER(retention);
    s->multiplierCount = counts[0];
    s->retentionCount = counts[1];
    s->rateTerm = counts[2] == 1;
    s->observed = REAL(observed);
    s->constant = REAL(constant)[0];
    // 64-bit: each count may be near INT_MAX.
    const long long p = 6LL + s->retentionCount + s->multiplierCount;
    s->parameterCount = static_cast<ptrdiff_t>(p);
    if (TYPEOF(x) != REALSXP)
        Rf_error("'x' must be a double vector, not of type '%s'",
                 Rf_type2char(TYPEOF(x)));
    if (static_cast<long long>(XLENGTH(x)) != p)
        Rf_error("'x' has %lld elements, but the series needs 6 + %d + %d",
                 static_cast<long long>(XLENGTH(x)), s->retentionCount,
                 s->multiplierCount);
    // A category beyond its table would be read past the table's end. One
    // branch-free pass over both (it vectorises); the search for the
    // offender runs only when there is one.
    const long long largestM = s->multiplierCount + 1LL;
    const int limitM = largestM >= INT_MAX ? INT_MAX
                                           : static_cast<int>(largestM);
    const int limitR = s->retentionCount;
    int highestM = INT_MIN, highestR = INT_MIN;
    for (ptrdiff_t i = 0; i < s->n; ++i) {
        highestM = s->multiplier[i] > highestM ? s->multiplier[i] : highestM;
        highestR = s->retention[i] > highestR ? s->retention[i] : highestR;
    }
    if (highestM > limitM || highestR > limitR)
        Rf_error("the prepared series has a category beyond its table");
}

// The row's inputs besides the state.
struct RowInputs {
    double t, P;      // shifted time, previous shifted time
    double e1, e2;    // exp(-k1 t), exp(-k2 t)
    double p1, p2;    // exp(-k1 P), exp(-k2 P)
    double d1, d2;    // exp(-k1 D), exp(-k2 D), with the rate term
    double A, H;      // multiplier, retention
};

// Every intermediate of one row, in the grouping of recursion.cpp. The
// value passes use a few of them; the compiler drops the rest.
struct RowTerms {
    double D, dE2, dE1, Ed, E, Aa, G, omH, K, L, omL, AA, W, Np, r, omr, Z,
        Mv, HH, Jw, Hp, Hm, dd, rho, rv, Hr, GU, R, Y, m, Q, Cv, sum, gain,
        Pv, S, nextV;
};

template <bool rateTerm>
inline RowTerms rowTerms(const ModelParameters &model, const RowInputs &in,
                         double U, double V)
{
    const double invK1 = model.inverseFirstRate;
    const double invK2 = model.inverseSecondRate;
    const double F = model.transitionFactor;
    const double a = model.productionScale;
    const double q = model.dispersion;
    const double Mx = model.maxMultiplier;
    const double A = in.A, H = in.H;

    RowTerms w;
    w.D = in.t - in.P;
    w.dE2 = in.p2 - in.e2;
    w.dE1 = in.p1 - in.e1;
    w.Ed = w.dE2 * invK2 - w.dE1 * invK1;
    w.E = w.Ed * F;
    w.Aa = A * a;
    w.G = w.Aa * w.E;
    w.omH = 1.0 - H;
    w.K = w.omH * w.omH;
    w.L = w.E / w.D;
    w.omL = 1.0 - w.L;
    w.AA = A * A;
    w.W = ((w.D * w.AA) * w.L) * w.omL;
    w.Np = (((q * w.K) * a) * a) * w.W;
    w.r = A / Mx;
    w.omr = 1.0 - w.r;
    w.Z = (w.E * w.r) * w.omr;
    w.Mv = ((a * w.K) * Mx) * w.Z;
    w.HH = H * H;
    w.Jw = w.omH * H;
    w.Hp = (((w.HH * q) * a) * a) * w.W;
    w.Hm = ((w.HH * a) * Mx) * w.Z;
    if (rateTerm) {
        w.dd = (in.p2 * in.d2) - (in.d1 * in.p1);
        w.rho = (F * w.Aa) * w.dd;
        w.rv = ((w.K * w.rho) * w.rho) * rateWeight;
        w.Hr = ((w.HH * w.rho) * w.rho) * rateWeight;
    } else {
        w.dd = w.rho = w.rv = w.Hr = 0.0;
    }
    w.GU = w.G + U;
    w.R = w.GU * H;
    w.Y = ((w.G - w.R) + U) * outputFactor;
    w.m = (relativeVariance * w.Y) * w.Y;
    w.Q = w.Jw * w.GU;
    w.Cv = w.K * V;
    w.sum = ((w.Q + w.Np) + w.Mv) + w.Cv;
    w.gain = (w.Hp + w.Q) + w.Hm;
    if (rateTerm) {
        w.sum = w.sum + w.rv;
        w.gain = w.Hr + w.gain;
    }
    w.Pv = (w.sum * outputFactor) * outputFactor;
    w.S = w.m + w.Pv;
    w.nextV = (V * w.HH) + w.gain;
    return w;
}

// The two tables as categoryValue reads them. An empty table is never
// indexed past its reference, but categoryValue reads entries[0]
// regardless.
const double referenceMultiplier = 1.0;

struct Lookup {
    const double *multipliers;
    const double *retentions;
};

inline Lookup lookupOf(const ModelParameters &model)
{
    Lookup l;
    l.multipliers = model.multiplierTable ? model.multiplierTable
                                          : &referenceMultiplier;
    l.retentions = model.retentionTable ? model.retentionTable
                                        : &model.defaultRetention;
    return l;
}

// Where the model is undefined for an observed row (or the sum is not a
// finite number) the log-likelihood is -Inf.
struct LoglikSink {
    const double *observed;
    long double sum;
    // false stops the pass: the value is -Inf.
    bool operator()(ptrdiff_t i, double Y, double S)
    {
        const double y = observed[i];
        if (y != y)  // missing
            return true;
        if (!(S > 0.0))
            return false;
        const double residual = y - Y;
        sum += residual * residual / S + log(S);
        return true;
    }
    double value(double constant) const
    {
        // As R's sum() turns its long double into a double.
        double total;
        if (sum > DBL_MAX)
            total = HUGE_VAL;
        else if (sum < -DBL_MAX)
            total = -HUGE_VAL;
        else
            total = static_cast<double>(sum);
        const double v = constant - 0.5 * total;
        return isfinite(v) ? v : -HUGE_VAL;
    }
};

struct MomentsSink {
    double *output;
    double *totalVariance;
    bool operator()(ptrdiff_t i, double Y, double S)
    {
        output[i] = Y;
        totalVariance[i] = S;
        return true;
    }
};

// The rows in order from the start. With checkpoints, U and V at the start
// of block k go to checkpoints[2k] and [2k + 1]. Returns false when the
// sink stopped the pass.
template <bool rateTerm, typename Sink>
bool forwardPass(const ModelParameters &model, const SeriesView &s,
                 double *checkpoints, Sink &sink)
{
    const Lookup lookup = lookupOf(model);
    const double T0 = model.timeOffset;
    const double negK1 = model.negFirstRate;
    const double negK2 = model.negSecondRate;
    const double H0 = model.defaultRetention;

    double P = 0.0;
    double p1 = exp(negK1 * P);
    double p2 = exp(negK2 * P);
    double U = 0.0, V = 0.0;
    for (ptrdiff_t i = 0; i < s.n; ++i) {
        if (checkpoints && i % blockSize == 0) {
            checkpoints[2 * (i / blockSize)] = U;
            checkpoints[2 * (i / blockSize) + 1] = V;
        }
        RowInputs in;
        in.t = T0 + s.times[i];
        in.P = P;
        in.A = categoryValue(lookup.multipliers, s.multiplier[i], 2, 1.0);
        in.H = categoryValue(lookup.retentions, s.retention[i], 1, H0);
        in.e1 = exp(negK1 * in.t);
        in.e2 = exp(negK2 * in.t);
        in.p1 = p1;
        in.p2 = p2;
        if (rateTerm) {
            const double D = in.t - P;
            in.d1 = exp(negK1 * D);
            in.d2 = exp(negK2 * D);
        } else {
            in.d1 = in.d2 = 0.0;
        }
        const RowTerms w = rowTerms<rateTerm>(model, in, U, V);
        if (!sink(i, w.Y, w.S))
            return false;
        U = w.R;
        V = w.nextV;
        P = in.t;
        p1 = in.e1;
        p2 = in.e2;
    }
    return true;
}

// Adjoints of the call's constants, summed over the rows.
struct ConstantAdjoints {
    double T0, k1, k2, invK1, invK2, F, a, q, Mx;
};

// One backward step through a row: from the adjoints of the state it
// hands on (lamU, lamV), the adjoints of the state it was handed, and the
// row's part of the adjoints of its inputs. y is NaN for a missing row.
template <bool rateTerm>
inline void rowAdjoint(const ModelParameters &model, const RowInputs &in,
                       double U, double V, double y, double &lamU,
                       double &lamV, ConstantAdjoints &g, double &Abar,
                       double &Hbar, double &tbar, double &Pbar)
{
    const RowTerms w = rowTerms<rateTerm>(model, in, U, V);
    const double invK1 = model.inverseFirstRate;
    const double invK2 = model.inverseSecondRate;
    const double F = model.transitionFactor;
    const double a = model.productionScale;
    const double q = model.dispersion;
    const double Mx = model.maxMultiplier;
    const double k1 = model.firstRate, k2 = model.secondRate;
    const double A = in.A, H = in.H;

    // The row's own term of the log-likelihood.
    double Ybar = 0.0, Sbar = 0.0;
    if (y == y) {
        const double residual = y - w.Y;
        Ybar = residual / w.S;
        Sbar = 0.5 * (residual * Ybar - 1.0) / w.S;
    }
    // S = m + Pv, m = (c Y) Y, Pv = (sum 1.03) 1.03.
    Ybar += Sbar * 2.0 * relativeVariance * w.Y;
    const double sumBar = Sbar * (outputFactor * outputFactor);
    // V' = V HH + gain, U' = R.
    const double gainBar = lamV;
    double HHbar = lamV * V;
    const double Vbar = lamV * w.HH + sumBar * w.K;  // and Cv = K V
    double Kbar = sumBar * V;
    // sum = Q + Np + Mv + Cv (+ rv), gain = Hp + Q + Hm (+ Hr).
    const double Qbar = sumBar + gainBar;
    // Q = Jw GU, Y = ((G - R) + U) 1.03, R = GU H, GU = G + U.
    const double Jwbar = Qbar * w.GU;
    const double Rbar = lamU - outputFactor * Ybar;
    const double GUbar = Qbar * w.Jw + Rbar * H;
    Hbar = Rbar * w.GU;
    double Gbar = outputFactor * Ybar + GUbar;
    const double Ubar = outputFactor * Ybar + GUbar;

    double Aabar = 0.0, p1bar = 0.0, p2bar = 0.0, Dbar = 0.0;
    tbar = 0.0;
    Pbar = 0.0;
    if (rateTerm) {
        // rv = K rho^2 / 4, Hr = HH rho^2 / 4 (rvbar = sumBar, Hrbar =
        // gainBar), rho = (F Aa) dd, dd = p2 d2 - d1 p1.
        const double rho2 = w.rho * w.rho;
        Kbar += rateWeight * sumBar * rho2;
        HHbar += rateWeight * gainBar * rho2;
        const double rhobar =
            2.0 * rateWeight * w.rho * (sumBar * w.K + gainBar * w.HH);
        g.F += rhobar * w.Aa * w.dd;
        Aabar += rhobar * F * w.dd;
        const double ddbar = rhobar * F * w.Aa;
        p2bar += ddbar * in.d2;
        p1bar -= ddbar * in.d1;
        const double d1bar = -ddbar * in.p1;
        const double d2bar = ddbar * in.p2;
        // d = exp(-k D).
        Dbar -= k1 * in.d1 * d1bar + k2 * in.d2 * d2bar;
        g.k1 -= w.D * in.d1 * d1bar;
        g.k2 -= w.D * in.d2 * d2bar;
    }
    const double aa = a * a;
    // Hm = HH a Mx Z and Mv = a K Mx Z (Hmbar = gainBar, Mvbar = sumBar).
    HHbar += gainBar * a * Mx * w.Z;
    Kbar += sumBar * a * Mx * w.Z;
    const double aMxZ = gainBar * w.HH + sumBar * w.K;  // times a Mx Z
    g.a += aMxZ * Mx * w.Z;
    g.Mx += aMxZ * a * w.Z;
    double Zbar = aMxZ * a * Mx;
    // Hp = HH q a a W and Np = q K a a W (Hpbar = gainBar, Npbar = sumBar).
    HHbar += gainBar * q * aa * w.W;
    Kbar += sumBar * q * aa * w.W;
    const double qaaW = gainBar * w.HH + sumBar * w.K;  // times q a a W
    g.q += qaaW * aa * w.W;
    g.a += qaaW * 2.0 * q * a * w.W;
    const double Wbar = qaaW * q * aa;
    // Jw = (1 - H) H, HH = H H, K = (1 - H)^2.
    Hbar += Jwbar * (1.0 - 2.0 * H) + HHbar * 2.0 * H - Kbar * 2.0 * w.omH;
    // Z = (E r)(1 - r), r = A / Mx.
    double Ebar = Zbar * w.r * w.omr;
    const double rbar = Zbar * w.E * (1.0 - 2.0 * w.r);
    Abar = rbar / Mx;
    g.Mx -= rbar * w.r / Mx;
    // W = ((D AA) L)(1 - L), AA = A A.
    const double LomL = w.L * w.omL;
    Dbar += Wbar * w.AA * LomL;
    Abar += Wbar * 2.0 * A * w.D * LomL;
    const double Lbar = Wbar * w.D * w.AA * (1.0 - 2.0 * w.L);
    // L = E / D.
    Ebar += Lbar / w.D;
    Dbar -= Lbar * w.L / w.D;
    // G = Aa E, Aa = A a.
    Aabar += Gbar * w.E;
    Ebar += Gbar * w.Aa;
    Abar += Aabar * a;
    g.a += Aabar * A;
    // E = Ed F, Ed = (p2 - e2) / k2 - (p1 - e1) / k1.
    g.F += Ebar * w.Ed;
    const double Edbar = Ebar * F;
    g.invK2 += Edbar * w.dE2;
    g.invK1 -= Edbar * w.dE1;
    p2bar += Edbar * invK2;
    p1bar -= Edbar * invK1;
    const double e2bar = -Edbar * invK2;
    const double e1bar = Edbar * invK1;
    // e = exp(-k t), p = exp(-k P), D = t - P.
    tbar = Dbar - (k1 * in.e1 * e1bar + k2 * in.e2 * e2bar);
    Pbar = -Dbar - (k1 * in.p1 * p1bar + k2 * in.p2 * p2bar);
    g.k1 -= in.t * in.e1 * e1bar + in.P * in.p1 * p1bar;
    g.k2 -= in.t * in.e2 * e2bar + in.P * in.p2 * p2bar;

    lamU = Ubar;
    lamV = Vbar;
}

// d/dx of exp(-exp(x)) = -exp(x) f, taken as 0 where f is exactly 0 (where
// exp(x) overflows, the product would be NaN).
inline double fractionSlope(double x, double f)
{
    return f == 0.0 ? 0.0 : -(exp(x) * f);
}

// A block's rows run forward again from its checkpoint, then back.
struct Tape {
    double U[blockSize], V[blockSize], t[blockSize];
    double e1[blockSize], e2[blockSize], d1[blockSize], d2[blockSize];
};

// The log-likelihood, and its gradient in grad (s.parameterCount doubles)
// unless it is -Inf.
template <bool rateTerm>
double loglikGradient(const ModelParameters &model, const SeriesView &s,
                      const double *x, double *work, double *grad)
{
    const ptrdiff_t p = s.parameterCount;
    const ptrdiff_t nR = s.retentionCount;
    double *const slot = work;
    double *const checkpoints = work + p + 1;

    LoglikSink sink = {s.observed, 0.0L};
    if (!forwardPass<rateTerm>(model, s, checkpoints, sink))
        return -HUGE_VAL;
    const double value = sink.value(s.constant);
    if (value == -HUGE_VAL)
        return value;

    const Lookup lookup = lookupOf(model);
    const double T0 = model.timeOffset;
    const double negK1 = model.negFirstRate;
    const double negK2 = model.negSecondRate;
    const double H0 = model.defaultRetention;

    for (ptrdiff_t j = 0; j <= p; ++j)
        slot[j] = 0.0;
    ConstantAdjoints g = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    double lamU = 0.0, lamV = 0.0;
    Tape tape;

    for (ptrdiff_t block = blockCount(s.n) - 1; block >= 0; --block) {
        const ptrdiff_t start = block * blockSize;
        const ptrdiff_t count =
            s.n - start < blockSize ? s.n - start : blockSize;
        double U = checkpoints[2 * block], V = checkpoints[2 * block + 1];
        const double P0 = start == 0 ? 0.0 : T0 + s.times[start - 1];
        const double p10 = exp(negK1 * P0), p20 = exp(negK2 * P0);

        RowInputs in;
        in.P = P0;
        in.p1 = p10;
        in.p2 = p20;
        for (ptrdiff_t b = 0; b < count; ++b) {
            const ptrdiff_t i = start + b;
            in.t = T0 + s.times[i];
            in.A = categoryValue(lookup.multipliers, s.multiplier[i], 2, 1.0);
            in.H = categoryValue(lookup.retentions, s.retention[i], 1, H0);
            in.e1 = exp(negK1 * in.t);
            in.e2 = exp(negK2 * in.t);
            if (rateTerm) {
                const double D = in.t - in.P;
                in.d1 = exp(negK1 * D);
                in.d2 = exp(negK2 * D);
            } else {
                in.d1 = in.d2 = 0.0;
            }
            tape.U[b] = U;
            tape.V[b] = V;
            tape.t[b] = in.t;
            tape.e1[b] = in.e1;
            tape.e2[b] = in.e2;
            tape.d1[b] = in.d1;
            tape.d2[b] = in.d2;
            const RowTerms w = rowTerms<rateTerm>(model, in, U, V);
            U = w.R;
            V = w.nextV;
            in.P = in.t;
            in.p1 = in.e1;
            in.p2 = in.e2;
        }

        for (ptrdiff_t b = count - 1; b >= 0; --b) {
            const ptrdiff_t i = start + b;
            in.t = tape.t[b];
            in.e1 = tape.e1[b];
            in.e2 = tape.e2[b];
            in.d1 = tape.d1[b];
            in.d2 = tape.d2[b];
            in.P = b == 0 ? P0 : tape.t[b - 1];
            in.p1 = b == 0 ? p10 : tape.e1[b - 1];
            in.p2 = b == 0 ? p20 : tape.e2[b - 1];
            const int mc = s.multiplier[i], rc = s.retention[i];
            in.A = categoryValue(lookup.multipliers, mc, 2, 1.0);
            in.H = categoryValue(lookup.retentions, rc, 1, H0);
            double Abar, Hbar, tbar, Pbar;
            rowAdjoint<rateTerm>(model, in, tape.U[b], tape.V[b],
                                 s.observed[i], lamU, lamV, g, Abar, Hbar,
                                 tbar, Pbar);
            // Multiplier entry mc - 2 is parameter 6 + nR + mc - 2; the
            // reference feeds the spare slot p. Retention entry rc - 1 is
            // parameter 6 + rc - 1, the default retention parameter 3.
            slot[mc >= 2 ? 6 + nR + (mc - 2) : p] += Abar;
            slot[rc >= 1 ? 6 + (rc - 1) : 3] += Hbar;
            // The first row's P is 0, whatever T0.
            g.T0 += i > 0 ? tbar + Pbar : tbar;
        }
    }

    const double k1 = model.firstRate, k2 = model.secondRate;
    const double F = model.transitionFactor;
    // dF/dlog k1 = -F (F - 1), dF/dlog k2 = F (F - 1).
    const double FF = F * (F - 1.0);
    grad[0] = T0 * g.T0;
    grad[1] = k1 * g.k1 - model.inverseFirstRate * g.invK1 - FF * g.F;
    grad[2] = k2 * g.k2 - model.inverseSecondRate * g.invK2 + FF * g.F;
    grad[3] = fractionSlope(x[3], H0) * slot[3];
    grad[4] = model.productionScale * g.a;
    grad[5] = model.dispersion * g.q;
    for (ptrdiff_t j = 0; j < nR; ++j)
        grad[6 + j] = fractionSlope(x[6 + j], model.retentionTable[j]) *
                      slot[6 + j];
    // Mx = max(1, entries) belongs to the first entry above 1 that no
    // later entry exceeds, as decodeParameters finds it.
    double largest = 1.0;
    ptrdiff_t largestAt = -1;
    for (ptrdiff_t j = 0; j < s.multiplierCount; ++j) {
        const double Aj = model.multiplierTable[j];
        grad[6 + nR + j] = Aj * slot[6 + nR + j];
        if (Aj > largest) {
            largest = Aj;
            largestAt = j;
        }
    }
    if (largestAt >= 0)
        grad[6 + nR + largestAt] += model.maxMultiplier * g.Mx;
    return value;
}

// Decodes x as the entry points do; raises an R error when the tables
// cannot be had (nothing is then held).
void decode(const SeriesView &s, SEXP x, ModelParameters *model)
{
    if (!decodeParameters(REAL(x), s.retentionCount, s.multiplierCount,
                          model))
        Rf_error("cannot allocate the parameter tables "
                 "(retentionCount = %d, multiplierCount = %d)",
                 s.retentionCount, s.multiplierCount);
}

} // namespace

extern "C" SEXP C_seriesLoglik(SEXP series, SEXP x)
{
    SeriesView s;
    readSeries(series, x, &s);
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, 1));
    ModelParameters model;
    decode(s, x, &model);
    LoglikSink sink = {s.observed, 0.0L};
    const bool defined = s.rateTerm
        ? forwardPass<true>(model, s, nullptr, sink)
        : forwardPass<false>(model, s, nullptr, sink);
    releaseParameters(&model);
    REAL(result)[0] = defined ? sink.value(s.constant) : -HUGE_VAL;
    Rf_unprotect(1);
    return result;
}

extern "C" SEXP C_seriesLoglikGradient(SEXP series, SEXP x, SEXP workspace)
{
    SeriesView s;
    readSeries(series, x, &s);
    if (TYPEOF(workspace) != REALSXP ||
        XLENGTH(workspace) != workspaceLength(s))
        Rf_error("the workspace must be a double vector of %lld elements",
                 static_cast<long long>(workspaceLength(s)));
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, 1));
    SEXP gradient = Rf_protect(Rf_allocVector(REALSXP, s.parameterCount));
    Rf_setAttrib(result, Rf_install("gradient"), gradient);
    ModelParameters model;
    decode(s, x, &model);
    double *grad = REAL(gradient);
    const double value = s.rateTerm
        ? loglikGradient<true>(model, s, REAL(x), REAL(workspace), grad)
        : loglikGradient<false>(model, s, REAL(x), REAL(workspace), grad);
    releaseParameters(&model);
    REAL(result)[0] = value;
    if (value == -HUGE_VAL)
        for (ptrdiff_t j = 0; j < s.parameterCount; ++j)
            grad[j] = NA_REAL;
    Rf_unprotect(2);
    return result;
}

extern "C" SEXP C_seriesWorkspaceLength(SEXP series)
{
    if (TYPEOF(series) != VECSXP || XLENGTH(series) != seriesElements ||
        TYPEOF(VECTOR_ELT(series, elLayout)) != INTSXP ||
        XLENGTH(VECTOR_ELT(series, elLayout)) != 3)
        Rf_error("the prepared series must be a list of %d elements",
                 static_cast<int>(seriesElements));
    const int *counts = INTEGER(VECTOR_ELT(series, elLayout));
    if (counts[0] == NA_INTEGER || counts[0] < 0 ||
        counts[1] == NA_INTEGER || counts[1] < 0)
        Rf_error("the prepared series has an invalid layout");
    SeriesView s;
    s.n = XLENGTH(VECTOR_ELT(series, elTimes));
    s.parameterCount = static_cast<ptrdiff_t>(6LL + counts[0] + counts[1]);
    return Rf_ScalarReal(static_cast<double>(workspaceLength(s)));
}

extern "C" SEXP C_seriesMoments(SEXP series, SEXP x)
{
    SeriesView s;
    readSeries(series, x, &s);
    if (s.n > INT_MAX)
        Rf_error("the series has too many rows for a matrix");
    SEXP result = Rf_protect(
        Rf_allocMatrix(REALSXP, static_cast<int>(s.n), 2));
    MomentsSink sink = {REAL(result), REAL(result) + s.n};
    ModelParameters model;
    decode(s, x, &model);
    if (s.rateTerm)
        forwardPass<true>(model, s, nullptr, sink);
    else
        forwardPass<false>(model, s, nullptr, sink);
    releaseParameters(&model);
    Rf_unprotect(1);
    return result;
}
