#include "recursion.h"

#include <math.h>
#include <string.h>

// The results are defined operation by operation in IEEE double. -ffast-math
// (and -Ofast, which implies it) would let the compiler regroup sums and
// products and replace divisions, and so give other bits.
#if defined(__FAST_MATH__)
#error "recursion.cpp must not be built with -ffast-math or -Ofast: its results are defined operation by operation in IEEE double, and those flags let the compiler reorder them"
#endif

// Every product below must be rounded before it enters a sum. Compilers
// targeting FMA hardware would otherwise fuse a * b + c into one rounding
// (GCC across statements by default, clang within an expression).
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
 * The observations in order, each from the state (U, V, P, p1, p2) that the
 * one before leaves: U the reservoir's content, V its variance, P the
 * previous shifted time, p1 = exp(-k1 P) and p2 = exp(-k2 P). A is the
 * observation's multiplier and H its retention fraction; 1/k1 and 1/k2 are
 * the decoded reciprocals and F = k1 / (k1 - k2). In the order of the code
 * and with the grouping that defines each value (its column in brackets):
 *
 * pass 1, the calls:
 *   t   = T0 + time
 *   A, H  the category values                         [multiplier]: A
 *   e1  = exp(-k1 t),  e2 = exp(-k2 t)                [fractionFirst]: e1
 *   rate term only, with D = t - P:
 *   d1  = exp(-k1 D),  d2 = exp(-k2 D)
 * pass 2, free of U and V:
 *   D   = t - P
 *   E   = ((p2 - e2) (1/k2) - (p1 - e1) (1/k1)) F     integral of the second
 *                                                     compartment over (P, t]
 *   G   = (A a) E                                     [produced]
 *   S   = (e2 - e1) F                                 [fractionSecond]
 *   T   = (1 - e1) - S                                [fractionThird]
 *   K   = (1 - H) (1 - H)
 *   L   = E / D                                       [meanSecondFraction]
 *   W   = ((D (A A)) L) (1 - L)
 *   Np  = (((q K) a) a) W                             [productionVariance]
 *   Z   = (E (A / Mx)) (1 - A / Mx)
 *   Mv  = ((a K) Mx) Z                                [multiplierVariance]
 *   HH  = H H
 *   Jw  = (1 - H) H
 *   Hp  = (((HH q) a) a) W
 *   Hm  = ((HH a) Mx) Z
 *   rate term only:
 *   rho = (F (A a)) ((p2 d2) - (d1 p1))               production rate at t
 *   rv  = ((K rho) rho) 0.25                          [rateVariance]
 *   Hr  = ((HH rho) rho) 0.25
 * pass 3, the recursion:
 *   R   = (G + U) H                                   [retained]
 *   Y   = ((G - R) + U) 1.03                          [output]
 *   m   = (0.025^2 Y) Y                               [proportionalVariance]
 *   Q   = Jw (G + U)                                  [partitionVariance]
 *   Cv  = K V                                         [carriedVariance]
 *   sum = ((Q + Np) + Mv) + Cv
 *   gain = (Hp + Q) + Hm
 *   rate term only:
 *   sum = sum + rv
 *   gain = Hr + gain
 * and then
 *   Pv  = (sum 1.03) 1.03                             [propagatedVariance]
 *   m + Pv                                            [totalVariance]
 *   V'  = (V HH) + gain,  U' = R,  P' = t,  p1' = e1,  p2' = e2.
 *
 * Before the first observation U = V = P = 0, and exp(-k 0) is still
 * evaluated, since it is NaN when k is +Inf.
 *
 * The rows are filled a block at a time, in the three passes above:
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
template <bool rateTerm, typename Lanes>
inline void fillStateFreeTerms(const ModelParameters &model, Block &block,
                               ptrdiff_t b, double *const *column,
                               ptrdiff_t i)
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
    const Lanes S = (e2 - e1) * F;
    const Lanes T = (1.0 - e1) - S;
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

    store(column[colFractionFirst] + i, e1);
    store(column[colFractionSecond] + i, S);
    store(column[colFractionThird] + i, T);
    store(column[colProduced] + i, G);
    store(column[colMultiplier] + i, A);
    store(column[colMeanSecondFraction] + i, L);
    store(column[colMultiplierVariance] + i, Mv);
    store(column[colProductionVariance] + i, Np);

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
        store(column[colRateVariance] + i, rv);
        store(block.carriedRate + b, Hr);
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
    block.expFirst[0] = exp(negK1 * block.time[0]);
    block.expSecond[0] = exp(negK2 * block.time[0]);
    double U = 0.0, V = 0.0;

    for (ptrdiff_t start = 0; start < n; start += blockSize) {
        const ptrdiff_t count = n - start < blockSize ? n - start : blockSize;

        for (ptrdiff_t b = 0; b < count; ++b) {
            const ptrdiff_t i = start + b;
            const double t = T0 + obsTimes[i];
            block.time[b + 1] = t;
            if (i % rowsPerLine == 0)
                for (int j = 0; j < columns; ++j)
                    prefetchForWrite(column[j] + i);
            block.multiplier[b] =
                categoryValue(multipliers, multiplierIndex[i], 2, 1.0);
            block.retention[b] = categoryValue(retentions, retentionIndex[i],
                                               1, defaultRetention);
            block.expFirst[b + 1] = exp(negK1 * t);
            block.expSecond[b + 1] = exp(negK2 * t);
            if (rateTerm) {
                const double D = t - block.time[b];
                block.expFirstStep[b] = exp(negK1 * D);
                block.expSecondStep[b] = exp(negK2 * D);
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
            const double G = column[colProduced][i];
            const double Np = column[colProductionVariance][i];
            const double Mv = column[colMultiplierVariance][i];
            const double H = block.retention[b];
            const double K = block.keptWeight[b];
            const double HH = block.carriedWeight[b];
            const double Jw = block.partitionWeight[b];
            const double Hp = block.carriedProduction[b];
            const double Hm = block.carriedMultiplier[b];

            const double R = (G + U) * H;
            const double Y = ((G - R) + U) * outputFactor;
            const double m = (relativeVariance * Y) * Y;
            const double Q = Jw * (G + U);
            const double Cv = K * V;
            double sum = ((Q + Np) + Mv) + Cv;
            double gain = (Hp + Q) + Hm;
            if (rateTerm) {
                sum = sum + column[colRateVariance][i];
                gain = block.carriedRate[b] + gain;
            }
            const double Pv = (sum * outputFactor) * outputFactor;

            column[colOutput][i] = Y;
            column[colRetained][i] = R;
            column[colProportionalVariance][i] = m;
            column[colPropagatedVariance][i] = Pv;
            column[colTotalVariance][i] = m + Pv;
            column[colPartitionVariance][i] = Q;
            column[colCarriedVariance][i] = Cv;

            V = (V * HH) + gain;
            U = R;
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
