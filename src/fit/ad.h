// Numbers that carry derivatives with their value, for the second and
// third derivatives of the log-likelihood: the reverse sweep that gives the
// gradient, run on these numbers, gives the gradient's own derivatives
// (forward over reverse).
//
// Dual<N>: a value and its first derivatives along N directions; the
//   gradient in Dual<N> seeded with unit directions gives N columns of the
//   Hessian.
// Taylor<M>: a value with the first two Taylor coefficients along each of
//   M directions v (f(x + e v) = v0 + d1 e + d2 e^2 + ...), no cross terms;
//   the gradient in Taylor<M> gives, per direction, H v and half the
//   gradient of v' H v.
//
// The value part of every operation is the operation a double would do,
// in the same order, so that values computed in these numbers are the
// bits of the same code run in double.
#ifndef TRUDAVEXTFIT_AD_H
#define TRUDAVEXTFIT_AD_H

#include <math.h>

// The rules for floating point: no -ffast-math, no fused multiply-add;
// and every formula inlined.
#define TRUDAVEXT_FORCE_INLINE 1
#include "../kernel.h"


namespace ad {

inline double valueOf(double x) { return x; }

template <int N>
struct Dual {
    double v;
    double d[N];
};

template <int N>
inline double valueOf(const Dual<N> &x) { return x.v; }

template <int N>
inline Dual<N> constant(double v, const Dual<N> *)
{
    Dual<N> r;
    r.v = v;
    for (int k = 0; k < N; ++k) r.d[k] = 0.0;
    return r;
}

template <int N>
inline Dual<N> operator+(const Dual<N> &a, const Dual<N> &b)
{
    Dual<N> r;
    r.v = a.v + b.v;
    for (int k = 0; k < N; ++k) r.d[k] = a.d[k] + b.d[k];
    return r;
}
template <int N>
inline Dual<N> operator+(const Dual<N> &a, double b)
{
    Dual<N> r = a;
    r.v = a.v + b;
    return r;
}
template <int N>
inline Dual<N> operator+(double a, const Dual<N> &b)
{
    Dual<N> r = b;
    r.v = a + b.v;
    return r;
}
template <int N>
inline Dual<N> operator-(const Dual<N> &a, const Dual<N> &b)
{
    Dual<N> r;
    r.v = a.v - b.v;
    for (int k = 0; k < N; ++k) r.d[k] = a.d[k] - b.d[k];
    return r;
}
template <int N>
inline Dual<N> operator-(const Dual<N> &a, double b)
{
    Dual<N> r = a;
    r.v = a.v - b;
    return r;
}
template <int N>
inline Dual<N> operator-(double a, const Dual<N> &b)
{
    Dual<N> r;
    r.v = a - b.v;
    for (int k = 0; k < N; ++k) r.d[k] = -b.d[k];
    return r;
}
template <int N>
inline Dual<N> operator-(const Dual<N> &a)
{
    Dual<N> r;
    r.v = -a.v;
    for (int k = 0; k < N; ++k) r.d[k] = -a.d[k];
    return r;
}
template <int N>
inline Dual<N> operator*(const Dual<N> &a, const Dual<N> &b)
{
    Dual<N> r;
    r.v = a.v * b.v;
    for (int k = 0; k < N; ++k) r.d[k] = a.d[k] * b.v + a.v * b.d[k];
    return r;
}
template <int N>
inline Dual<N> operator*(const Dual<N> &a, double b)
{
    Dual<N> r;
    r.v = a.v * b;
    for (int k = 0; k < N; ++k) r.d[k] = a.d[k] * b;
    return r;
}
template <int N>
inline Dual<N> operator*(double a, const Dual<N> &b)
{
    Dual<N> r;
    r.v = a * b.v;
    for (int k = 0; k < N; ++k) r.d[k] = a * b.d[k];
    return r;
}
template <int N>
inline Dual<N> operator/(const Dual<N> &a, const Dual<N> &b)
{
    Dual<N> r;
    r.v = a.v / b.v;
    const double inv = 1.0 / b.v;
    for (int k = 0; k < N; ++k) r.d[k] = (a.d[k] - r.v * b.d[k]) * inv;
    return r;
}
template <int N>
inline Dual<N> operator/(const Dual<N> &a, double b)
{
    Dual<N> r;
    r.v = a.v / b;
    const double inv = 1.0 / b;
    for (int k = 0; k < N; ++k) r.d[k] = a.d[k] * inv;
    return r;
}
template <int N>
inline Dual<N> operator/(double a, const Dual<N> &b)
{
    Dual<N> r;
    r.v = a / b.v;
    const double slope = -r.v / b.v;
    for (int k = 0; k < N; ++k) r.d[k] = slope * b.d[k];
    return r;
}
template <int N, typename B>
inline Dual<N> &operator+=(Dual<N> &a, const B &b) { return a = a + b; }
template <int N, typename B>
inline Dual<N> &operator-=(Dual<N> &a, const B &b) { return a = a - b; }

// f(a) from f's value and slope at a's value.
template <int N>
inline Dual<N> chain(const Dual<N> &a, double f, double slope, double)
{
    Dual<N> r;
    r.v = f;
    for (int k = 0; k < N; ++k) r.d[k] = slope * a.d[k];
    return r;
}

template <int N>
inline Dual<N> exp(const Dual<N> &a)
{
    const double f = ::exp(a.v);
    return chain(a, f, f, f);
}

template <int M>
struct Taylor {
    double v;
    double d1[M];  // first coefficient along each direction
    double d2[M];  // second coefficient (half the second derivative)
};

template <int M>
inline double valueOf(const Taylor<M> &x) { return x.v; }

template <int M>
inline Taylor<M> constant(double v, const Taylor<M> *)
{
    Taylor<M> r;
    r.v = v;
    for (int k = 0; k < M; ++k) r.d1[k] = r.d2[k] = 0.0;
    return r;
}

template <int M>
inline Taylor<M> operator+(const Taylor<M> &a, const Taylor<M> &b)
{
    Taylor<M> r;
    r.v = a.v + b.v;
    for (int k = 0; k < M; ++k) {
        r.d1[k] = a.d1[k] + b.d1[k];
        r.d2[k] = a.d2[k] + b.d2[k];
    }
    return r;
}
template <int M>
inline Taylor<M> operator+(const Taylor<M> &a, double b)
{
    Taylor<M> r = a;
    r.v = a.v + b;
    return r;
}
template <int M>
inline Taylor<M> operator+(double a, const Taylor<M> &b)
{
    Taylor<M> r = b;
    r.v = a + b.v;
    return r;
}
template <int M>
inline Taylor<M> operator-(const Taylor<M> &a, const Taylor<M> &b)
{
    Taylor<M> r;
    r.v = a.v - b.v;
    for (int k = 0; k < M; ++k) {
        r.d1[k] = a.d1[k] - b.d1[k];
        r.d2[k] = a.d2[k] - b.d2[k];
    }
    return r;
}
template <int M>
inline Taylor<M> operator-(const Taylor<M> &a, double b)
{
    Taylor<M> r = a;
    r.v = a.v - b;
    return r;
}
template <int M>
inline Taylor<M> operator-(const Taylor<M> &a)
{
    Taylor<M> r;
    r.v = -a.v;
    for (int k = 0; k < M; ++k) {
        r.d1[k] = -a.d1[k];
        r.d2[k] = -a.d2[k];
    }
    return r;
}
template <int M>
inline Taylor<M> operator-(double a, const Taylor<M> &b)
{
    Taylor<M> r = -b;
    r.v = a - b.v;
    return r;
}
template <int M>
inline Taylor<M> operator*(const Taylor<M> &a, const Taylor<M> &b)
{
    Taylor<M> r;
    r.v = a.v * b.v;
    for (int k = 0; k < M; ++k) {
        r.d1[k] = a.d1[k] * b.v + a.v * b.d1[k];
        r.d2[k] = (a.d2[k] * b.v + a.d1[k] * b.d1[k]) + a.v * b.d2[k];
    }
    return r;
}
template <int M>
inline Taylor<M> operator*(const Taylor<M> &a, double b)
{
    Taylor<M> r;
    r.v = a.v * b;
    for (int k = 0; k < M; ++k) {
        r.d1[k] = a.d1[k] * b;
        r.d2[k] = a.d2[k] * b;
    }
    return r;
}
template <int M>
inline Taylor<M> operator*(double a, const Taylor<M> &b)
{
    Taylor<M> r;
    r.v = a * b.v;
    for (int k = 0; k < M; ++k) {
        r.d1[k] = a * b.d1[k];
        r.d2[k] = a * b.d2[k];
    }
    return r;
}
template <int M>
inline Taylor<M> operator/(const Taylor<M> &a, const Taylor<M> &b)
{
    Taylor<M> r;
    r.v = a.v / b.v;
    const double inv = 1.0 / b.v;
    for (int k = 0; k < M; ++k) {
        r.d1[k] = (a.d1[k] - r.v * b.d1[k]) * inv;
        r.d2[k] = ((a.d2[k] - r.d1[k] * b.d1[k]) - r.v * b.d2[k]) * inv;
    }
    return r;
}
template <int M>
inline Taylor<M> operator/(const Taylor<M> &a, double b)
{
    Taylor<M> r;
    r.v = a.v / b;
    const double inv = 1.0 / b;
    for (int k = 0; k < M; ++k) {
        r.d1[k] = a.d1[k] * inv;
        r.d2[k] = a.d2[k] * inv;
    }
    return r;
}
template <int M>
inline Taylor<M> operator/(double a, const Taylor<M> &b)
{
    return constant(a, &b) / b;
}
template <int M, typename B>
inline Taylor<M> &operator+=(Taylor<M> &a, const B &b) { return a = a + b; }
template <int M, typename B>
inline Taylor<M> &operator-=(Taylor<M> &a, const B &b) { return a = a - b; }

// f(a) from f's value, slope and second derivative at a's value.
template <int M>
inline Taylor<M> chain(const Taylor<M> &a, double f, double slope,
                       double curvature)
{
    Taylor<M> r;
    r.v = f;
    const double half = 0.5 * curvature;
    for (int k = 0; k < M; ++k) {
        r.d1[k] = slope * a.d1[k];
        r.d2[k] = slope * a.d2[k] + (half * a.d1[k]) * a.d1[k];
    }
    return r;
}

template <int M>
inline Taylor<M> exp(const Taylor<M> &a)
{
    const double f = ::exp(a.v);
    return chain(a, f, f, f);
}

// The same constant in the type of x.
inline double constant(double v, const double *) { return v; }

} // namespace ad

#endif
