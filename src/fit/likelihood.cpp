#include "likelihood.h"

#include <float.h>
#include <limits.h>
#include <math.h>
#include <stddef.h>
#include <string.h>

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

/*
 * The forward passes fill the rows a block at a time, as recursion.cpp
 * does and for the same reasons: first the calls (the exponentials) and
 * the category values, so that no other pass saves registers around a
 * call; then the terms free of U and V, two rows at a time where the
 * compiler offers two-lane vectors (each lane rounds as a double does);
 * then the recursion through U and V. The log-likelihood's logarithms
 * follow in a pass of their own.
 */
struct Block {
    // Entry 0 belongs to the row before the block: P, p1 and p2.
    double time[blockSize + 1];           // t
    double expFirst[blockSize + 1];       // e1
    double expSecond[blockSize + 1];      // e2
    double expFirstStep[blockSize];       // d1, with the rate term
    double expSecondStep[blockSize];      // d2, with the rate term
    double multiplier[blockSize];         // A
    double retention[blockSize];          // H
    // The terms free of U and V that the recursion needs.
    double produced[blockSize];           // G
    double productionVariance[blockSize]; // Np
    double multiplierVariance[blockSize]; // Mv
    double keptWeight[blockSize];         // K
    double carriedWeight[blockSize];      // HH
    double partitionWeight[blockSize];    // Jw
    double carriedProduction[blockSize];  // Hp
    double carriedMultiplier[blockSize];  // Hm
    double rateVariance[blockSize];       // rv, with the rate term
    double carriedRate[blockSize];        // Hr, with the rate term
    // The recursion: the state each row is handed, and its two moments.
    double retained[blockSize];           // U
    double retainedVariance[blockSize];   // V
    double output[blockSize];             // Y
    double totalVariance[blockSize];      // S
};

inline void load(double &value, const double *from) { value = *from; }
inline void store(double *to, double value) { *to = value; }

#if defined(__GNUC__)
typedef double RowPair __attribute__((vector_size(2 * sizeof(double))));
inline void load(RowPair &value, const double *from)
{
    memcpy(&value, from, sizeof value);
}
inline void store(double *to, RowPair value)
{
    memcpy(to, &value, sizeof value);
}
#define TRUDAVEXTFIT_ROW_PAIRS 1
#endif

// The terms of row b of the block (b and b + 1 when Lanes is RowPair) that
// do not depend on U and V, in the grouping of recursion.cpp.
template <bool rateTerm, typename Lanes>
inline void fillStateFreeTerms(const ModelParameters &model, Block &block,
                               ptrdiff_t b)
{
    const double invK1 = model.inverseFirstRate;
    const double invK2 = model.inverseSecondRate;
    const double F = model.transitionFactor;
    const double a = model.productionScale;
    const double q = model.dispersion;
    const double Mx = model.maxMultiplier;

    Lanes t, P, e1, e2, p1, p2, A, H;
    load(t, block.time + b + 1);
    load(P, block.time + b);
    load(e1, block.expFirst + b + 1);
    load(e2, block.expSecond + b + 1);
    load(p1, block.expFirst + b);
    load(p2, block.expSecond + b);
    load(A, block.multiplier + b);
    load(H, block.retention + b);

    const Lanes D = t - P;
    const Lanes E = ((p2 - e2) * invK2 - (p1 - e1) * invK1) * F;
    const Lanes G = (A * a) * E;
    const Lanes K = (1.0 - H) * (1.0 - H);
    const Lanes L = E / D;
    const Lanes W = ((D * (A * A)) * L) * (1.0 - L);
    const Lanes Np = (((q * K) * a) * a) * W;
    const Lanes Z = (E * (A / Mx)) * (1.0 - A / Mx);
    const Lanes Mv = ((a * K) * Mx) * Z;
    const Lanes HH = H * H;
    const Lanes Jw = (1.0 - H) * H;
    const Lanes Hp = (((HH * q) * a) * a) * W;
    const Lanes Hm = ((HH * a) * Mx) * Z;

    store(block.produced + b, G);
    store(block.productionVariance + b, Np);
    store(block.multiplierVariance + b, Mv);
    store(block.keptWeight + b, K);
    store(block.carriedWeight + b, HH);
    store(block.partitionWeight + b, Jw);
    store(block.carriedProduction + b, Hp);
    store(block.carriedMultiplier + b, Hm);

    if (rateTerm) {
        Lanes d1, d2;
        load(d1, block.expFirstStep + b);
        load(d2, block.expSecondStep + b);
        const Lanes rho = (F * (A * a)) * ((p2 * d2) - (d1 * p1));
        const Lanes rv = ((K * rho) * rho) * rateWeight;
        const Lanes Hr = ((HH * rho) * rho) * rateWeight;
        store(block.rateVariance + b, rv);
        store(block.carriedRate + b, Hr);
    }
}

// Rows start .. start + count - 1 into block, whose entries 0 of time,
// expFirst and expSecond hold the row before; U and V are the state handed
// to the first row, and are left as the last row hands it on.
template <bool rateTerm>
void fillBlock(const ModelParameters &model, const Lookup &lookup,
               const SeriesView &s, ptrdiff_t start, ptrdiff_t count,
               Block &block, double &U, double &V)
{
    const double T0 = model.timeOffset;
    const double negK1 = model.negFirstRate;
    const double negK2 = model.negSecondRate;
    const double H0 = model.defaultRetention;

    for (ptrdiff_t b = 0; b < count; ++b) {
        const ptrdiff_t i = start + b;
        const double t = T0 + s.times[i];
        block.time[b + 1] = t;
        block.multiplier[b] =
            categoryValue(lookup.multipliers, s.multiplier[i], 2, 1.0);
        block.retention[b] =
            categoryValue(lookup.retentions, s.retention[i], 1, H0);
        block.expFirst[b + 1] = exp(negK1 * t);
        block.expSecond[b + 1] = exp(negK2 * t);
        if (rateTerm) {
            const double D = t - block.time[b];
            block.expFirstStep[b] = exp(negK1 * D);
            block.expSecondStep[b] = exp(negK2 * D);
        }
    }

    ptrdiff_t b = 0;
#ifdef TRUDAVEXTFIT_ROW_PAIRS
    for (; b + 1 < count; b += 2)
        fillStateFreeTerms<rateTerm, RowPair>(model, block, b);
#endif
    for (; b < count; ++b)
        fillStateFreeTerms<rateTerm, double>(model, block, b);

    for (b = 0; b < count; ++b) {
        const double G = block.produced[b];
        const double H = block.retention[b];
        const double K = block.keptWeight[b];
        block.retained[b] = U;
        block.retainedVariance[b] = V;

        const double R = (G + U) * H;
        const double Y = ((G - R) + U) * outputFactor;
        const double m = (relativeVariance * Y) * Y;
        const double Q = block.partitionWeight[b] * (G + U);
        const double Cv = K * V;
        double sum = ((Q + block.productionVariance[b]) +
                      block.multiplierVariance[b]) + Cv;
        double gain = (block.carriedProduction[b] + Q) +
                      block.carriedMultiplier[b];
        if (rateTerm) {
            sum = sum + block.rateVariance[b];
            gain = block.carriedRate[b] + gain;
        }
        const double Pv = (sum * outputFactor) * outputFactor;
        block.output[b] = Y;
        block.totalVariance[b] = m + Pv;
        V = (V * block.carriedWeight[b]) + gain;
        U = R;
    }
}

// Entries 0 of a block: the row before row start (P = 0 before the first,
// where exp(-k 0) is still evaluated, since it is NaN when k is +Inf).
inline void startBlock(const ModelParameters &model, const SeriesView &s,
                       ptrdiff_t start, Block &block)
{
    block.time[0] = start == 0 ? 0.0 : model.timeOffset + s.times[start - 1];
    block.expFirst[0] = exp(model.negFirstRate * block.time[0]);
    block.expSecond[0] = exp(model.negSecondRate * block.time[0]);
}

// The observed rows' terms of a filled block, added to sum in row order.
// false where a variance is not positive (or NaN): the log-likelihood is
// then undefined. The logarithms are taken first, so that the long double
// sum stays in its register instead of crossing a call.
inline bool addTerms(const Block &block, const double *observed,
                     ptrdiff_t count, double *logVariance, long double &sum)
{
    for (ptrdiff_t b = 0; b < count; ++b) {
        const double y = observed[b];
        if (y != y)  // missing
            continue;
        const double S = block.totalVariance[b];
        if (!(S > 0.0))
            return false;
        logVariance[b] = log(S);
    }
    long double total = sum;
    for (ptrdiff_t b = 0; b < count; ++b) {
        const double y = observed[b];
        if (y != y)
            continue;
        const double residual = y - block.output[b];
        total += residual * residual / block.totalVariance[b] +
                 logVariance[b];
    }
    sum = total;
    return true;
}

// The value from the sum, as R's sum() turns its long double into a
// double; -Inf unless it is finite.
inline double loglikValue(long double sum, double constant)
{
    double total;
    if (sum > DBL_MAX)
        total = HUGE_VAL;
    else if (sum < -DBL_MAX)
        total = -HUGE_VAL;
    else
        total = static_cast<double>(sum);
    const double v = constant - 0.5 * total;
    // Comparisons, not isfinite(): libstdc++ would export its inline
    // std::isfinite from this library in a build without optimisation.
    return v > -HUGE_VAL && v < HUGE_VAL ? v : -HUGE_VAL;
}

// The log-likelihood over all rows. With checkpoints, U and V at the start
// of block k go to checkpoints[2k] and [2k + 1].
template <bool rateTerm>
double forwardLoglik(const ModelParameters &model, const SeriesView &s,
                     double *checkpoints)
{
    const Lookup lookup = lookupOf(model);
    Block block;
    double logVariance[blockSize];
    double U = 0.0, V = 0.0;
    long double sum = 0.0L;
    startBlock(model, s, 0, block);
    for (ptrdiff_t start = 0, k = 0; start < s.n; start += blockSize, ++k) {
        const ptrdiff_t count =
            s.n - start < blockSize ? s.n - start : blockSize;
        if (checkpoints) {
            checkpoints[2 * k] = U;
            checkpoints[2 * k + 1] = V;
        }
        fillBlock<rateTerm>(model, lookup, s, start, count, block, U, V);
        if (!addTerms(block, s.observed + start, count, logVariance, sum))
            return -HUGE_VAL;
        block.time[0] = block.time[count];
        block.expFirst[0] = block.expFirst[count];
        block.expSecond[0] = block.expSecond[count];
    }
    return loglikValue(sum, s.constant);
}

// The output and totalVariance of every row.
template <bool rateTerm>
void forwardMoments(const ModelParameters &model, const SeriesView &s,
                    double *output, double *totalVariance)
{
    const Lookup lookup = lookupOf(model);
    Block block;
    double U = 0.0, V = 0.0;
    startBlock(model, s, 0, block);
    for (ptrdiff_t start = 0; start < s.n; start += blockSize) {
        const ptrdiff_t count =
            s.n - start < blockSize ? s.n - start : blockSize;
        fillBlock<rateTerm>(model, lookup, s, start, count, block, U, V);
        for (ptrdiff_t b = 0; b < count; ++b) {
            output[start + b] = block.output[b];
            totalVariance[start + b] = block.totalVariance[b];
        }
        block.time[0] = block.time[count];
        block.expFirst[0] = block.expFirst[count];
        block.expSecond[0] = block.expSecond[count];
    }
}

// Adjoints of the call's constants, summed over the rows.
struct ConstantAdjoints {
    double T0, k1, k2, invK1, invK2, F, a, q, Mx;
};

// One backward step through row b of a filled block: from the adjoints of
// the state the row hands on (lamU, lamV), the adjoints of the state it was
// handed, and the row's part of the adjoints of its inputs: Abar, Hbar for
// its A and H, tbar and Pbar for t and P, the rest added to g. y is NaN for
// a missing row. The terms the forward pass did not keep are formed again;
// only the model values must have the grouping of recursion.cpp, so here
// quotients become products with reciprocals, and each adjoint of the
// call's constants takes one addition per row.
template <bool rateTerm>
inline void rowAdjoint(const ModelParameters &model, const Block &block,
                       ptrdiff_t b, double y, double invMx, double &lamU,
                       double &lamV, ConstantAdjoints &g, double &Abar,
                       double &Hbar, double &tbar, double &Pbar)
{
    const double invK1 = model.inverseFirstRate;
    const double invK2 = model.inverseSecondRate;
    const double F = model.transitionFactor;
    const double a = model.productionScale;
    const double q = model.dispersion;
    const double Mx = model.maxMultiplier;
    const double k1 = model.firstRate, k2 = model.secondRate;

    const double t = block.time[b + 1], P = block.time[b];
    const double e1 = block.expFirst[b + 1], e2 = block.expSecond[b + 1];
    const double p1 = block.expFirst[b], p2 = block.expSecond[b];
    const double A = block.multiplier[b], H = block.retention[b];
    const double U = block.retained[b], V = block.retainedVariance[b];
    const double G = block.produced[b];
    const double K = block.keptWeight[b], HH = block.carriedWeight[b];
    const double Jw = block.partitionWeight[b];
    const double Y = block.output[b], S = block.totalVariance[b];

    const double D = t - P;
    const double invD = 1.0 / D;
    const double dE2 = p2 - e2, dE1 = p1 - e1;
    const double Ed = dE2 * invK2 - dE1 * invK1;
    const double E = Ed * F;
    const double Aa = A * a;
    const double L = E * invD;
    const double omL = 1.0 - L;
    const double AA = A * A;
    const double W = ((D * AA) * L) * omL;
    const double r = A * invMx;
    const double omr = 1.0 - r;
    const double Z = (E * r) * omr;
    const double GU = G + U;
    const double aa = a * a;

    // The row's own term of the log-likelihood.
    double Ybar = 0.0, Sbar = 0.0;
    if (y == y) {
        const double invS = 1.0 / S;
        const double residual = y - Y;
        Ybar = residual * invS;
        Sbar = 0.5 * (residual * Ybar - 1.0) * invS;
    }
    // S = m + Pv, m = (c Y) Y, Pv = (sum 1.03) 1.03.
    Ybar += Sbar * 2.0 * relativeVariance * Y;
    const double sumBar = Sbar * (outputFactor * outputFactor);
    // V' = V HH + gain (gainBar = lamV), U' = R; sum = Q + Np + Mv + Cv
    // (+ rv), gain = Hp + Q + Hm (+ Hr), Cv = K V.
    const double Qbar = sumBar + lamV;
    // Y = ((G - R) + U) 1.03, R = GU H, Q = Jw GU, GU = G + U.
    const double Rbar = lamU - outputFactor * Ybar;
    const double GUbar = Qbar * Jw + Rbar * H;
    const double Gbar = outputFactor * Ybar + GUbar;

    // Np = q K a a W, Mv = a K Mx Z, rv = K rho^2 / 4 take sumBar; Hp, Hm
    // and Hr the same with HH for K take lamV.
    const double weight = lamV * HH + sumBar * K;
    double rho = 0.0, dd = 0.0;
    double spread = V + (a * Mx) * Z + (q * aa) * W;  // d(sum, gain)/d(K, HH)
    if (rateTerm) {
        dd = (p2 * block.expSecondStep[b]) - (block.expFirstStep[b] * p1);
        rho = (F * Aa) * dd;
        spread += rateWeight * rho * rho;
    }
    const double HHbar = lamV * spread;
    const double Kbar = sumBar * spread;
    const double Zbar = weight * a * Mx;
    const double Wbar = weight * q * aa;
    // Jw = (1 - H) H, HH = H H, K = (1 - H)^2.
    Hbar = Rbar * GU + Qbar * GU * (1.0 - 2.0 * H) + HHbar * 2.0 * H -
           Kbar * 2.0 * (1.0 - H);
    // Z = (E r)(1 - r), r = A / Mx.
    double Ebar = Zbar * r * omr;
    const double rbar = Zbar * E * (1.0 - 2.0 * r);
    // W = ((D AA) L)(1 - L), L = E / D.
    const double LomL = L * omL;
    const double Lbar = Wbar * D * AA * (1.0 - 2.0 * L);
    double Dbar = Wbar * AA * LomL - Lbar * L * invD;
    Ebar += Lbar * invD + Gbar * Aa;
    // G = Aa E, Aa = A a, and the rate term's rho = (F Aa) dd.
    double Aabar = Gbar * E;
    double Fbar = Ebar * Ed;
    const double Edbar = Ebar * F;
    double p1bar = -Edbar * invK1, p2bar = Edbar * invK2;
    double k1bar = 0.0, k2bar = 0.0;
    if (rateTerm) {
        const double d1 = block.expFirstStep[b], d2 = block.expSecondStep[b];
        const double rhobar = 2.0 * rateWeight * rho * weight;
        Fbar += rhobar * Aa * dd;
        Aabar += rhobar * F * dd;
        const double ddbar = rhobar * F * Aa;
        p2bar += ddbar * d2;
        p1bar -= ddbar * d1;
        // dd = p2 d2 - d1 p1, d = exp(-k D).
        const double d1bar = -ddbar * p1, d2bar = ddbar * p2;
        Dbar -= k1 * d1 * d1bar + k2 * d2 * d2bar;
        k1bar = -(D * d1 * d1bar);
        k2bar = -(D * d2 * d2bar);
    }
    Abar = rbar * invMx + Wbar * 2.0 * A * D * LomL + Aabar * a;
    const double e1bar = Edbar * invK1, e2bar = -Edbar * invK2;
    // e = exp(-k t), p = exp(-k P), D = t - P.
    tbar = Dbar - (k1 * e1 * e1bar + k2 * e2 * e2bar);
    Pbar = -Dbar - (k1 * p1 * p1bar + k2 * p2 * p2bar);
    k1bar -= t * e1 * e1bar + P * p1 * p1bar;
    k2bar -= t * e2 * e2bar + P * p2 * p2bar;

    g.k1 += k1bar;
    g.k2 += k2bar;
    g.invK1 -= Edbar * dE1;
    g.invK2 += Edbar * dE2;
    g.F += Fbar;
    g.a += weight * (Mx * Z + 2.0 * q * a * W) + Aabar * A;
    g.q += weight * aa * W;
    g.Mx += weight * a * Z - rbar * r * invMx;

    lamU = Gbar;  // U enters as G does: through GU and Y
    lamV = lamV * HH + sumBar * K;
}

// d/dx of exp(-exp(x)) = -exp(x) f, taken as 0 where f is exactly 0 (where
// exp(x) overflows, the product would be NaN).
inline double fractionSlope(double x, double f)
{
    return f == 0.0 ? 0.0 : -(exp(x) * f);
}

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

    const double value = forwardLoglik<rateTerm>(model, s, checkpoints);
    if (value == -HUGE_VAL)
        return value;

    const Lookup lookup = lookupOf(model);
    const double T0 = model.timeOffset;
    for (ptrdiff_t j = 0; j <= p; ++j)
        slot[j] = 0.0;
    ConstantAdjoints g = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    double lamU = 0.0, lamV = 0.0;
    const double invMx = 1.0 / model.maxMultiplier;
    Block block;

    // Each block runs forward again from its checkpoint, then back.
    for (ptrdiff_t k = blockCount(s.n) - 1; k >= 0; --k) {
        const ptrdiff_t start = k * blockSize;
        const ptrdiff_t count =
            s.n - start < blockSize ? s.n - start : blockSize;
        double U = checkpoints[2 * k], V = checkpoints[2 * k + 1];
        startBlock(model, s, start, block);
        fillBlock<rateTerm>(model, lookup, s, start, count, block, U, V);

        for (ptrdiff_t b = count - 1; b >= 0; --b) {
            const ptrdiff_t i = start + b;
            double Abar, Hbar, tbar, Pbar;
            rowAdjoint<rateTerm>(model, block, b, s.observed[i], invMx, lamU,
                                 lamV, g, Abar, Hbar, tbar, Pbar);
            // Multiplier entry mc - 2 is parameter 6 + nR + mc - 2; the
            // reference feeds the spare slot p. Retention entry rc - 1 is
            // parameter 6 + rc - 1, the default retention parameter 3.
            const int mc = s.multiplier[i], rc = s.retention[i];
            slot[mc >= 2 ? 6 + nR + (mc - 2) : p] += Abar;
            slot[rc >= 1 ? 6 + (rc - 1) : 3] += Hbar;
            // The first row's P is 0, whatever T0.
            g.T0 += i > 0 ? tbar + Pbar : tbar;
        }
    }

    const double H0 = model.defaultRetention;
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
    const double value = s.rateTerm
        ? forwardLoglik<true>(model, s, nullptr)
        : forwardLoglik<false>(model, s, nullptr);
    releaseParameters(&model);
    REAL(result)[0] = value;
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
    ModelParameters model;
    decode(s, x, &model);
    if (s.rateTerm)
        forwardMoments<true>(model, s, REAL(result), REAL(result) + s.n);
    else
        forwardMoments<false>(model, s, REAL(result), REAL(result) + s.n);
    releaseParameters(&model);
    Rf_unprotect(1);
    return result;
}
