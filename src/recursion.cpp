#include "recursion.h"

#include <math.h>

// The results are defined operation by operation in IEEE double. -ffast-math
// (and -Ofast, which implies it) would let the compiler regroup sums and
// products and replace divisions, and so give other bits.
#if defined(__FAST_MATH__)
#error "recursion.cpp must not be built with -ffast-math or -Ofast: its results are defined operation by operation in IEEE double, and those flags let the compiler reorder them"
#endif

// A row's formulas, with the grouping that defines each value. Every
// product must be rounded before it enters a sum: kernel.h turns off the
// fusing of a * b + c into one rounding for what follows it.
#include "kernel.h"

namespace {

using kernel::RowMoments;
using kernel::RowTerms;

/*
 * The observations in order, each from the state the one before leaves,
 * by the formulas of kernel.h. The rows are filled a block at a time, in
 * three passes:
 *   1. the exponentials and category values, the only calls, so that no
 *      other pass has registers to save around one; meanwhile the block's
 *      rows of the matrix are fetched into the cache, so that the stores of
 *      the later passes do not wait for memory;
 *   2. the terms free of U and V, two observations at a time where the
 *      compiler offers two-lane vectors (each lane rounds as a double does);
 *   3. the recursion through U and V.
 * Every cell of the matrix is written once. (One loop for passes 2 and 3,
 * all of a row's arithmetic together, takes about a fifth longer.)
 */
const ptrdiff_t blockSize = 64;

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

// What the passes of one block hand on, on the stack (about 7 KiB).
struct Block {
    // Entry 0 belongs to the observation before the block: P, p1 and p2.
    double time[blockSize + 1];           // t
    double expFirst[blockSize + 1];       // e1
    double expSecond[blockSize + 1];      // e2
    double expFirstStep[blockSize];       // d1, with the rate term
    double expSecondStep[blockSize];      // d2, with the rate term
    double multiplier[blockSize];         // A
    double retention[blockSize];          // H
    // From pass 2 to pass 3: what the recursion needs beyond the columns.
    double keptWeight[blockSize];         // K
    double carriedWeight[blockSize];      // HH
    double partitionWeight[blockSize];    // Jw
    double carriedProduction[blockSize];  // Hp
    double carriedMultiplier[blockSize];  // Hm
    double carriedRate[blockSize];        // Hr, with the rate term
};

using kernel::load;
using kernel::store;
#ifdef TRUDAVEXT_ROW_PAIRS
// Two observations side by side.
typedef kernel::RowPair ObservationPair;
#define TRUDAVEXT_OBSERVATION_PAIRS 1
#endif

// Pass 2 for observation b of the block (row i), or for b and b + 1 when
// Lanes is ObservationPair.
template <bool rateTerm, typename Lanes>
inline void fillStateFreeTerms(const ModelParameters &model, Block &block,
                               ptrdiff_t b, double *const *column,
                               ptrdiff_t i)
{
    const double F = model.transitionFactor;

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
    const Lanes E = kernel::intervalIntegral(p1, p2, e1, e2,
                                             model.inverseFirstRate,
                                             model.inverseSecondRate, F);
    RowTerms<Lanes> r;
    kernel::stateFreeTerms(model.productionScale, model.dispersion,
                           model.maxMultiplier, D, E, A, H, r);
    const Lanes S = kernel::secondFraction(e1, e2, F);

    store(column[colFractionFirst] + i, e1);
    store(column[colFractionSecond] + i, S);
    store(column[colFractionThird] + i, kernel::thirdFraction(e1, S));
    store(column[colProduced] + i, r.G);
    store(column[colMultiplier] + i, A);
    store(column[colMeanSecondFraction] + i, r.L);
    store(column[colMultiplierVariance] + i, r.Mv);
    store(column[colProductionVariance] + i, r.Np);

    store(block.keptWeight + b, r.K);
    store(block.carriedWeight + b, r.HH);
    store(block.partitionWeight + b, r.Jw);
    store(block.carriedProduction + b, r.Hp);
    store(block.carriedMultiplier + b, r.Hm);

    if (rateTerm) {
        Lanes d1, d2;
        load(d1, block.expFirstStep + b);
        load(d2, block.expSecondStep + b);
        kernel::rateTerms(kernel::productionRate(F, r.Aa, p1, p2, d1, d2), r);
        store(column[colRateVariance] + i, r.rv);
        store(block.carriedRate + b, r.Hr);
    }
}

template <bool rateTerm>
void fillRows(const ModelParameters &model, const ObservationInputs &obs,
              const ResultMatrix &result)
{
    const int columns = rateTerm ? rateTermColumnCount : baseColumnCount;
    const ptrdiff_t n = result.rows;
    double *column[rateTermColumnCount];
    for (int j = 0; j < columns; ++j)
        column[j] = result.data + n * j;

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

    Block block;
    block.time[0] = 0.0;
    block.expFirst[0] = kernel::decay(negK1, block.time[0]);
    block.expSecond[0] = kernel::decay(negK2, block.time[0]);
    double U = 0.0, V = 0.0;

    for (ptrdiff_t start = 0; start < n; start += blockSize) {
        const ptrdiff_t count = n - start < blockSize ? n - start : blockSize;

        for (ptrdiff_t b = 0; b < count; ++b) {
            const ptrdiff_t i = start + b;
            const double t = kernel::shiftedTime(T0, obsTimes[i]);
            block.time[b + 1] = t;
            if (i % rowsPerLine == 0)
                for (int j = 0; j < columns; ++j)
                    prefetchForWrite(column[j] + i);
            block.multiplier[b] =
                categoryValue(multipliers, multiplierIndex[i], 2, 1.0);
            block.retention[b] = categoryValue(retentions, retentionIndex[i],
                                               1, defaultRetention);
            block.expFirst[b + 1] = kernel::decay(negK1, t);
            block.expSecond[b + 1] = kernel::decay(negK2, t);
            if (rateTerm) {
                const double D = t - block.time[b];
                block.expFirstStep[b] = kernel::decay(negK1, D);
                block.expSecondStep[b] = kernel::decay(negK2, D);
            }
        }

        ptrdiff_t b = 0;
#ifdef TRUDAVEXT_OBSERVATION_PAIRS
        for (; b + 1 < count; b += 2)
            fillStateFreeTerms<rateTerm, ObservationPair>(model, block, b,
                                                          column, start + b);
#endif
        for (; b < count; ++b)
            fillStateFreeTerms<rateTerm, double>(model, block, b, column,
                                                 start + b);

        for (b = 0; b < count; ++b) {
            const ptrdiff_t i = start + b;
            const double zero = 0.0;
            RowMoments<double> row;
            kernel::recursionStep<rateTerm>(
                column[colProduced][i], block.retention[b],
                block.keptWeight[b], block.carriedWeight[b],
                block.partitionWeight[b], column[colProductionVariance][i],
                column[colMultiplierVariance][i],
                block.carriedProduction[b], block.carriedMultiplier[b],
                rateTerm ? column[colRateVariance][i] : zero,
                rateTerm ? block.carriedRate[b] : zero, U, V, row);

            column[colOutput][i] = row.Y;
            column[colRetained][i] = row.R;
            column[colProportionalVariance][i] = row.m;
            column[colPropagatedVariance][i] = row.Pv;
            column[colTotalVariance][i] = row.S;
            column[colPartitionVariance][i] = row.Q;
            column[colCarriedVariance][i] = row.Cv;
        }

        block.time[0] = block.time[count];
        block.expFirst[0] = block.expFirst[count];
        block.expSecond[0] = block.expSecond[count];
    }
}

} // namespace

extern const Recursion baseRecursion = {baseColumnCount, fillRows<false>};
extern const Recursion rateTermRecursion = {rateTermColumnCount,
                                            fillRows<true>};
