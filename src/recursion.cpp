#include "recursion.h"

#include <math.h>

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
 * One pass over the observations. With the state (U, P, V) of the previous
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
 */
// Observations per block: the exponentials of a block are taken first, in a
// loop that does nothing else, then the arithmetic runs with no call in it
// and so nothing to save around one. 2 KiB a buffer, on the stack.
const ptrdiff_t blockSize = 256;

template <bool withRateTerm>
void fillRows(const ModelParameters &model, const ObservationInputs &obs,
              ResultMatrix &result)
{
    const ptrdiff_t n = result.rows;
    double *const base = result.data;
    double *const output = base;
    double *const fractionFirst = base + n * colFractionFirst;
    double *const fractionSecond = base + n * colFractionSecond;
    double *const fractionThird = base + n * colFractionThird;
    double *const produced = base + n * colProduced;
    double *const retained = base + n * colRetained;
    double *const proportionalVariance = base + n * colProportionalVariance;
    double *const propagatedVariance = base + n * colPropagatedVariance;
    double *const totalVariance = base + n * colTotalVariance;
    double *const partitionVariance = base + n * colPartitionVariance;
    double *const multiplier = base + n * colMultiplier;
    double *const meanSecondFraction = base + n * colMeanSecondFraction;
    double *const multiplierVariance = base + n * colMultiplierVariance;
    double *const productionVariance = base + n * colProductionVariance;
    double *const carriedVariance = base + n * colCarriedVariance;
    double *const rateVariance =
        withRateTerm ? base + n * colRateVariance : nullptr;

    const double *const obsTimes = obs.obsTimes;
    const int *const multiplierIndex = obs.multiplierIndex;
    const int *const retentionIndex = obs.retentionIndex;

    const double T0 = model.timeOffset;
    const double negK1 = model.negFirstRate;
    const double negK2 = model.negSecondRate;
    const double invK1 = model.inverseFirstRate;
    const double invK2 = model.inverseSecondRate;
    const double F = model.transitionFactor;
    const double a = model.productionScale;
    const double q = model.dispersion;
    const double Mx = model.maxMultiplier;

    // An empty table is never indexed past its reference (the arguments
    // were checked), but categoryValue reads entries[0] regardless.
    const double referenceMultiplier = 1.0;
    const double defaultRetention = model.defaultRetention;
    const double *const multipliers = model.multiplierTable
        ? model.multiplierTable : &referenceMultiplier;
    const double *const retentions = model.retentionTable
        ? model.retentionTable : &defaultRetention;

    RecursionState state = {0.0, 0.0, 0.0};
    double p1 = exp(negK1 * state.previousTime);
    double p2 = exp(negK2 * state.previousTime);

    double expFirst[blockSize], expSecond[blockSize];
    double expFirstStep[withRateTerm ? blockSize : 1];
    double expSecondStep[withRateTerm ? blockSize : 1];

    for (ptrdiff_t start = 0; start < n; start += blockSize) {
        const ptrdiff_t count = n - start < blockSize ? n - start : blockSize;
        const double *const times = obsTimes + start;

        double previous = state.previousTime;
        for (ptrdiff_t b = 0; b < count; ++b) {
            const double t = T0 + times[b];
            expFirst[b] = exp(negK1 * t);
            expSecond[b] = exp(negK2 * t);
            if (withRateTerm) {
                const double D = t - previous;
                expFirstStep[b] = exp(negK1 * D);
                expSecondStep[b] = exp(negK2 * D);
                previous = t;
            }
        }

        for (ptrdiff_t b = 0; b < count; ++b) {
            const ptrdiff_t i = start + b;
            const double U = state.retained;
            const double P = state.previousTime;
            const double V = state.retainedVariance;

            const double t = T0 + times[b];
            const double D = t - P;
            const double A = categoryValue(multipliers, multiplierIndex[i], 2,
                                           1.0);
            const double H = categoryValue(retentions, retentionIndex[i], 1,
                                           defaultRetention);

            const double e1 = expFirst[b];
            const double e2 = expSecond[b];

            const double E = ((p2 - e2) * invK2 - (p1 - e1) * invK1) * F;
            const double G = (A * a) * E;
            const double R = (G + U) * H;
            const double Y = ((G - R) + U) * outputFactor;
            const double S = (e2 - e1) * F;
            const double third = (1.0 - e1) - S;
            const double m = (relativeVariance * Y) * Y;
            const double Q = ((1.0 - H) * H) * (G + U);
            const double K = (1.0 - H) * (1.0 - H);
            const double L = E / D;
            const double W = ((D * (A * A)) * L) * (1.0 - L);
            const double Np = (((q * K) * a) * a) * W;
            const double relativeMultiplier = A / Mx;
            const double Z =
                (E * relativeMultiplier) * (1.0 - relativeMultiplier);
            const double Mv = ((a * K) * Mx) * Z;
            const double Cv = K * V;

            const double HH = H * H;
            double varianceSum = ((Q + Np) + Mv) + Cv;
            double varianceGained =
                (((((HH * q) * a) * a) * W) + Q) + (((HH * a) * Mx) * Z);

            if (withRateTerm) {
                const double d1 = expFirstStep[b];
                const double d2 = expSecondStep[b];
                const double rho = (F * (A * a)) * ((p2 * d2) - (d1 * p1));
                const double rv = ((K * rho) * rho) * rateWeight;
                varianceSum = varianceSum + rv;
                varianceGained =
                    (((HH * rho) * rho) * rateWeight) + varianceGained;
                rateVariance[i] = rv;
            }

            const double Pv = (varianceSum * outputFactor) * outputFactor;

            output[i] = Y;
            fractionFirst[i] = e1;
            fractionSecond[i] = S;
            fractionThird[i] = third;
            produced[i] = G;
            retained[i] = R;
            proportionalVariance[i] = m;
            propagatedVariance[i] = Pv;
            totalVariance[i] = m + Pv;
            partitionVariance[i] = Q;
            multiplier[i] = A;
            meanSecondFraction[i] = L;
            multiplierVariance[i] = Mv;
            productionVariance[i] = Np;
            carriedVariance[i] = Cv;

            state.retainedVariance = (V * HH) + varianceGained;
            state.retained = R;
            state.previousTime = t;
            p1 = e1;
            p2 = e2;
        }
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
