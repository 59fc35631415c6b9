// The log-likelihood of a prepared series, row by row, and its gradient by
// a reverse sweep: templates over the number type T of the values, double
// for the value and the gradient, and the numbers of ad.h (which carry
// derivatives with their values) for the gradient's own derivatives.
//
// The log-likelihood is the sum over the observed rows of
//   -0.5 ((y - Y)^2 / S + log S) - 0.5 log(2 pi)
// with Y the output and S the totalVariance of the row, by the formulas
// of kernel.h. Each row's terms (y - Y)^2 / S + log S are formed in double
// and added in long double, in the order of the rows, as R's sum() adds
// them; so the value is the one the R formula gives from the entry point's
// columns.
//
// The gradient is taken in reverse mode. A row is a function of the state
// (U, V) it is handed and of local inputs: t = T0 + time, the previous
// shifted time P (0 for the first row), exp(-k P), exp(-k t), exp(-k D)
// for both rates, the row's A and H, and the constants of the call. Given
// the adjoints of the state the row hands on, one backward step gives the
// adjoints of the state it was handed and adds the row's part to the
// adjoints of its inputs; all of that is local to the row, so a backward
// sweep costs a fixed amount per row whatever the size of the tables.
// (Forward tangents of U and V would cost one pair per parameter and row.)
//
// The backward sweep needs each row's state. The forward pass keeps it
// only at the start of each block of rows (the checkpoints); the sweep
// then runs block by block from the last, running each block forward
// again from its checkpoint into a small tape on the stack and then back
// through it. So a gradient costs about two forward passes and one
// backward pass, in memory that stays in the cache.
//
// Run in Dual<N> seeded with unit directions, the same sweep gives N
// columns of the Hessian (forward over reverse); in Taylor<M>, seeded with
// directions v, it gives H v and the gradient of v' H v. The value parts of
// these numbers are the double sweep's operations, so the value and the
// gradient they carry are its bits.
#ifndef TRUDAVEXTFIT_SWEEP_H
#define TRUDAVEXTFIT_SWEEP_H

#include <float.h>
#include <math.h>
#include <stddef.h>
#include <string.h>

#define R_NO_REMAP
#include <R.h>

#include "../kernel.h"
#include "../parameters.h"
#include "ad.h"
#include "equal_rates.h"
#include "series.h"

namespace sweep {

using ad::valueOf;
using kernel::outputFactor;
using kernel::rateWeight;
using kernel::relativeVariance;

template <typename T>
inline T zeroOf() { return ad::constant(0.0, static_cast<const T *>(0)); }

template <typename T>
inline T constantOf(double v) { return ad::constant(v, static_cast<const T *>(0)); }

// The decoded constants of a call, with the members kernel.h's decoding
// fills; the tables live in the call's workspace.
template <typename T>
struct Model {
    T timeOffset, firstRate, secondRate, defaultRetention, productionScale,
        dispersion;
    const T *retentionTable;   // retentionCount fractions
    const T *multiplierTable;  // multiplierCount multipliers
    T maxMultiplier;           // max(1, multipliers); NaN never wins
    ptrdiff_t largestAt;       // the entry that is maxMultiplier, or -1
    T transitionFactor, inverseFirstRate, inverseSecondRate, negFirstRate,
        negSecondRate;
    equal_rates::Rates<T> equal;
    bool rateTerm;             // the series' variant
    // categoryValue reads entries[0] even for an empty table.
    const T *multipliers;      // the table, or &reference
    const T *retentions;       // the table, or &defaultRetention
    T reference;               // the reference multiplier, 1
};

// Decodes x (s.parameterCount elements) into model, with the tables in
// tables (retentionCount + multiplierCount elements), as the entry points'
// decoding does.
template <typename T>
inline void decode(const SeriesView &s, const T *x, T *tables, Model<T> &model)
{
    kernel::decodeConstants(x, model);
    const ptrdiff_t nR = s.retentionCount, nM = s.multiplierCount;
    for (ptrdiff_t j = 0; j < nR; ++j)
        tables[j] = kernel::fractionOf(x[6 + j]);
    T *multipliers = tables + nR;
    model.maxMultiplier = constantOf<T>(1.0);
    model.largestAt = -1;
    for (ptrdiff_t k = 0; k < nM; ++k) {
        multipliers[k] = kernel::multiplierOf(x[6 + nR + k]);
        // Strict comparison: a NaN entry never becomes the maximum.
        if (valueOf(multipliers[k]) > valueOf(model.maxMultiplier)) {
            model.maxMultiplier = multipliers[k];
            model.largestAt = k;
        }
    }
    model.retentionTable = nR > 0 ? tables : 0;
    model.multiplierTable = nM > 0 ? multipliers : 0;
    kernel::deriveRateConstants(model);
    model.equal = equal_rates::ratesOf(model.firstRate, model.secondRate);
    model.rateTerm = s.rateTerm;
    model.reference = constantOf<T>(1.0);
    model.multipliers = nM > 0 ? multipliers : &model.reference;
    model.retentions = nR > 0 ? tables : &model.defaultRetention;
}

// The two choices of a call, the rate term and the near-equal form:
// compile-time constants in double, where each of the four variants has a
// sweep of its own. In the wider numbers the near-equal form is read from
// the call (each instantiation costs the build seconds, and their
// arithmetic hides the branch), the rate term still compiled in.
template <typename T>
struct Compiled { static const bool variants = false; };
template <>
struct Compiled<double> { static const bool variants = true; };

template <bool rateTerm, typename T>
inline bool withRate(const Model<T> &)
{
    return rateTerm;
}
template <bool equal, typename T>
inline bool nearEqual(const Model<T> &model)
{
    return Compiled<T>::variants ? equal : model.equal.near;
}

// The value of a category (parameters.h): branch-free in double, where
// categories come in no predictable order.
inline double categoryOf(const double *entries, int category, int first,
                         const double &reference)
{
    return categoryValue(entries, category, first, reference);
}
template <typename T>
inline T categoryOf(const T *entries, int category, int first,
                    const T &reference)
{
    return category >= first ? entries[category - first] : reference;
}

// Rows a block: in double 64; in the wider numbers fewer, so that a block
// stays in the cache.
template <typename T>
struct BlockRows { static const ptrdiff_t value = 16; };
template <>
struct BlockRows<double> { static const ptrdiff_t value = 64; };

template <typename T>
inline ptrdiff_t blockCount(ptrdiff_t n)
{
    return (n + BlockRows<T>::value - 1) / BlockRows<T>::value;
}

// The rows of one block, from the first pass to the backward step.
template <typename T>
struct Block {
    static const ptrdiff_t rows = BlockRows<T>::value;
    // Entry 0 belongs to the row before the block: P, p1 and p2.
    T time[rows + 1];              // t
    T expFirst[rows + 1];          // e1
    T expSecond[rows + 1];         // e2
    T phi[rows + 1];               // phi(-delta t), near equal rates
    T phiSlope[rows + 1];          // its derivative, near equal rates
    T expFirstStep[rows];          // d1, with the rate term
    T expSecondStep[rows];         // d2, with the rate term
    T multiplier[rows];            // A
    T retention[rows];             // H
    // The terms free of U and V that the recursion needs.
    T produced[rows];              // G
    T productionVariance[rows];    // Np
    T multiplierVariance[rows];    // Mv
    T keptWeight[rows];            // K
    T carriedWeight[rows];         // HH
    T partitionWeight[rows];       // Jw
    T carriedProduction[rows];     // Hp
    T carriedMultiplier[rows];     // Hm
    T rateVariance[rows];          // rv, with the rate term
    T carriedRate[rows];           // Hr, with the rate term
    // The recursion: the state each row is handed, and its two moments.
    T retained[rows];              // U
    T retainedVariance[rows];      // V
    T output[rows];                // Y
    T totalVariance[rows];         // S
};

using kernel::load;
using kernel::store;
#ifdef TRUDAVEXT_ROW_PAIRS
using kernel::RowPair;
#define TRUDAVEXTFIT_ROW_PAIRS 1
#endif

// Near equal rates: the integral E (equal_rates.h) from the lower rate's
// exponentials eL, pL and phi at t and at P.
template <typename Lanes, typename T>
inline Lanes nearEqualIntegral(const equal_rates::Rates<T> &r,
                               const Lanes &t, const Lanes &P,
                               const Lanes &eL, const Lanes &pL,
                               const Lanes &phit, const Lanes &phiP)
{
    return r.ratio * (((pL - eL) * r.invLow - (eL * t) * phit) +
                      (pL * P) * phiP);
}

// Near equal rates: the production rate rho from Aa = A a.
template <typename Lanes, typename T>
inline Lanes nearEqualRate(const equal_rates::Rates<T> &r, const Lanes &Aa,
                           const Lanes &t, const Lanes &eL,
                           const Lanes &phit)
{
    return (Aa * r.firstRate) * ((eL * t) * phit);
}

// The terms of row b of the block (b and b + 1 when Lanes is RowPair) that
// do not depend on U and V.
template <bool rateTerm, bool equal, typename Lanes, typename T>
inline void fillStateFreeTerms(const Model<T> &model, Block<T> &block,
                               ptrdiff_t b)
{
    typedef typename kernel::RowTerms<Lanes> Terms;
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
    Lanes E, phit;
    const bool near = nearEqual<equal>(model);
    if (near) {
        Lanes phiP;
        load(phit, block.phi + b + 1);
        load(phiP, block.phi + b);
        const bool lowFirst = model.equal.lowFirst;
        E = nearEqualIntegral(model.equal, t, P, lowFirst ? e1 : e2,
                              lowFirst ? p1 : p2, phit, phiP);
    } else {
        E = kernel::intervalIntegral(p1, p2, e1, e2, model.inverseFirstRate,
                                     model.inverseSecondRate,
                                     model.transitionFactor);
    }
    Terms r;
    kernel::stateFreeTerms(model.productionScale, model.dispersion,
                           model.maxMultiplier, D, E, A, H, r);

    store(block.produced + b, r.G);
    store(block.productionVariance + b, r.Np);
    store(block.multiplierVariance + b, r.Mv);
    store(block.keptWeight + b, r.K);
    store(block.carriedWeight + b, r.HH);
    store(block.partitionWeight + b, r.Jw);
    store(block.carriedProduction + b, r.Hp);
    store(block.carriedMultiplier + b, r.Hm);

    if (withRate<rateTerm>(model)) {
        Lanes rho;
        if (near) {
            rho = nearEqualRate(model.equal, r.Aa, t,
                                model.equal.lowFirst ? e1 : e2, phit);
        } else {
            Lanes d1, d2;
            load(d1, block.expFirstStep + b);
            load(d2, block.expSecondStep + b);
            rho = kernel::productionRate(model.transitionFactor, r.Aa, p1, p2,
                                         d1, d2);
        }
        kernel::rateTerms(rho, r);
        store(block.rateVariance + b, r.rv);
        store(block.carriedRate + b, r.Hr);
    }
}

// Pass 2 two rows at a time where that can be: in double, where the
// compiler offers two-lane vectors. Returns the rows it filled.
template <typename T>
struct Pairs {
    template <bool rateTerm, bool equal>
    static ptrdiff_t fill(const Model<T> &, Block<T> &, ptrdiff_t)
    {
        return 0;
    }
};
#ifdef TRUDAVEXTFIT_ROW_PAIRS
template <>
struct Pairs<double> {
    template <bool rateTerm, bool equal>
    static ptrdiff_t fill(const Model<double> &model, Block<double> &block,
                          ptrdiff_t count)
    {
        ptrdiff_t b = 0;
        for (; b + 1 < count; b += 2)
            fillStateFreeTerms<rateTerm, equal, RowPair>(model, block, b);
        return b;
    }
};
#endif

// Entry 0 of a block, at shifted time u: the exponentials (and phi).
template <bool equal, typename T>
inline void timeEntry(const Model<T> &model, Block<T> &block, ptrdiff_t at,
                      const T &u)
{
    block.time[at] = u;
    block.expFirst[at] = kernel::decay(model.negFirstRate, u);
    block.expSecond[at] = kernel::decay(model.negSecondRate, u);
    if (nearEqual<equal>(model))
        equal_rates::phi(model.equal.negSpread * u, block.phi[at],
                         block.phiSlope[at]);
}

// Entries 0 of a block: the row before row start (P = 0 before the first,
// where exp(-k 0) is still evaluated, since it is NaN when k is +Inf).
template <bool equal, typename T>
inline void startBlock(const Model<T> &model, const SeriesView &s,
                       ptrdiff_t start, Block<T> &block)
{
    timeEntry<equal>(model, block, 0,
                     start == 0 ? zeroOf<T>()
                                : kernel::shiftedTime(model.timeOffset,
                                                      s.times[start - 1]));
}

// Rows start .. start + count - 1 into block, whose entries 0 hold the row
// before; U and V are the state handed to the first row, and are left as
// the last row hands it on. The calls (exponentials) and the category
// values come first, so that no other pass saves registers around a
// call; then the terms free of U and V, two rows at a time in double
// where the compiler offers two-lane vectors (each lane rounds as a double
// does); then the recursion through U and V.
template <bool rateTerm, bool equal, typename T>
inline void fillBlock(const Model<T> &model, const SeriesView &s,
                      ptrdiff_t start, ptrdiff_t count, Block<T> &block,
                      T &U, T &V)
{
    for (ptrdiff_t b = 0; b < count; ++b) {
        const ptrdiff_t i = start + b;
        const T t = kernel::shiftedTime(model.timeOffset, s.times[i]);
        block.multiplier[b] = categoryOf(model.multipliers, s.multiplier[i],
                                         2, model.reference);
        block.retention[b] = categoryOf(model.retentions, s.retention[i], 1,
                                        model.defaultRetention);
        timeEntry<equal>(model, block, b + 1, t);
        if (withRate<rateTerm>(model) && !nearEqual<equal>(model)) {
            const T D = t - block.time[b];
            block.expFirstStep[b] = kernel::decay(model.negFirstRate, D);
            block.expSecondStep[b] = kernel::decay(model.negSecondRate, D);
        }
    }

    ptrdiff_t b = Pairs<T>::template fill<rateTerm, equal>(model, block,
                                                            count);
    for (; b < count; ++b)
        fillStateFreeTerms<rateTerm, equal, T>(model, block, b);

    const T zero = zeroOf<T>();
    const bool rate = withRate<rateTerm>(model);
    for (b = 0; b < count; ++b) {
        block.retained[b] = U;
        block.retainedVariance[b] = V;
        kernel::RowMoments<T> row;
        if (rate)
            kernel::recursionStep<true>(
                block.produced[b], block.retention[b], block.keptWeight[b],
                block.carriedWeight[b], block.partitionWeight[b],
                block.productionVariance[b], block.multiplierVariance[b],
                block.carriedProduction[b], block.carriedMultiplier[b],
                block.rateVariance[b], block.carriedRate[b], U, V, row);
        else
            kernel::recursionStep<false>(
                block.produced[b], block.retention[b], block.keptWeight[b],
                block.carriedWeight[b], block.partitionWeight[b],
                block.productionVariance[b], block.multiplierVariance[b],
                block.carriedProduction[b], block.carriedMultiplier[b],
                zero, zero, U, V, row);
        block.output[b] = row.Y;
        block.totalVariance[b] = row.S;
    }
}

// The next block's entries 0 (in next): this block's last row.
template <bool equal, typename T>
inline void carryOver(const Model<T> &model, const Block<T> &block,
                      ptrdiff_t count, Block<T> &next)
{
    next.time[0] = block.time[count];
    next.expFirst[0] = block.expFirst[count];
    next.expSecond[0] = block.expSecond[count];
    if (nearEqual<equal>(model)) {
        next.phi[0] = block.phi[count];
        next.phiSlope[0] = block.phiSlope[count];
    }
}

// The binary exponent of |x| (of the smallest normal number for 0 and the
// subnormals), read from its bits: no call.
inline int exponentOf(double x)
{
    unsigned long long bits;
    memcpy(&bits, &x, sizeof bits);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    return (biased > 0 ? biased : 1) - 1023;
}

// The observed rows' terms of a filled block, added to sum in row order.
// false where a variance is not positive (or NaN): the log-likelihood is
// then undefined. The logarithms are taken first, so that the long double
// sum stays in its register instead of crossing a call. With seeds, the
// largest of *seeds and an exponent k with 2^k at least the adjoints the
// block's rows start the backward sweep with (rowAdjoint): |y - Y| / S
// and |(y - Y)^2 / S - 1| / (2 S), at most max((y - Y)^2 / S, 1) / S, here
// bounded by the block's largest term over its smallest variance.
template <bool seeds, typename T>
inline bool addTerms(const Block<T> &block, const double *observed,
                     ptrdiff_t count, double *logVariance, long double &sum,
                     int *largest)
{
    for (ptrdiff_t b = 0; b < count; ++b) {
        const double y = observed[b];
        if (y != y)  // missing
            continue;
        const double S = valueOf(block.totalVariance[b]);
        if (!(S > 0.0))
            return false;
        logVariance[b] = log(S);
    }
    long double total = sum;
    double largestTerm = 1.0, smallestVariance = HUGE_VAL;
    for (ptrdiff_t b = 0; b < count; ++b) {
        const double y = observed[b];
        if (y != y)
            continue;
        const double S = valueOf(block.totalVariance[b]);
        const double residual = y - valueOf(block.output[b]);
        const double term = residual * residual / S;
        total += term + logVariance[b];
        if (seeds) {
            largestTerm = term > largestTerm ? term : largestTerm;
            smallestVariance = S < smallestVariance ? S : smallestVariance;
        }
    }
    sum = total;
    if (seeds) {
        const int k = exponentOf(largestTerm) + 2 - exponentOf(smallestVariance);
        *largest = k > *largest ? k : *largest;
    }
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
// of block k go to checkpoints[2k] and [2k + 1]; with seeds, *seeds
// becomes the exponent of addTerms() over all rows. With a tape, block k is filled in tape[k]
// and kept there.
template <bool rateTerm, bool equal, typename T>
double forwardLoglik(const Model<T> &model, const SeriesView &s,
                     T *checkpoints, int *seeds = 0, Block<T> *tape = 0)
{
    const ptrdiff_t rows = BlockRows<T>::value;
    Block<T> local;
    double logVariance[rows];
    T U = zeroOf<T>(), V = zeroOf<T>();
    long double sum = 0.0L;
    startBlock<equal>(model, s, 0, tape ? tape[0] : local);
    for (ptrdiff_t start = 0, k = 0; start < s.n; start += rows, ++k) {
        const ptrdiff_t count = s.n - start < rows ? s.n - start : rows;
        Block<T> &block = tape ? tape[k] : local;
        if (checkpoints) {
            checkpoints[2 * k] = U;
            checkpoints[2 * k + 1] = V;
        }
        fillBlock<rateTerm, equal>(model, s, start, count, block, U, V);
        if (!(seeds ? addTerms<true>(block, s.observed + start, count,
                                     logVariance, sum, seeds)
                    : addTerms<false>(block, s.observed + start, count,
                                      logVariance, sum, seeds)))
            return -HUGE_VAL;
        if (start + count < s.n)
            carryOver<equal>(model, block, count,
                             tape ? tape[k + 1] : local);
    }
    return loglikValue(sum, s.constant);
}

// Whether the backward sweep of a gradient in T keeps the forward pass's
// blocks (a tape) instead of running each block forward again from its
// checkpoint: in the wider numbers, whose forward pass costs as much as a
// third of the sweep, while the tape stays below 32 MB. (In double the
// checkpoints cost 2 doubles per 64 rows, the tape 1.4 kB a row.)
template <typename T>
inline bool keepsTape(ptrdiff_t blocks)
{
    return sizeof(T) > sizeof(double) &&
           static_cast<double>(blocks) * sizeof(Block<T>) <= 32e6;
}

// The output and totalVariance of every row.
template <bool rateTerm, bool equal>
void forwardMoments(const Model<double> &model, const SeriesView &s,
                    double *output, double *totalVariance)
{
    const ptrdiff_t rows = BlockRows<double>::value;
    Block<double> block;
    double U = 0.0, V = 0.0;
    startBlock<equal>(model, s, 0, block);
    for (ptrdiff_t start = 0; start < s.n; start += rows) {
        const ptrdiff_t count = s.n - start < rows ? s.n - start : rows;
        fillBlock<rateTerm, equal>(model, s, start, count, block, U, V);
        for (ptrdiff_t b = 0; b < count; ++b) {
            output[start + b] = block.output[b];
            totalVariance[start + b] = block.totalVariance[b];
        }
        carryOver<equal>(model, block, count, block);
    }
}

// Adjoints of the call's constants, summed over the rows.
template <typename T>
struct ConstantAdjoints {
    T T0, k1, k2, invK1, invK2, F, a, q, Mx;
    // Near equal rates: 1 / kL, delta and k1 / kH.
    T invLow, spread, ratio;
};

/*
 * One backward step through row b of a filled block: from the adjoints of
 * the state the row hands on (lamU, lamV), the adjoints of the state it
 * was handed, and the row's part of the adjoints of its inputs: Abar, Hbar
 * for its A and H, tbar and Pbar for t and P, the rest added to g. y is
 * NaN for a missing row. The terms the forward pass did not keep are
 * formed again; only the model values must have the grouping of kernel.h,
 * so here quotients become products with reciprocals, and each adjoint of
 * the call's constants takes one addition per row.
 */
template <bool rateTerm, bool equal, typename T>
inline void rowAdjoint(const Model<T> &model, const Block<T> &block,
                       ptrdiff_t b, double y, const double *seedScale,
                       const T &invMx, T &lamU, T &lamV,
                       ConstantAdjoints<T> &g, T &Abar, T &Hbar, T &tbar,
                       T &Pbar)
{
    const T &invK1 = model.inverseFirstRate;
    const T &invK2 = model.inverseSecondRate;
    const T &F = model.transitionFactor;
    const T &a = model.productionScale;
    const T &q = model.dispersion;
    const T &Mx = model.maxMultiplier;
    const T &k1 = model.firstRate, &k2 = model.secondRate;
    const equal_rates::Rates<T> &near = model.equal;
    const bool equalForm = nearEqual<equal>(model);
    const bool rate = withRate<rateTerm>(model);

    const T &t = block.time[b + 1], &P = block.time[b];
    const T &e1 = block.expFirst[b + 1], &e2 = block.expSecond[b + 1];
    const T &p1 = block.expFirst[b], &p2 = block.expSecond[b];
    const T &A = block.multiplier[b], &H = block.retention[b];
    const T &U = block.retained[b], &V = block.retainedVariance[b];
    const T &G = block.produced[b];
    const T &K = block.keptWeight[b], &HH = block.carriedWeight[b];
    const T &Jw = block.partitionWeight[b];
    const T &Y = block.output[b], &S = block.totalVariance[b];

    const T D = t - P;
    const T invD = 1.0 / D;
    // The integral E: the entry points' form, or near equal rates the one
    // of equal_rates.h, with J = E / (k1 / kH).
    T dE2, dE1, Ed, E, J;
    if (equalForm) {
        const T &eL = near.lowFirst ? e1 : e2;
        const T &pL = near.lowFirst ? p1 : p2;
        J = ((pL - eL) * near.invLow - (eL * t) * block.phi[b + 1]) +
            (pL * P) * block.phi[b];
        E = near.ratio * J;
    } else {
        dE2 = p2 - e2;
        dE1 = p1 - e1;
        Ed = dE2 * invK2 - dE1 * invK1;
        E = Ed * F;
    }
    const T Aa = A * a;
    const T L = E * invD;
    const T omL = 1.0 - L;
    const T AA = A * A;
    const T W = ((D * AA) * L) * omL;
    const T r = A * invMx;
    const T omr = 1.0 - r;
    const T Z = (E * r) * omr;
    const T GU = G + U;
    const T aa = a * a;

    // The row's own term of the log-likelihood, its adjoints times the
    // power of two seedScale[0] seedScale[1] seedScale[2] (where seedScale
    // is not null).
    T Ybar = zeroOf<T>(), Sbar = zeroOf<T>();
    if (y == y) {
        const T invS = 1.0 / S;
        const T residual = y - Y;
        Ybar = residual * invS;
        T scaledInvS = invS;
        if (seedScale) {
            scaledInvS = ((invS * seedScale[0]) * seedScale[1]) * seedScale[2];
            Sbar = 0.5 * (residual * Ybar - 1.0) * scaledInvS;
            Ybar = residual * scaledInvS;
        } else {
            Sbar = 0.5 * (residual * Ybar - 1.0) * invS;
        }
    }
    // S = m + Pv, m = (c Y) Y, Pv = (sum 1.03) 1.03.
    Ybar += Sbar * 2.0 * relativeVariance * Y;
    const T sumBar = Sbar * (outputFactor * outputFactor);
    // V' = V HH + gain (gainBar = lamV), U' = R; sum = Q + Np + Mv + Cv
    // (+ rv), gain = Hp + Q + Hm (+ Hr), Cv = K V.
    const T Qbar = sumBar + lamV;
    // Y = ((G - R) + U) 1.03, R = GU H, Q = Jw GU, GU = G + U.
    const T Rbar = lamU - outputFactor * Ybar;
    const T GUbar = Qbar * Jw + Rbar * H;
    const T Gbar = outputFactor * Ybar + GUbar;

    // Np = q K a a W, Mv = a K Mx Z, rv = K rho^2 / 4 take sumBar; Hp, Hm
    // and Hr the same with HH for K take lamV.
    const T weight = lamV * HH + sumBar * K;
    T rho = zeroOf<T>(), dd = zeroOf<T>();
    T spread = V + (a * Mx) * Z + (q * aa) * W;  // d(sum, gain)/d(K, HH)
    if (rate) {
        if (equalForm) {
            rho = nearEqualRate(near, Aa, t, near.lowFirst ? e1 : e2,
                                block.phi[b + 1]);
        } else {
            dd = (p2 * block.expSecondStep[b]) -
                 (block.expFirstStep[b] * p1);
            rho = (F * Aa) * dd;
        }
        spread += rateWeight * rho * rho;
    }
    const T HHbar = lamV * spread;
    const T Kbar = sumBar * spread;
    const T Zbar = weight * a * Mx;
    const T Wbar = weight * q * aa;
    // Jw = (1 - H) H, HH = H H, K = (1 - H)^2.
    Hbar = Rbar * GU + Qbar * GU * (1.0 - 2.0 * H) + HHbar * 2.0 * H -
           Kbar * 2.0 * (1.0 - H);
    // Z = (E r)(1 - r), r = A / Mx.
    T Ebar = Zbar * r * omr;
    const T rbar = Zbar * E * (1.0 - 2.0 * r);
    // W = ((D AA) L)(1 - L), L = E / D.
    const T LomL = L * omL;
    const T Lbar = Wbar * D * AA * (1.0 - 2.0 * L);
    T Dbar = Wbar * AA * LomL - Lbar * L * invD;
    Ebar += Lbar * invD + Gbar * Aa;
    // G = Aa E, Aa = A a.
    T Aabar = Gbar * E;
    T e1bar, e2bar, p1bar, p2bar;
    T k1bar = zeroOf<T>(), k2bar = zeroOf<T>();
    T tbarNear = zeroOf<T>(), PbarNear = zeroOf<T>();
    if (equalForm) {
        // E = (k1 / kH) J, J = ((pL - eL) / kL - (eL t) phi_t) + (pL P) phi_P,
        // and the rate term's rho = (Aa k1) ((eL t) phi_t).
        const T &eL = near.lowFirst ? e1 : e2;
        const T &pL = near.lowFirst ? p1 : p2;
        const T &phit = block.phi[b + 1], &phiP = block.phi[b];
        const T Jbar = Ebar * near.ratio;
        g.ratio += Ebar * J;
        T pLbar = Jbar * (near.invLow + P * phiP);
        T eLbar = -(Jbar * (near.invLow + t * phit));
        g.invLow += Jbar * (pL - eL);
        T phitBar = -(Jbar * (eL * t));
        const T phiPBar = Jbar * (pL * P);
        tbarNear = -(Jbar * (eL * phit));
        PbarNear = Jbar * (pL * phiP);
        if (rate) {
            const T rhobar = 2.0 * rateWeight * rho * weight;
            const T eLtphi = (eL * t) * phit;
            const T c = rhobar * (Aa * near.firstRate);
            Aabar += rhobar * near.firstRate * eLtphi;
            k1bar += rhobar * Aa * eLtphi;
            eLbar += c * t * phit;
            tbarNear += c * eL * phit;
            phitBar += c * eL * t;
        }
        // phi_u = phi(-delta u): d/du = -delta phi', d/ddelta = -u phi'.
        const T &slopet = block.phiSlope[b + 1], &slopeP = block.phiSlope[b];
        tbarNear += phitBar * (near.negSpread * slopet);
        PbarNear += phiPBar * (near.negSpread * slopeP);
        g.spread -= phitBar * t * slopet + phiPBar * P * slopeP;
        const T zero = zeroOf<T>();
        e1bar = near.lowFirst ? eLbar : zero;
        e2bar = near.lowFirst ? zero : eLbar;
        p1bar = near.lowFirst ? pLbar : zero;
        p2bar = near.lowFirst ? zero : pLbar;
    } else {
        // E = Ed F, Ed = (p2 - e2) / k2 - (p1 - e1) / k1, and the rate
        // term's rho = (F Aa) dd, dd = p2 d2 - d1 p1, d = exp(-k D).
        T Fbar = Ebar * Ed;
        const T Edbar = Ebar * F;
        p1bar = -Edbar * invK1;
        p2bar = Edbar * invK2;
        if (rate) {
            const T &d1 = block.expFirstStep[b], &d2 = block.expSecondStep[b];
            const T rhobar = 2.0 * rateWeight * rho * weight;
            Fbar += rhobar * Aa * dd;
            Aabar += rhobar * F * dd;
            const T ddbar = rhobar * F * Aa;
            p2bar += ddbar * d2;
            p1bar -= ddbar * d1;
            const T d1bar = -ddbar * p1, d2bar = ddbar * p2;
            Dbar -= k1 * d1 * d1bar + k2 * d2 * d2bar;
            k1bar = -(D * d1 * d1bar);
            k2bar = -(D * d2 * d2bar);
        }
        e1bar = Edbar * invK1;
        e2bar = -Edbar * invK2;
        g.invK1 -= Edbar * dE1;
        g.invK2 += Edbar * dE2;
        g.F += Fbar;
    }
    Abar = rbar * invMx + Wbar * 2.0 * A * D * LomL + Aabar * a;
    // e = exp(-k t), p = exp(-k P), D = t - P.
    tbar = Dbar - (k1 * e1 * e1bar + k2 * e2 * e2bar);
    Pbar = -Dbar - (k1 * p1 * p1bar + k2 * p2 * p2bar);
    if (equalForm) {
        tbar += tbarNear;
        Pbar += PbarNear;
    }
    k1bar -= t * e1 * e1bar + P * p1 * p1bar;
    k2bar -= t * e2 * e2bar + P * p2 * p2bar;

    g.k1 += k1bar;
    g.k2 += k2bar;
    g.a += weight * (Mx * Z + 2.0 * q * a * W) + Aabar * A;
    g.q += weight * aa * W;
    g.Mx += weight * a * Z - rbar * r * invMx;

    lamU = Gbar;  // U enters as G does: through GU and Y
    lamV = lamV * HH + sumBar * K;
}

// d/dx of exp(-exp(x)) = -exp(x) f, taken as 0 where f is exactly 0 (where
// exp(x) overflows, the product would be NaN).
template <typename T>
inline T fractionSlope(const T &x, const T &f)
{
    return valueOf(f) == 0.0 ? zeroOf<T>() : -(exp(x) * f);
}

// The workspace of a gradient, in elements of T: the accumulators of the
// category adjoints (one per parameter and one that the reference
// multiplier's rows feed), then U and V at the start of every block.
template <typename T>
inline ptrdiff_t gradientWorkspace(const SeriesView &s)
{
    return s.parameterCount + 1 + 2 * blockCount<T>(s.n);
}

// The log-likelihood, and its gradient in grad (s.parameterCount
// elements) unless it is -Inf.
template <bool rateTerm, bool equal, typename T>
double loglikGradient(const Model<T> &model, const SeriesView &s,
                      const T *x, T *work, T *grad)
{
    const ptrdiff_t rows = BlockRows<T>::value;
    const ptrdiff_t p = s.parameterCount;
    const ptrdiff_t nR = s.retentionCount;
    T *const slot = work;
    T *const checkpoints = work + p + 1;

    const ptrdiff_t blocks = blockCount<T>(s.n);
    Block<T> *tape = 0;
    if (keepsTape<T>(blocks))
        tape = reinterpret_cast<Block<T> *>(
            R_alloc(static_cast<size_t>(blocks), sizeof(Block<T>)));
    int seeds = 0;
    const double value =
        forwardLoglik<rateTerm, equal>(model, s, checkpoints, &seeds, tape);
    if (value == -HUGE_VAL)
        return value;
    // The sweep is linear in the adjoints it starts from. Where they are
    // large (a variance near 0 beside its residual: (y - Y)^2 / S^2 can
    // overflow while the log-likelihood and its gradient are finite), it
    // runs on them times 2^-seeds, and the gradient is scaled back at the
    // end: the same bits but where a value would have overflowed.
    // (In three factors 2^-k, k <= 1000, each a double: 2^-seeds itself
    // may lie below the smallest.)
    double seedScale[3], unscale[3];
    for (int j = 0, left = seeds > 0 ? seeds : 0; j < 3; ++j) {
        const int part = left > 1000 ? 1000 : left;
        seedScale[j] = ldexp(1.0, -part);
        unscale[j] = ldexp(1.0, part);
        left -= part;
    }

    const T zero = zeroOf<T>();
    const T &T0 = model.timeOffset;
    for (ptrdiff_t j = 0; j <= p; ++j)
        slot[j] = zero;
    ConstantAdjoints<T> g = {zero, zero, zero, zero, zero, zero,
                             zero, zero, zero, zero, zero, zero};
    T lamU = zero, lamV = zero;
    const T invMx = 1.0 / model.maxMultiplier;
    Block<T> local;

    // Each block runs forward again from its checkpoint (or is read from
    // the tape), then back.
    for (ptrdiff_t k = blocks - 1; k >= 0; --k) {
        const ptrdiff_t start = k * rows;
        const ptrdiff_t count = s.n - start < rows ? s.n - start : rows;
        Block<T> &block = tape ? tape[k] : local;
        if (!tape) {
            T U = checkpoints[2 * k], V = checkpoints[2 * k + 1];
            startBlock<equal>(model, s, start, block);
            fillBlock<rateTerm, equal>(model, s, start, count, block, U, V);
        }

        for (ptrdiff_t b = count - 1; b >= 0; --b) {
            const ptrdiff_t i = start + b;
            T Abar, Hbar, tbar, Pbar;
            rowAdjoint<rateTerm, equal>(model, block, b, s.observed[i],
                                        seeds > 0 ? seedScale : 0, invMx,
                                        lamU, lamV, g, Abar, Hbar, tbar,
                                        Pbar);
            // Multiplier entry mc - 2 is parameter 6 + nR + mc - 2; the
            // reference feeds the spare slot p. Retention entry rc - 1 is
            // parameter 6 + rc - 1, the default retention parameter 3.
            const int mc = s.multiplier[i], rc = s.retention[i];
            slot[mc >= 2 ? 6 + nR + (mc - 2) : p] += Abar;
            slot[rc >= 1 ? 6 + (rc - 1) : 3] += Hbar;
            // The first row's P is 0, whatever T0.
            if (i > 0)
                g.T0 += tbar + Pbar;
            else
                g.T0 += tbar;
        }
    }

    const T &H0 = model.defaultRetention;
    const T &k1 = model.firstRate, &k2 = model.secondRate;
    grad[0] = T0 * g.T0;
    if (nearEqual<equal>(model)) {
        // 1 / kL, delta = kH - kL and k1 / kH, on the log scale of each
        // rate.
        const equal_rates::Rates<T> &near = model.equal;
        const T &kL = near.lowFirst ? k1 : k2;
        const T &kH = near.lowFirst ? k2 : k1;
        const T lowBar = -(near.invLow * g.invLow) - kL * g.spread;
        const T highBar = kH * g.spread;
        // k1 / kH is 1 when k1 is the higher rate.
        const T ratioBar = near.lowFirst ? near.ratio * g.ratio : zero;
        grad[1] = k1 * g.k1 + (near.lowFirst ? lowBar : highBar) + ratioBar;
        grad[2] = k2 * g.k2 + (near.lowFirst ? highBar : lowBar) - ratioBar;
    } else {
        const T &F = model.transitionFactor;
        // dF/dlog k1 = -F (F - 1), dF/dlog k2 = F (F - 1).
        const T FF = F * (F - 1.0);
        grad[1] = k1 * g.k1 - model.inverseFirstRate * g.invK1 - FF * g.F;
        grad[2] = k2 * g.k2 - model.inverseSecondRate * g.invK2 + FF * g.F;
    }
    grad[3] = fractionSlope(x[3], H0) * slot[3];
    grad[4] = model.productionScale * g.a;
    grad[5] = model.dispersion * g.q;
    for (ptrdiff_t j = 0; j < nR; ++j)
        grad[6 + j] = fractionSlope(x[6 + j], model.retentionTable[j]) *
                      slot[6 + j];
    // Mx = max(1, entries) belongs to the first entry above 1 that no
    // later entry exceeds, as decode() finds it.
    for (ptrdiff_t j = 0; j < s.multiplierCount; ++j)
        grad[6 + nR + j] = model.multiplierTable[j] * slot[6 + nR + j];
    if (model.largestAt >= 0)
        grad[6 + nR + model.largestAt] += model.maxMultiplier * g.Mx;
    if (seeds > 0)
        for (ptrdiff_t j = 0; j < p; ++j)
            grad[j] = ((grad[j] * unscale[0]) * unscale[1]) * unscale[2];
    return value;
}

// The same over the four variants: with or without the rate term, and
// near equal rates or not (in the wider numbers one sweep for both forms).
template <typename T, bool variants = Compiled<T>::variants>
struct Variants {
    static double gradient(const Model<T> &model, const SeriesView &s,
                           const T *x, T *work, T *grad)
    {
        return s.rateTerm
            ? loglikGradient<true, true>(model, s, x, work, grad)
            : loglikGradient<false, true>(model, s, x, work, grad);
    }
};
template <typename T>
struct Variants<T, true> {
    static double gradient(const Model<T> &model, const SeriesView &s,
                           const T *x, T *work, T *grad)
    {
        if (model.equal.near)
            return s.rateTerm
                ? loglikGradient<true, true>(model, s, x, work, grad)
                : loglikGradient<false, true>(model, s, x, work, grad);
        return s.rateTerm
            ? loglikGradient<true, false>(model, s, x, work, grad)
            : loglikGradient<false, false>(model, s, x, work, grad);
    }
};

template <typename T>
inline double loglikGradientOf(const Model<T> &model, const SeriesView &s,
                               const T *x, T *work, T *grad)
{
    return Variants<T>::gradient(model, s, x, work, grad);
}

inline double forwardLoglikOf(const Model<double> &model,
                              const SeriesView &s)
{
    double *none = 0;
    if (model.equal.near)
        return s.rateTerm ? forwardLoglik<true, true>(model, s, none)
                          : forwardLoglik<false, true>(model, s, none);
    return s.rateTerm ? forwardLoglik<true, false>(model, s, none)
                      : forwardLoglik<false, false>(model, s, none);
}

} // namespace sweep

#endif
