#include "recursion.h"

#include <math.h>
#include <string.h>

// Every product below must be rounded before it enters a sum: the results
// are defined operation by operation in IEEE double. Compilers targeting
// FMA hardware would otherwise fuse a * b + c into one rounding (GCC across
// statements by default, clang within an expression).
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace {

// 1.03 turns the amount given up into output.
const double outputFactor = 1.03;
// Squared relative standard deviation of output: 0.025 * 0.025 rounded once,
// one unit in the last place above the double nearest to 0.000625.
const double relativeVariance = 0.025 * 0.025;
// Weight of the squared production rate in the rate term.
const double rateWeight = 0.25;

/*
 * The observations in order. With the state (U, P, V) of the previous
 * observation, shifted time t = T0 + time and interval D = t - P:
 *
 *   e1 = exp(-k1 t), e2 = exp(-k2 t), p1 = exp(-k1 P), p2 = exp(-k2 P)
 *   E  = ((p2 - e2) / k2 - (p1 - e1) / k1) F      integral of the second
 *                                                 compartment over (P, t]
 *   G  = (A a) E                                  produced
 *   R  = (G + U) H                                retained
 *   Y  = ((G - R) + U) 1.03                       output
 *   Q  = ((1 - H) H) (G + U),  K = (1 - H)^2,  L = E / D
 *   W  = ((D A^2) L)(1 - L),   Z = (E A/Mx)(1 - A/Mx)
 *   Np = q K a^2 W,  Mv = a K Mx Z,  Cv = K V
 *   Pv = (Q + Np + Mv + Cv [+ rv]) 1.03 1.03
 *   V' = V H^2 + ([H^2 rho^2 / 4] + (H^2 q a^2 W + Q) + H^2 a Mx Z)
 *
 * where A is the observation's multiplier, H its retention fraction, and,
 * with the rate term only, rho = (F A a)(p2 d2 - d1 p1) is the production
 * rate at t, d1 = exp(-k1 D), d2 = exp(-k2 D), and rv = ((K rho) rho) / 4.
 * Each formula is written in the grouping that defines it; the 1/k factors
 * are the decoded reciprocals.
 *
 * p1 and p2 of an observation are e1 and e2 of the one before, so only the
 * exponentials of the new time (and, with the rate term, of the new
 * interval) are taken. Before the first observation P = 0 and exp(-k 0) is
 * still evaluated, since it is NaN when k is +Inf.
 *
 * Only U and V are carried; everything else in a row depends on the
 * observation and its predecessor alone. Each block of observations is
 * therefore filled in three passes:
 *   1. the exponentials and category values, the only calls, so that no
 *      other pass has registers to save around one; meanwhile the block's
 *      rows of the matrix are fetched into the cache, so that the stores of
 *      the later passes do not wait for memory;
 *   2. the terms free of U and V, two observations at a time where the
 *      compiler offers two-lane vectors (each lane rounds as a double does);
 *   3. the recursion through U and V, reading back the produced amount and
 *      the terms of pass 2.
 * Every cell of the matrix is written once.
 */
const ptrdiff_t blockSize = 64;

// What the passes of one block hand on, on the stack (about 7 KiB).
struct Block {
    // Entry 0 belongs to the observation before the block: P, p1 and p2.
    double shiftedTime[blockSize + 1];
    double expFirst[blockSize + 1];       // e1
    double expSecond[blockSize + 1];      // e2
    double expFirstStep[blockSize];       // d1, with the rate term
    double expSecondStep[blockSize];      // d2, with the rate term
    double multiplier[blockSize];         // A
    double retention[blockSize];          // H
    double partitionWeight[blockSize];    // (1 - H) H
    double keptWeight[blockSize];         // K = (1 - H)^2
    double carriedWeight[blockSize];      // H^2
    double carriedProduction[blockSize];  // ((H^2 q) a) a W
    double carriedMultiplier[blockSize];  // ((H^2 a) Mx) Z
    double carriedRate[blockSize];        // ((H^2 rho) rho) 0.25
};

// Rows of one column in a 64-byte cache line.
const ptrdiff_t rowsPerLine = 64 / sizeof(double);

inline void prefetchForWrite(const double *address)
{
#if defined(__GNUC__)
    __builtin_prefetch(address, 1);
#else
    (void)address;
#endif
}

struct ResultColumns {
    double *output, *fractionFirst, *fractionSecond, *fractionThird,
        *produced, *retained, *proportionalVariance, *propagatedVariance,
        *totalVariance, *partitionVariance, *multiplier, *meanSecondFraction,
        *multiplierVariance, *productionVariance, *carriedVariance,
        *rateVariance;
};

inline void load(double &value, const double *from) { value = *from; }
inline void store(double *to, double value) { *to = value; }

#if defined(__GNUC__)
// Two observations side by side.
typedef double ObservationPair
    __attribute__((vector_size(2 * sizeof(double))));
// Unaligned: the columns start wherever R put the matrix.
inline void load(ObservationPair &value, const double *from)
{
    memcpy(&value, from, sizeof value);
}
inline void store(double *to, ObservationPair value)
{
    memcpy(to, &value, sizeof value);
}
#define TRUDAVEXT_OBSERVATION_PAIRS 1
#endif

// Pass 2 for observation b of the block (row i), or for b and b + 1 when
// Lanes is ObservationPair.
template <bool withRateTerm, typename Lanes>
inline void fillStateFreeTerms(const ModelParameters &model, Block &block,
                               ptrdiff_t b, const ResultColumns &column,
                               ptrdiff_t i)
{
    const double invK1 = model.inverseFirstRate;
    const double invK2 = model.inverseSecondRate;
    const double F = model.transitionFactor;
    const double a = model.productionScale;
    const double q = model.dispersion;
    const double Mx = model.maxMultiplier;

    Lanes t, P, e1, e2, p1, p2, A, H;
    load(t, block.shiftedTime + b + 1);
    load(P, block.shiftedTime + b);
    load(e1, block.expFirst + b + 1);
    load(e2, block.expSecond + b + 1);
    load(p1, block.expFirst + b);
    load(p2, block.expSecond + b);
    load(A, block.multiplier + b);
    load(H, block.retention + b);

    const Lanes D = t - P;
    const Lanes E = ((p2 - e2) * invK2 - (p1 - e1) * invK1) * F;
    const Lanes G = (A * a) * E;
    const Lanes S = (e2 - e1) * F;
    const Lanes third = (1.0 - e1) - S;
    const Lanes K = (1.0 - H) * (1.0 - H);
    const Lanes L = E / D;
    const Lanes W = ((D * (A * A)) * L) * (1.0 - L);
    const Lanes Np = (((q * K) * a) * a) * W;
    const Lanes relativeMultiplier = A / Mx;
    const Lanes Z = (E * relativeMultiplier) * (1.0 - relativeMultiplier);
    const Lanes Mv = ((a * K) * Mx) * Z;
    const Lanes HH = H * H;

    store(column.fractionFirst + i, e1);
    store(column.fractionSecond + i, S);
    store(column.fractionThird + i, third);
    store(column.produced + i, G);
    store(column.multiplier + i, A);
    store(column.meanSecondFraction + i, L);
    store(column.multiplierVariance + i, Mv);
    store(column.productionVariance + i, Np);

    store(block.partitionWeight + b, (1.0 - H) * H);
    store(block.keptWeight + b, K);
    store(block.carriedWeight + b, HH);
    store(block.carriedProduction + b, (((HH * q) * a) * a) * W);
    store(block.carriedMultiplier + b, ((HH * a) * Mx) * Z);

    if (withRateTerm) {
        Lanes d1, d2;
        load(d1, block.expFirstStep + b);
        load(d2, block.expSecondStep + b);
        const Lanes rho = (F * (A * a)) * ((p2 * d2) - (d1 * p1));
        store(column.rateVariance + i, ((K * rho) * rho) * rateWeight);
        store(block.carriedRate + b, ((HH * rho) * rho) * rateWeight);
    }
}

template <bool withRateTerm>
void fillRows(const ModelParameters &model, const ObservationInputs &obs,
              ResultMatrix &result)
{
    const ptrdiff_t n = result.rows;
    double *const base = result.data;
    ResultColumns column;
    column.output = base;
    column.fractionFirst = base + n * colFractionFirst;
    column.fractionSecond = base + n * colFractionSecond;
    column.fractionThird = base + n * colFractionThird;
    column.produced = base + n * colProduced;
    column.retained = base + n * colRetained;
    column.proportionalVariance = base + n * colProportionalVariance;
    column.propagatedVariance = base + n * colPropagatedVariance;
    column.totalVariance = base + n * colTotalVariance;
    column.partitionVariance = base + n * colPartitionVariance;
    column.multiplier = base + n * colMultiplier;
    column.meanSecondFraction = base + n * colMeanSecondFraction;
    column.multiplierVariance = base + n * colMultiplierVariance;
    column.productionVariance = base + n * colProductionVariance;
    column.carriedVariance = base + n * colCarriedVariance;
    column.rateVariance = withRateTerm ? base + n * colRateVariance : nullptr;

    const double *const obsTimes = obs.obsTimes;
    const int *const multiplierIndex = obs.multiplierIndex;
    const int *const retentionIndex = obs.retentionIndex;

    const double T0 = model.timeOffset;
    const double negK1 = model.negFirstRate;
    const double negK2 = model.negSecondRate;

    // An empty table is never indexed past its reference (the arguments
    // were checked), but categoryValue reads entries[0] regardless.
    const double referenceMultiplier = 1.0;
    const double defaultRetention = model.defaultRetention;
    const double *const multipliers = model.multiplierTable
        ? model.multiplierTable : &referenceMultiplier;
    const double *const retentions = model.retentionTable
        ? model.retentionTable : &defaultRetention;

    RecursionState state = {0.0, 0.0, 0.0};
    Block block;
    block.shiftedTime[0] = state.previousTime;
    block.expFirst[0] = exp(negK1 * state.previousTime);
    block.expSecond[0] = exp(negK2 * state.previousTime);

    for (ptrdiff_t start = 0; start < n; start += blockSize) {
        const ptrdiff_t count = n - start < blockSize ? n - start : blockSize;

        for (ptrdiff_t b = 0; b < count; ++b) {
            const ptrdiff_t i = start + b;
            const double t = T0 + obsTimes[i];
            block.shiftedTime[b + 1] = t;
            if (i % rowsPerLine == 0)
                for (int j = 0; j < result.columns; ++j)
                    prefetchForWrite(base + n * j + i);
            block.multiplier[b] =
                categoryValue(multipliers, multiplierIndex[i], 2, 1.0);
            block.retention[b] = categoryValue(retentions, retentionIndex[i],
                                               1, defaultRetention);
            block.expFirst[b + 1] = exp(negK1 * t);
            block.expSecond[b + 1] = exp(negK2 * t);
            if (withRateTerm) {
                const double D = t - block.shiftedTime[b];
                block.expFirstStep[b] = exp(negK1 * D);
                block.expSecondStep[b] = exp(negK2 * D);
            }
        }

        ptrdiff_t b = 0;
#ifdef TRUDAVEXT_OBSERVATION_PAIRS
        for (; b + 1 < count; b += 2)
            fillStateFreeTerms<withRateTerm, ObservationPair>(
                model, block, b, column, start + b);
#endif
        for (; b < count; ++b)
            fillStateFreeTerms<withRateTerm, double>(model, block, b, column,
                                                     start + b);

        double U = state.retained;
        double V = state.retainedVariance;
        for (b = 0; b < count; ++b) {
            const ptrdiff_t i = start + b;
            const double G = column.produced[i];
            const double H = block.retention[b];

            const double R = (G + U) * H;
            const double Y = ((G - R) + U) * outputFactor;
            const double m = (relativeVariance * Y) * Y;
            const double Q = block.partitionWeight[b] * (G + U);
            const double Cv = block.keptWeight[b] * V;

            double varianceSum =
                ((Q + column.productionVariance[i]) +
                 column.multiplierVariance[i]) + Cv;
            double varianceGained =
                (block.carriedProduction[b] + Q) + block.carriedMultiplier[b];
            if (withRateTerm) {
                varianceSum = varianceSum + column.rateVariance[i];
                varianceGained = block.carriedRate[b] + varianceGained;
            }
            const double Pv = (varianceSum * outputFactor) * outputFactor;

            column.output[i] = Y;
            column.retained[i] = R;
            column.proportionalVariance[i] = m;
            column.propagatedVariance[i] = Pv;
            column.totalVariance[i] = m + Pv;
            column.partitionVariance[i] = Q;
            column.carriedVariance[i] = Cv;

            V = (V * block.carriedWeight[b]) + varianceGained;
            U = R;
        }
        state.retained = U;
        state.retainedVariance = V;
        state.previousTime = block.shiftedTime[count];

        block.shiftedTime[0] = block.shiftedTime[count];
        block.expFirst[0] = block.expFirst[count];
        block.expSecond[0] = block.expSecond[count];
    }
}

} // namespace

void fillBaseRecursion(const ModelParameters &model,
                       const ObservationInputs &obs, ResultMatrix &result)
{
    fillRows<false>(model, obs, result);
}

void fillExtendedRecursion(const ModelParameters &model,
                           const ObservationInputs &obs, ResultMatrix &result)
{
    fillRows<true>(model, obs, result);
}
