// The model where the two rates are nearly equal, for the fit library.
//
// The entry points' integral E = F ((p2 - e2) / k2 - (p1 - e1) / k1) and
// production rate rho = F A a (p2 d2 - d1 p1) divide by k1 - k2 through
// F = k1 / (k1 - k2): as the rates meet, F grows without bound while the
// differences it multiplies are lost to rounding, so the values (and far
// more their derivatives) become noise, and at equal rates NaN. Both have
// a limit, and a form that keeps its accuracy near it. With kL the lower
// rate, kH the higher, delta = kH - kL >= 0, and phi(z) = (exp(z) - 1) / z
// (phi(0) = 1),
//   exp(-k2 u) - exp(-k1 u) = (k1 - k2) exp(-kL u) u phi(-delta u),
// so that
//   rho = (A a k1) (exp(-kL t) t phi(-delta t)),
//   E   = (k1 / kH) ((pL - eL) / kL - (eL t) phi(-delta t)
//                    + (pL P) phi(-delta P)),
// with eL = exp(-kL t) and pL = exp(-kL P) (the lower rate's exponentials,
// which the rows have anyway). Nothing divides by delta, so E and rho, and
// every derivative, stay accurate through equality.
//
// phi's derivatives are moments, phi^(m)(z) = M_m(z), the integral over
// (0, 1) of s^m exp(z s): summed as a series where |z| <= 1 (where the
// closed forms lose digits to cancellation), and by the recurrence
// M_0 = expm1(z) / z, M_m = (exp(z) - m M_{m-1}) / z beyond.
//
// The fit library takes these forms where the rates are within a relative
// equalRatesBand of each other (likelihood.cpp), and the entry points' own
// everywhere else.
#ifndef TRUDAVEXTFIT_EQUAL_RATES_H
#define TRUDAVEXTFIT_EQUAL_RATES_H

#include <math.h>

#include "ad.h"  // and kernel.h


namespace equal_rates {

// The relative separation |k1 - k2| / max(k1, k2) up to which the rows
// take the forms above. bench/equal-rates.sh measures both forms against
// a quadrature reference: these keep output and totalVariance to about
// 1e-15 at every separation, the entry points' lose 4e-14 at 1e-2, 2e-13
// at 1e-3, 4e-11 at 1e-5 and 1e-7 at 1e-9, and far more in the
// derivatives (their third contractions differ from these by 4e-13 at 1e-2
// and 1e-3 at 3e-5). Beyond 1e-2 the two agree to rounding, and the fit
// library keeps the entry points' bits.
#ifdef TRUDAVEXTFIT_EQUAL_RATES_BAND
const double band = TRUDAVEXTFIT_EQUAL_RATES_BAND;  // for bench/equal-rates.sh
#else
const double band = 1e-2;
#endif

// 1 / k for k = 0 .. 24 (entry 0 unused).
const double reciprocal[25] = {
    0.0,        1.0,        1.0 / 2,  1.0 / 3,  1.0 / 4,  1.0 / 5,  1.0 / 6,
    1.0 / 7,    1.0 / 8,    1.0 / 9,  1.0 / 10, 1.0 / 11, 1.0 / 12, 1.0 / 13,
    1.0 / 14,   1.0 / 15,   1.0 / 16, 1.0 / 17, 1.0 / 18, 1.0 / 19, 1.0 / 20,
    1.0 / 21,   1.0 / 22,   1.0 / 23, 1.0 / 24};

// M_0 .. M_{count - 1} at z, count at most 4.
inline void moments(double z, int count, double *M)
{
    if (fabs(z) <= 1.0) {
        // The sum over j of z^j / j! / (j + m + 1), smallest terms first;
        // z^j / j! < 2^-60 for j >= 20 when |z| <= 1.
        const int terms = 21;
        double power[terms];
        power[0] = 1.0;
        for (int j = 1; j < terms; ++j)
            power[j] = (power[j - 1] * z) * reciprocal[j];
        for (int m = 0; m < count; ++m) {
            double sum = 0.0;
            for (int j = terms - 1; j >= 0; --j)
                sum += power[j] * reciprocal[j + m + 1];
            M[m] = sum;
        }
        return;
    }
    const double ez = exp(z);
    M[0] = expm1(z) / z;
    for (int m = 1; m < count; ++m)
        M[m] = (ez - m * M[m - 1]) / z;
}

// phi(z) and its slope, in the number type of z.
inline void phi(double z, double &value, double &slope)
{
    double M[2];
    moments(z, 2, M);
    value = M[0];
    slope = M[1];
}

template <int N>
inline void phi(const ad::Dual<N> &z, ad::Dual<N> &value,
                ad::Dual<N> &slope)
{
    double M[3];
    moments(z.v, 3, M);
    value = ad::chain(z, M[0], M[1], M[2]);
    slope = ad::chain(z, M[1], M[2], 0.0);
}

template <int K>
inline void phi(const ad::Taylor<K> &z, ad::Taylor<K> &value,
                ad::Taylor<K> &slope)
{
    double M[4];
    moments(z.v, 4, M);
    value = ad::chain(z, M[0], M[1], M[2]);
    slope = ad::chain(z, M[1], M[2], M[3]);
}

// What a call needs of the two rates where they are nearly equal.
template <typename T>
struct Rates {
    bool near;       // the rates are within the band
    bool lowFirst;   // kL is firstRate (else secondRate)
    T low;           // kL
    T negLow;        // -kL
    T invLow;        // 1 / kL
    T spread;        // delta = kH - kL
    T negSpread;     // -delta
    T ratio;         // k1 / kH
    T firstRate;     // k1
};

// Whether the rates k1 and k2 (both finite and positive, or not) are
// within the band, and if so, the constants of the forms above.
template <typename T>
inline Rates<T> ratesOf(const T &k1, const T &k2)
{
    Rates<T> r;
    const double v1 = ad::valueOf(k1), v2 = ad::valueOf(k2);
    const double high = v1 > v2 ? v1 : v2;
    r.near = v1 > 0.0 && v2 > 0.0 && high < HUGE_VAL &&
             fabs(v1 - v2) <= band * high;
    r.lowFirst = v1 < v2;
    const T &kL = r.lowFirst ? k1 : k2;
    const T &kH = r.lowFirst ? k2 : k1;
    r.low = kL;
    r.negLow = -kL;
    r.invLow = 1.0 / kL;
    r.spread = kH - kL;
    r.negSpread = -r.spread;
    r.ratio = k1 / kH;
    r.firstRate = k1;
    return r;
}

} // namespace equal_rates

#endif
