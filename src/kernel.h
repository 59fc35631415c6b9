// The model's formulas, row by row: the one source of them for both
// libraries. recursion.cpp (the entry points) and fit/ (the likelihood and
// its derivatives) include this header, so that they agree by
// construction, operation by operation.
//
// Every value is defined by its grouping, each operation rounded in IEEE
// double: products and quotients before sums and differences, operations
// of equal rank from left to right, never a fused multiply-add. The
// functions are templates over
//   Lanes   the type of a row's values: double, a vector of two doubles
//           (two rows side by side, each lane rounding as a double does),
//           or a number that carries derivatives with its value (fit/);
//   Scalar  the type of the call's constants: double, or such a number.
// A number that carries derivatives must compute its value part by the
// very operation a double would, so that the values stay these bits.
#ifndef TRUDAVEXT_KERNEL_H
#define TRUDAVEXT_KERNEL_H

#include <math.h>
#include <string.h>

#if defined(__FAST_MATH__)
#error "kernel.h must not be built with -ffast-math or -Ofast: the model's formulas are defined operation by operation in IEEE double"
#endif

// No product may be fused into a sum (g++ fuses across statements by
// default, clang++ within an expression, when the target has FMA).
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

// The fit library asks for every formula to be inlined where it is used
// (defining TRUDAVEXT_FORCE_INLINE before it includes this header): in
// its numbers that carry derivatives the formulas are large enough for the
// compiler to call them otherwise, at a cost. The entry points leave the
// choice to the compiler.
#if defined(__GNUC__) && defined(TRUDAVEXT_FORCE_INLINE)
#define TRUDAVEXT_INLINE inline __attribute__((always_inline))
#else
#define TRUDAVEXT_INLINE inline
#endif

namespace kernel {

// 1.03 turns the amount given up into output.
const double outputFactor = 1.03;
// Squared relative standard deviation of output: 0.025 * 0.025 rounded once,
// one unit in the last place above the double nearest to 0.000625.
const double relativeVariance = 0.025 * 0.025;
// Weight of the squared production rate in the rate term.
const double rateWeight = 0.25;

/*
 * One row, from the state (U, V, P, p1, p2) that the row before leaves: U
 * the reservoir's content, V its variance, P the previous shifted time,
 * p1 = exp(-k1 P) and p2 = exp(-k2 P). A is the row's multiplier and H its
 * retention fraction; 1/k1 and 1/k2 are the decoded reciprocals and
 * F = k1 / (k1 - k2). With the grouping that defines each value (the entry
 * points' column in brackets):
 *
 * the calls:
 *   t   = T0 + time
 *   e1  = exp(-k1 t),  e2 = exp(-k2 t)                [fractionFirst]: e1
 *   rate term only, with D = t - P:
 *   d1  = exp(-k1 D),  d2 = exp(-k2 D)
 * free of U and V:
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
 * the recursion:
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
 * Before the first row U = V = P = 0, and exp(-k 0) is still evaluated,
 * since it is NaN when k is +Inf.
 *
 * E and rho are given to the terms below by the caller, so that the fit
 * library may form them otherwise where the two rates are nearly equal
 * (fit/equal_rates.h); everywhere else they are the functions here.
 */

// t, the shifted time of a row.
template <typename Scalar>
TRUDAVEXT_INLINE Scalar shiftedTime(const Scalar &timeOffset, double time)
{
    return timeOffset + time;
}

// exp(-k u), from the negated rate -k and a time u.
template <typename Scalar>
TRUDAVEXT_INLINE Scalar decay(const Scalar &negRate, const Scalar &u)
{
    return exp(negRate * u);
}

// E, the integral over (P, t] of the second compartment's fraction.
template <typename Lanes, typename Scalar>
TRUDAVEXT_INLINE Lanes intervalIntegral(const Lanes &p1, const Lanes &p2,
                              const Lanes &e1, const Lanes &e2,
                              const Scalar &invK1, const Scalar &invK2,
                              const Scalar &F)
{
    return ((p2 - e2) * invK2 - (p1 - e1) * invK1) * F;
}

// S, the second compartment's fraction at t.
template <typename Lanes, typename Scalar>
TRUDAVEXT_INLINE Lanes secondFraction(const Lanes &e1, const Lanes &e2, const Scalar &F)
{
    return (e2 - e1) * F;
}

// The third compartment's fraction at t.
template <typename Lanes>
TRUDAVEXT_INLINE Lanes thirdFraction(const Lanes &e1, const Lanes &S)
{
    return (1.0 - e1) - S;
}

// rho, the production rate at t, from Aa = A a and the exponentials of the
// previous time and of the interval.
template <typename Lanes, typename Scalar>
TRUDAVEXT_INLINE Lanes productionRate(const Scalar &F, const Lanes &Aa, const Lanes &p1,
                            const Lanes &p2, const Lanes &d1, const Lanes &d2)
{
    return (F * Aa) * ((p2 * d2) - (d1 * p1));
}

// What a row gives free of U and V.
template <typename Lanes>
struct RowTerms {
    Lanes Aa;  // A a
    Lanes G, K, L, W, Np, Z, Mv, HH, Jw, Hp, Hm;
    Lanes rv, Hr;  // the rate term's, from rateTerms()
};

// The terms free of U and V, from D = t - P, E, A and H.
template <typename Lanes, typename Scalar>
TRUDAVEXT_INLINE void stateFreeTerms(const Scalar &a, const Scalar &q, const Scalar &Mx,
                           const Lanes &D, const Lanes &E, const Lanes &A,
                           const Lanes &H, RowTerms<Lanes> &r)
{
    r.Aa = A * a;
    r.G = r.Aa * E;
    r.K = (1.0 - H) * (1.0 - H);
    r.L = E / D;
    r.W = ((D * (A * A)) * r.L) * (1.0 - r.L);
    r.Np = (((q * r.K) * a) * a) * r.W;
    r.Z = (E * (A / Mx)) * (1.0 - A / Mx);
    r.Mv = ((a * r.K) * Mx) * r.Z;
    r.HH = H * H;
    r.Jw = (1.0 - H) * H;
    r.Hp = (((r.HH * q) * a) * a) * r.W;
    r.Hm = ((r.HH * a) * Mx) * r.Z;
}

// The rate term's two terms, from rho.
template <typename Lanes>
TRUDAVEXT_INLINE void rateTerms(const Lanes &rho, RowTerms<Lanes> &r)
{
    r.rv = ((r.K * rho) * rho) * rateWeight;
    r.Hr = ((r.HH * rho) * rho) * rateWeight;
}

// What the recursion gives for a row.
template <typename T>
struct RowMoments {
    T R, Y, m, Q, Cv, Pv, S;  // S = m + Pv, the total variance
};

// One step of the recursion through U and V: the row's moments from the
// state it is handed and its terms free of the state (rv and Hr only with
// the rate term), and U and V left as the row hands them on.
template <bool rateTerm, typename T>
TRUDAVEXT_INLINE void recursionStep(const T &G, const T &H, const T &K, const T &HH,
                          const T &Jw, const T &Np, const T &Mv, const T &Hp,
                          const T &Hm, const T &rv, const T &Hr, T &U, T &V,
                          RowMoments<T> &out)
{
    out.R = (G + U) * H;
    out.Y = ((G - out.R) + U) * outputFactor;
    out.m = (relativeVariance * out.Y) * out.Y;
    out.Q = Jw * (G + U);
    out.Cv = K * V;
    T sum = ((out.Q + Np) + Mv) + out.Cv;
    T gain = (Hp + out.Q) + Hm;
    if (rateTerm) {
        sum = sum + rv;
        gain = Hr + gain;
    }
    out.Pv = (sum * outputFactor) * outputFactor;
    out.S = out.m + out.Pv;
    V = (V * HH) + gain;
    U = out.R;
}

// The decoded constants. A fraction f travels as log(-log f); exp(-exp(x))
// gives it back, exactly 0 once exp(x) overflows and exactly 1 once it
// underflows.
template <typename Scalar>
TRUDAVEXT_INLINE Scalar fractionOf(const Scalar &x)
{
    return exp(-exp(x));
}

// F = k1 / (k1 - k2).
template <typename Scalar>
TRUDAVEXT_INLINE Scalar transitionFactor(const Scalar &k1, const Scalar &k2)
{
    return k1 / (k1 - k2);
}

// The six constants from params[0 .. 5] (log timeOffset, log firstRate,
// log secondRate, log(-log defaultRetention), log productionScale, log
// dispersion), into a model with members of these names.
template <typename Scalar, typename Model>
TRUDAVEXT_INLINE void decodeConstants(const Scalar *params, Model &model)
{
    model.timeOffset = exp(params[0]);
    model.productionScale = exp(params[4]);
    model.firstRate = exp(params[1]);
    model.secondRate = exp(params[2]);
    model.defaultRetention = fractionOf(params[3]);
    model.dispersion = exp(params[5]);
}

// A multiplier from its element, log m.
template <typename Scalar>
TRUDAVEXT_INLINE Scalar multiplierOf(const Scalar &x)
{
    return exp(x);
}

// What the rows use of the two rates: 1/k1, 1/k2, F, -k1 and -k2.
template <typename Model>
TRUDAVEXT_INLINE void deriveRateConstants(Model &model)
{
    model.inverseSecondRate = 1.0 / model.secondRate;
    model.inverseFirstRate = 1.0 / model.firstRate;
    model.transitionFactor =
        transitionFactor(model.firstRate, model.secondRate);
    model.negFirstRate = -model.firstRate;
    model.negSecondRate = -model.secondRate;
}

// Loads and stores of a row's value.
template <typename T>
TRUDAVEXT_INLINE void load(T &value, const T *from) { value = *from; }
template <typename T>
TRUDAVEXT_INLINE void store(T *to, const T &value) { *to = value; }

#if defined(__GNUC__)
// Two rows side by side, where the compiler offers two-lane vectors: each
// lane rounds as a double does. Loads and stores are unaligned (a column
// starts wherever R put the matrix).
typedef double RowPair __attribute__((vector_size(2 * sizeof(double))));
TRUDAVEXT_INLINE void load(RowPair &value, const double *from)
{
    memcpy(&value, from, sizeof value);
}
TRUDAVEXT_INLINE void store(double *to, RowPair value)
{
    memcpy(to, &value, sizeof value);
}
#define TRUDAVEXT_ROW_PAIRS 1
#endif

} // namespace kernel

#endif
