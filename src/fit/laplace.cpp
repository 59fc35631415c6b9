// One series' Laplace contribution to a population fit and its exact
// gradient: the inner Newton steps to the conditional mode on the exact
// Hessian columns of the log-likelihood, then one sweep of its third
// derivatives for the log-determinant's gradient (derivatives.h). The
// mathematics and the meaning of every result are those of
// laplace_series() in R/fit-population-laplace.R; the plain-R version of
// the tests computes the same from the R wrappers of the same sweeps.
//
// Every array lives in the call's workspace (R_alloc), so that nothing
// with a destructor is alive when R may raise an error.
#include "laplace.h"

#include <math.h>
#include <stddef.h>
#include <stdlib.h>

#include "derivatives.h"
#include "likelihood.h"
#include "series.h"
#include "workspace.h"

namespace {

// The sweeps' memory (derivativeWorkspace() bytes), kept from call to
// call. A fresh block of this size (a tape of the wider numbers' rows,
// some 200 kB at 200 observations) is mapped afresh by malloc and its
// pages faulted in at every call, which cost as much as the sweeps
// themselves. R runs these routines in one thread and they call back into
// nothing, so one block serves every call; a call that finds it in use
// (after an error left it so) takes its own from R_alloc. The block lives
// as long as the process (the library registers no unload routine: it
// shows R one symbol only).
void *lasting = 0;
size_t lastingSize = 0;
bool lastingBusy = false;

void *lastingMemory(size_t bytes)
{
    if (lastingBusy)
        return R_alloc(bytes, 1);
    if (bytes > lastingSize) {
        free(lasting);
        lastingSize = 0;
        lasting = malloc(bytes);
        if (!lasting)
            Rf_error("cannot allocate %.0f bytes for the sweeps",
                     static_cast<double>(bytes));
        lastingSize = bytes;
    }
    lastingBusy = true;
    return lasting;
}

// The inner Newton steps end when half the Newton decrement is at most
// the call's tolerance, or at most modeRounding and no longer falling as
// Newton's does (the level of rounding), or after the call's most steps:
// see laplace_series() in R.
const double modeRounding = 1e-12;

// One call's problem: L is q x q, column-major, read below its diagonal
// only (it is lower triangular).
struct Problem {
    const SeriesView *s;
    const double *x;
    const int *random;  // 0-based positions in x
    ptrdiff_t p, q;
    const double *mean;
    const double *L;
    int maxSteps;      // of the Newton steps
    double tolerance;  // of half their decrement
    void *memory;  // derivativeWorkspace() bytes, for every sweep
};

// What the Newton steps need at the standardised effects a.
struct State {
    double *a;         // q
    double *y;         // p: x with y[random] = mean + L a
    double f;          // -loglik + a'a / 2; +Inf where undefined
    double loglik;
    double *gradient;  // p: of the log-likelihood
    double *columns;   // p x q: the Hessian's columns at the random positions
    double *g;         // q: the gradient of f in a
    double *K;         // q x q: I + L' A L, A = -columns[random, ], symmetrised
    bool finite;       // f and K finite
};

State newState(ptrdiff_t p, ptrdiff_t q)
{
    State st;
    st.a = callWorkspace<double>(q);
    st.y = callWorkspace<double>(p);
    st.gradient = callWorkspace<double>(p);
    st.columns = callWorkspace<double>(p * q);
    st.g = callWorkspace<double>(q);
    st.K = callWorkspace<double>(q * q);
    st.f = HUGE_VAL;
    st.loglik = -HUGE_VAL;
    st.finite = false;
    return st;
}

void copyState(const State &from, State &to, ptrdiff_t p, ptrdiff_t q)
{
    for (ptrdiff_t i = 0; i < q; ++i) {
        to.a[i] = from.a[i];
        to.g[i] = from.g[i];
    }
    for (ptrdiff_t i = 0; i < p; ++i) {
        to.y[i] = from.y[i];
        to.gradient[i] = from.gradient[i];
    }
    for (ptrdiff_t i = 0; i < p * q; ++i)
        to.columns[i] = from.columns[i];
    for (ptrdiff_t i = 0; i < q * q; ++i)
        to.K[i] = from.K[i];
    to.f = from.f;
    to.loglik = from.loglik;
    to.finite = from.finite;
}

bool finite(double v)
{
    return v > -HUGE_VAL && v < HUGE_VAL;
}

double squaredNorm(const double *a, ptrdiff_t q)
{
    double sum = 0.0;
    for (ptrdiff_t k = 0; k < q; ++k)
        sum += a[k] * a[k];
    return sum;
}

// (L a)[k], L lower triangular.
double factorTimes(const Problem &pr, const double *a, ptrdiff_t k)
{
    double sum = 0.0;
    for (ptrdiff_t j = 0; j <= k; ++j)
        sum += pr.L[k + pr.q * j] * a[j];
    return sum;
}

// y: x with its random elements at mean + L a.
void pointAt(const Problem &pr, const double *a, double *y)
{
    for (ptrdiff_t i = 0; i < pr.p; ++i)
        y[i] = pr.x[i];
    for (ptrdiff_t k = 0; k < pr.q; ++k)
        y[pr.random[k]] = pr.mean[k] + factorTimes(pr, a, k);
}

// f at a (+Inf where the model is undefined), y the point it was taken at.
double objectiveAt(const Problem &pr, const double *a, double *y)
{
    pointAt(pr, a, y);
    const double loglik = seriesLoglikAt(*pr.s, y);
    if (loglik == -HUGE_VAL)
        return HUGE_VAL;
    return -loglik + 0.5 * squaredNorm(a, pr.q);
}

// The state at st.a; AL (q x q) is scratch.
void stateAt(const Problem &pr, State &st, double *AL)
{
    const ptrdiff_t p = pr.p, q = pr.q;
    pointAt(pr, st.a, st.y);
    double value = -HUGE_VAL;
    st.finite = loglikHessianColumns(*pr.s, st.y, pr.random, q, &value,
                                     st.gradient, st.columns, pr.memory);
    if (!st.finite) {
        st.f = HUGE_VAL;
        st.loglik = -HUGE_VAL;
        return;
    }
    st.loglik = value;
    st.f = -value + 0.5 * squaredNorm(st.a, q);
    // A L with A = -columns[random, ], then K = I + L' (A L).
    for (ptrdiff_t j = 0; j < q; ++j)
        for (ptrdiff_t i = 0; i < q; ++i) {
            double sum = 0.0;
            for (ptrdiff_t k = j; k < q; ++k)
                sum += -st.columns[pr.random[i] + p * k] * pr.L[k + q * j];
            AL[i + q * j] = sum;
        }
    for (ptrdiff_t j = 0; j < q; ++j)
        for (ptrdiff_t i = 0; i < q; ++i) {
            double sum = i == j ? 1.0 : 0.0;
            for (ptrdiff_t k = i; k < q; ++k)
                sum += pr.L[k + q * i] * AL[k + q * j];
            st.K[i + q * j] = sum;
        }
    for (ptrdiff_t j = 0; j < q; ++j)
        for (ptrdiff_t i = 0; i < j; ++i) {
            const double m = 0.5 * (st.K[i + q * j] + st.K[j + q * i]);
            st.K[i + q * j] = st.K[j + q * i] = m;
        }
    // g = -L' u + a, u the gradient at the random positions.
    for (ptrdiff_t j = 0; j < q; ++j) {
        double sum = 0.0;
        for (ptrdiff_t k = j; k < q; ++k)
            sum += pr.L[k + q * j] * st.gradient[pr.random[k]];
        st.g[j] = -sum + st.a[j];
    }
    st.finite = finite(st.f);
    for (ptrdiff_t i = 0; i < q * q; ++i)
        st.finite = st.finite && finite(st.K[i]);
}

// The eigenvalues (values) and eigenvectors (columns of vectors) of the
// symmetric n x n matrix m, by cyclic Jacobi rotations (work, n x n, is
// scratch): accurate to rounding for the few random constants of a
// series.
void symmetricEigen(ptrdiff_t n, const double *m, double *work,
                    double *values, double *vectors)
{
    for (ptrdiff_t i = 0; i < n * n; ++i) {
        work[i] = m[i];
        vectors[i] = 0.0;
    }
    for (ptrdiff_t i = 0; i < n; ++i)
        vectors[i + n * i] = 1.0;
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0.0;
        for (ptrdiff_t c = 1; c < n; ++c)
            for (ptrdiff_t r = 0; r < c; ++r)
                off += fabs(work[r + n * c]);
        if (off == 0.0)
            break;
        for (ptrdiff_t r = 0; r + 1 < n; ++r)
            for (ptrdiff_t c = r + 1; c < n; ++c) {
                const double arc = work[r + n * c];
                if (arc == 0.0)
                    continue;
                const double arr = work[r + n * r], acc = work[c + n * c];
                // Negligible beside both diagonal elements: it is 0.
                if (fabs(arr) + 100.0 * fabs(arc) == fabs(arr) &&
                    fabs(acc) + 100.0 * fabs(arc) == fabs(acc)) {
                    work[r + n * c] = work[c + n * r] = 0.0;
                    continue;
                }
                // The rotation by the angle whose tangent t is the smaller
                // root of t^2 + 2 theta t - 1 = 0 zeroes work[r, c].
                const double theta = (acc - arr) / (2.0 * arc);
                double t = fabs(theta) > 1e150
                               ? 0.5 / fabs(theta)
                               : 1.0 / (fabs(theta) +
                                        sqrt(theta * theta + 1.0));
                if (theta < 0.0)
                    t = -t;
                const double cs = 1.0 / sqrt(t * t + 1.0), sn = t * cs;
                for (ptrdiff_t k = 0; k < n; ++k) {
                    const double wr = work[k + n * r], wc = work[k + n * c];
                    work[k + n * r] = cs * wr - sn * wc;
                    work[k + n * c] = sn * wr + cs * wc;
                }
                for (ptrdiff_t k = 0; k < n; ++k) {
                    const double wr = work[r + n * k], wc = work[c + n * k];
                    work[r + n * k] = cs * wr - sn * wc;
                    work[c + n * k] = sn * wr + cs * wc;
                }
                work[r + n * c] = work[c + n * r] = 0.0;
                for (ptrdiff_t k = 0; k < n; ++k) {
                    const double vr = vectors[k + n * r],
                                 vc = vectors[k + n * c];
                    vectors[k + n * r] = cs * vr - sn * vc;
                    vectors[k + n * c] = sn * vr + cs * vc;
                }
            }
    }
    for (ptrdiff_t i = 0; i < n; ++i)
        values[i] = work[i + n * i];
}

// a with mean + L a = mode: forward substitution, 0 for a random constant
// whose SD is 0 (its row of L is 0, its value the mean).
void standardised(const Problem &pr, const double *mode, double *a)
{
    const ptrdiff_t q = pr.q;
    for (ptrdiff_t k = 0; k < q; ++k) {
        a[k] = 0.0;
        const double diagonal = pr.L[k + q * k];
        if (diagonal == 0.0)
            continue;
        double sum = 0.0;
        for (ptrdiff_t j = 0; j < k; ++j)
            sum += pr.L[k + q * j] * a[j];
        a[k] = ((mode[k] - pr.mean[k]) - sum) / diagonal;
    }
}

// What a call computes: the value only (probes of a limit), with its
// gradient, or with the details standard errors need.
enum Level { valueOnly = 0, withGradient = 1, withDetails = 2 };

// The warm start of a call from a predictor (what the last call at nearby
// arguments left, predictorLength() doubles): the arguments it was taken
// at (x, mean, L), its mode, and the mode's derivatives in them (by x,
// q x p; by the mean, q x q; by L, q x q x q, [, a, b] in L_ab).
ptrdiff_t predictorLength(ptrdiff_t p, ptrdiff_t q)
{
    return p + 2 * q + 2 * q * q + q * p + q * q * q;
}

// The mode the predictor gives at this call's arguments, to first order.
void predictedMode(const Problem &pr, const double *from, double *mode)
{
    const ptrdiff_t p = pr.p, q = pr.q;
    const double *x = from, *mean = x + p, *L = mean + q, *b = L + q * q,
                 *byX = b + q, *byMean = byX + q * p, *byFactor = byMean + q * q;
    for (ptrdiff_t i = 0; i < q; ++i)
        mode[i] = b[i];
    // The random elements of x are not arguments (they are set from a).
    for (ptrdiff_t j = 0; j < p; ++j) {
        bool random = false;
        for (ptrdiff_t k = 0; k < q; ++k)
            random = random || pr.random[k] == j;
        const double change = pr.x[j] - x[j];
        if (random || change == 0.0)
            continue;
        for (ptrdiff_t i = 0; i < q; ++i)
            mode[i] += byX[i + q * j] * change;
    }
    for (ptrdiff_t j = 0; j < q; ++j) {
        const double change = pr.mean[j] - mean[j];
        for (ptrdiff_t i = 0; i < q; ++i)
            mode[i] += byMean[i + q * j] * change;
    }
    for (ptrdiff_t b2 = 0; b2 < q; ++b2)
        for (ptrdiff_t a2 = b2; a2 < q; ++a2) {
            const double change = pr.L[a2 + q * b2] - L[a2 + q * b2];
            if (change == 0.0)
                continue;
            const double *d = byFactor + q * a2 + q * q * b2;
            for (ptrdiff_t i = 0; i < q; ++i)
                mode[i] += d[i] * change;
        }
}

// What a call returns (laplace_series() in R names them).
struct Result {
    double value, loglik, decrement;
    int steps, evaluations;
    bool converged;
    double *mode, *a, *gradient, *meanGradient, *factorGradient;
    // With the gradient, the predictor of the next call's warm start; with
    // details, H^-1, the eigenvalues of K and the modes' derivatives.
    double *predictor;
    double *covariance, *curvature, *byX, *byMean, *byFactor;
};

// The number of sweeps a call of loglikHessianColumns() (lanes 8) or
// loglikThirdAlong() (lanes 2) runs for count directions.
int sweepsFor(ptrdiff_t count, int lanes)
{
    if (count <= 2)
        return 1;
    return static_cast<int>((count + lanes - 1) / lanes);
}

void fillNA(double *to, ptrdiff_t count)
{
    for (ptrdiff_t i = 0; i < count; ++i)
        to[i] = NA_REAL;
}

// mode (or null) is a warm start, from (or null) a predictor of one.
void laplace(const Problem &pr, const double *mode, const double *from,
             Level level, Result &r)
{
    const ptrdiff_t p = pr.p, q = pr.q;
    State st = newState(p, q), next = newState(p, q);
    double *scratch = callWorkspace<double>(q * q);
    double *work = callWorkspace<double>(q * q);
    double *values = callWorkspace<double>(q);
    double *vectors = callWorkspace<double>(q * q);
    double *direction = callWorkspace<double>(q);
    double *candidate = callWorkspace<double>(q);
    double *rotated = callWorkspace<double>(q);
    double *predicted = callWorkspace<double>(q);
    r.evaluations = 0;

    // Warm start: the predicted mode, or the given one, whichever does
    // better, unless the mean does better still.
    for (ptrdiff_t k = 0; k < q; ++k)
        st.a[k] = 0.0;
    if (mode || from) {
        double best = objectiveAt(pr, st.a, st.y);
        ++r.evaluations;
        for (int which = 0; which < 2; ++which) {
            if (which == 0 ? !mode : !from)
                continue;
            if (which == 1)
                predictedMode(pr, from, predicted);
            standardised(pr, which == 0 ? mode : predicted, candidate);
            const double warm = objectiveAt(pr, candidate, st.y);
            ++r.evaluations;
            // The predicted mode wins a tie with the given one, and both
            // one with the mean.
            if (warm <= best) {
                best = warm;
                for (ptrdiff_t k = 0; k < q; ++k)
                    st.a[k] = candidate[k];
            }
        }
    }
    stateAt(pr, st, scratch);
    r.evaluations += sweepsFor(q, 8);
    r.steps = 0;
    r.converged = false;
    r.decrement = NA_REAL;
    double previous = HUGE_VAL;
    while (st.finite) {
        symmetricEigen(q, st.K, work, values, vectors);
        // A Newton step on K made positive definite: K is positive
        // definite near the mode; away from it the step still descends.
        double largest = 1.0;
        for (ptrdiff_t k = 0; k < q; ++k)
            largest = fabs(values[k]) > largest ? fabs(values[k]) : largest;
        for (ptrdiff_t m = 0; m < q; ++m) {
            double sum = 0.0;
            for (ptrdiff_t k = 0; k < q; ++k)
                sum += vectors[k + q * m] * st.g[k];
            const double curvature = fabs(values[m]) > 1e-8 * largest
                                         ? fabs(values[m])
                                         : 1e-8 * largest;
            rotated[m] = sum / curvature;
        }
        double decrement = 0.0;
        for (ptrdiff_t k = 0; k < q; ++k) {
            double sum = 0.0;
            for (ptrdiff_t m = 0; m < q; ++m)
                sum += vectors[k + q * m] * rotated[m];
            direction[k] = -sum;
            decrement += st.g[k] * direction[k];
        }
        decrement = -decrement / 2.0;
        r.decrement = decrement;
        if (decrement <= pr.tolerance ||
            (decrement <= modeRounding && decrement > 1e-3 * previous)) {
            r.converged = true;
            break;
        }
        previous = decrement;
        if (r.steps >= pr.maxSteps)
            break;
        double length = 1.0;
        bool accepted = false;
        for (int halving = 0; halving <= 30; ++halving) {
            for (ptrdiff_t k = 0; k < q; ++k)
                candidate[k] = st.a[k] + length * direction[k];
            // Near the mode the full step is taken: the change of f it
            // brings is then at the level of its rounding.
            if (decrement <= 1e-10) {
                accepted = true;
                break;
            }
            const double f = objectiveAt(pr, candidate, next.y);
            ++r.evaluations;
            if (f <= st.f) {
                accepted = true;
                break;
            }
            length /= 2.0;
        }
        if (!accepted)
            break;
        for (ptrdiff_t k = 0; k < q; ++k)
            next.a[k] = candidate[k];
        stateAt(pr, next, scratch);
        r.evaluations += sweepsFor(q, 8);
        copyState(next, st, p, q);
        ++r.steps;
    }

    r.loglik = st.loglik;
    for (ptrdiff_t k = 0; k < q; ++k) {
        r.a[k] = st.a[k];
        r.mode[k] = pr.mean[k] + factorTimes(pr, st.a, k);
    }
    r.value = HUGE_VAL;
    fillNA(r.gradient, p);
    fillNA(r.meanGradient, q);
    fillNA(r.factorGradient, q * q);
    bool positive = st.finite;
    if (positive) {
        symmetricEigen(q, st.K, work, values, vectors);
        for (ptrdiff_t k = 0; k < q; ++k)
            positive = positive && values[k] > 0.0;
    }
    double *third = callWorkspace<double>(p * q);
    double *directions = callWorkspace<double>(p * q);
    if (positive && level >= withGradient) {
        // The third derivatives along v_m = L e_m, (kappa_m, e_m) the
        // eigenpairs of K.
        for (ptrdiff_t i = 0; i < p * q; ++i)
            directions[i] = 0.0;
        for (ptrdiff_t m = 0; m < q; ++m)
            for (ptrdiff_t k = 0; k < q; ++k)
                directions[pr.random[k] + p * m] =
                    factorTimes(pr, vectors + q * m, k);
        positive = loglikThirdAlong(*pr.s, st.y, directions, q, third,
                                    pr.memory);
        r.evaluations += sweepsFor(q, 2);
    }
    if (!positive) {
        r.converged = false;
        return;
    }
    double logDeterminant = 0.0;
    for (ptrdiff_t m = 0; m < q; ++m)
        logDeterminant += log(values[m]);
    r.value = st.f + 0.5 * logDeterminant;
    if (level == valueOnly)
        return;

    // A (symmetrised), u, K^-1.
    double *A = callWorkspace<double>(q * q);
    double *u = callWorkspace<double>(q);
    double *kInverse = callWorkspace<double>(q * q);
    for (ptrdiff_t j = 0; j < q; ++j) {
        u[j] = st.gradient[pr.random[j]];
        for (ptrdiff_t i = 0; i < q; ++i)
            A[i + q * j] = -0.5 * (st.columns[pr.random[i] + p * j] +
                                   st.columns[pr.random[j] + p * i]);
    }
    for (ptrdiff_t j = 0; j < q; ++j)
        for (ptrdiff_t i = 0; i < q; ++i) {
            double sum = 0.0;
            for (ptrdiff_t m = 0; m < q; ++m)
                sum += vectors[i + q * m] * vectors[j + q * m] / values[m];
            kInverse[i + q * j] = sum;
        }
    // slope = sum_m third[, m] / kappa_m; t_R its random elements;
    // omega = K^-1 L' t_R; w = L omega.
    double *slope = callWorkspace<double>(p);
    for (ptrdiff_t i = 0; i < p; ++i) {
        double sum = 0.0;
        for (ptrdiff_t m = 0; m < q; ++m)
            sum += third[i + p * m] / values[m];
        slope[i] = sum;
    }
    double *ltR = callWorkspace<double>(q);
    double *omega = callWorkspace<double>(q);
    double *w = callWorkspace<double>(q);
    for (ptrdiff_t j = 0; j < q; ++j) {
        double sum = 0.0;
        for (ptrdiff_t k = j; k < q; ++k)
            sum += pr.L[k + q * j] * slope[pr.random[k]];
        ltR[j] = sum;
    }
    for (ptrdiff_t i = 0; i < q; ++i) {
        double sum = 0.0;
        for (ptrdiff_t j = 0; j < q; ++j)
            sum += kInverse[i + q * j] * ltR[j];
        omega[i] = sum;
    }
    for (ptrdiff_t k = 0; k < q; ++k)
        w[k] = factorTimes(pr, omega, k);

    // dc/dx = -dl/dx - t / 2 - (d2 l / dx db') w / 2, NA at the random
    // positions.
    for (ptrdiff_t i = 0; i < p; ++i) {
        double sum = 0.0;
        for (ptrdiff_t k = 0; k < q; ++k)
            sum += st.columns[i + p * k] * w[k];
        r.gradient[i] = -st.gradient[i] - 0.5 * slope[i] - 0.5 * sum;
    }
    for (ptrdiff_t k = 0; k < q; ++k)
        r.gradient[pr.random[k]] = NA_REAL;
    // dc/dmean = -u - t_R / 2 + A w / 2.
    for (ptrdiff_t i = 0; i < q; ++i) {
        double sum = 0.0;
        for (ptrdiff_t j = 0; j < q; ++j)
            sum += A[i + q * j] * w[j];
        r.meanGradient[i] = -u[i] - 0.5 * slope[pr.random[i]] + 0.5 * sum;
    }
    // dc/dL = (dc/dmean) a' + A L K^-1 - u omega' / 2, lower triangle.
    double *lk = callWorkspace<double>(q * q);  // L K^-1
    for (ptrdiff_t j = 0; j < q; ++j)
        for (ptrdiff_t i = 0; i < q; ++i) {
            double sum = 0.0;
            for (ptrdiff_t k = 0; k <= i; ++k)
                sum += pr.L[i + q * k] * kInverse[k + q * j];
            lk[i + q * j] = sum;
        }
    for (ptrdiff_t j = 0; j < q; ++j)
        for (ptrdiff_t i = 0; i < q; ++i) {
            if (i < j) {
                r.factorGradient[i + q * j] = 0.0;
                continue;
            }
            double sum = 0.0;
            for (ptrdiff_t k = 0; k < q; ++k)
                sum += A[i + q * k] * lk[k + q * j];
            r.factorGradient[i + q * j] = r.meanGradient[i] * st.a[j] + sum -
                                          0.5 * u[i] * omega[j];
        }

    // H^-1 = L K^-1 L' (symmetrised), H^-1 A, and the modes' derivatives:
    // in x, H^-1 (d2 l / db dx'); in the mean, I - H^-1 A; in L_ab,
    // e_a a_b + u_a (L K^-1)[, b] - a_b (H^-1 A)[, a]. They go into the
    // predictor, after the arguments and the mode.
    double *predictor = r.predictor;
    for (ptrdiff_t i = 0; i < p; ++i)
        predictor[i] = pr.x[i];
    for (ptrdiff_t k = 0; k < q; ++k) {
        predictor[p + k] = pr.mean[k];
        predictor[p + q + q * q + k] = r.mode[k];
    }
    for (ptrdiff_t j = 0; j < q; ++j)
        for (ptrdiff_t i = 0; i < q; ++i)
            predictor[p + q + i + q * j] = i < j ? 0.0 : pr.L[i + q * j];
    double *byX = predictor + p + 2 * q + q * q;
    double *byMean = byX + q * p;
    double *byFactor = byMean + q * q;
    double *covariance = callWorkspace<double>(q * q);
    for (ptrdiff_t j = 0; j < q; ++j)
        for (ptrdiff_t i = 0; i < q; ++i) {
            double sum = 0.0;
            for (ptrdiff_t k = 0; k <= j; ++k)
                sum += lk[i + q * k] * pr.L[j + q * k];
            covariance[i + q * j] = sum;
        }
    for (ptrdiff_t j = 0; j < q; ++j)
        for (ptrdiff_t i = 0; i < j; ++i) {
            const double m = 0.5 * (covariance[i + q * j] +
                                    covariance[j + q * i]);
            covariance[i + q * j] = covariance[j + q * i] = m;
        }
    double *hA = callWorkspace<double>(q * q);
    for (ptrdiff_t j = 0; j < q; ++j)
        for (ptrdiff_t i = 0; i < q; ++i) {
            double sum = 0.0;
            for (ptrdiff_t k = 0; k < q; ++k)
                sum += covariance[i + q * k] * A[k + q * j];
            hA[i + q * j] = sum;
            byMean[i + q * j] = (i == j ? 1.0 : 0.0) - sum;
        }
    for (ptrdiff_t j = 0; j < p; ++j)
        for (ptrdiff_t i = 0; i < q; ++i) {
            double sum = 0.0;
            for (ptrdiff_t k = 0; k < q; ++k)
                sum += covariance[i + q * k] * st.columns[j + p * k];
            byX[i + q * j] = sum;
        }
    for (ptrdiff_t i = 0; i < q * q * q; ++i)
        byFactor[i] = 0.0;
    for (ptrdiff_t j = 0; j < q; ++j)
        for (ptrdiff_t k = 0; k <= j; ++k) {
            double *d = byFactor + q * j + q * q * k;
            for (ptrdiff_t i = 0; i < q; ++i)
                d[i] = u[j] * lk[i + q * k] - st.a[k] * hA[i + q * j];
            d[j] += st.a[k];
        }
    if (level < withDetails)
        return;
    for (ptrdiff_t i = 0; i < q * q; ++i) {
        r.covariance[i] = covariance[i];
        r.byMean[i] = byMean[i];
    }
    for (ptrdiff_t m = 0; m < q; ++m)
        r.curvature[m] = values[m];
    for (ptrdiff_t i = 0; i < q * p; ++i)
        r.byX[i] = byX[i];
    for (ptrdiff_t i = 0; i < q * q * q; ++i)
        r.byFactor[i] = byFactor[i];
}

SEXP doubles(ptrdiff_t count, double **into)
{
    SEXP v = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(count));
    *into = REAL(v);
    return v;
}

SEXP matrixOf(int rows, int columns, double **into)
{
    SEXP v = Rf_allocMatrix(REALSXP, rows, columns);
    *into = REAL(v);
    return v;
}

} // namespace

extern "C" SEXP C_laplaceSeries(SEXP series, SEXP x, SEXP random, SEXP mean,
                                SEXP factor, SEXP mode, SEXP from, SEXP what)
{
    SeriesView s;
    readSeries(series, x, &s);
    const ptrdiff_t p = s.parameterCount;
    if (TYPEOF(random) != INTSXP || XLENGTH(random) < 1 ||
        XLENGTH(random) > p)
        Rf_error("'random' must be an integer vector of 1 to %lld positions",
                 static_cast<long long>(p));
    const ptrdiff_t q = XLENGTH(random);
    int *at = callWorkspace<int>(q);
    for (ptrdiff_t k = 0; k < q; ++k) {
        const int c = INTEGER(random)[k];
        if (c == NA_INTEGER || c < 1 || c > p)
            Rf_error("'random' element %lld is not a position from 1 to %lld",
                     static_cast<long long>(k + 1), static_cast<long long>(p));
        for (ptrdiff_t j = 0; j < k; ++j)
            if (at[j] == c - 1)
                Rf_error("'random' gives position %d twice", c);
        at[k] = c - 1;
    }
    if (TYPEOF(mean) != REALSXP || XLENGTH(mean) != q)
        Rf_error("'mean' must be a double vector of %lld elements",
                 static_cast<long long>(q));
    if (TYPEOF(factor) != REALSXP || !Rf_isMatrix(factor) ||
        Rf_nrows(factor) != q || Rf_ncols(factor) != q)
        Rf_error("'factor' must be a double %lld x %lld matrix",
                 static_cast<long long>(q), static_cast<long long>(q));
    if (!Rf_isNull(mode) && (TYPEOF(mode) != REALSXP || XLENGTH(mode) != q))
        Rf_error("'mode' must be NULL or a double vector of %lld elements",
                 static_cast<long long>(q));
    // The predictor holds q^3 doubles (and a detailed result as many):
    // their count must be a length R can hold before it is computed in
    // integers.
    const double q3 = static_cast<double>(q) * q * q;
    if (q3 + 6.0 * q * p > static_cast<double>(R_XLEN_T_MAX))
        Rf_error("'random' has %lld positions, too many for the predictor's "
                 "%.0f doubles", static_cast<long long>(q), q3);
    const ptrdiff_t length = predictorLength(p, q);
    if (!Rf_isNull(from) &&
        (TYPEOF(from) != REALSXP || XLENGTH(from) != length))
        Rf_error("'from' must be NULL or the predictor of a call with as "
                 "many random constants (%lld doubles)",
                 static_cast<long long>(length));
    if (TYPEOF(what) != REALSXP || XLENGTH(what) != 3 ||
        !(REAL(what)[0] == valueOnly || REAL(what)[0] == withGradient ||
          REAL(what)[0] == withDetails) ||
        !(REAL(what)[1] >= 0 && REAL(what)[1] <= 1e6) ||
        !(REAL(what)[2] >= 0 && REAL(what)[2] < HUGE_VAL))
        Rf_error("'what' must be three numbers: 0 (the value), 1 (its "
                 "gradient) or 2 (details); the most Newton steps; and "
                 "the tolerance of half their decrement");
    const Level level = static_cast<Level>(static_cast<int>(REAL(what)[0]));

    Problem pr;
    pr.s = &s;
    pr.x = REAL(x);
    pr.random = at;
    pr.p = p;
    pr.q = q;
    pr.mean = REAL(mean);
    pr.L = REAL(factor);
    pr.maxSteps = static_cast<int>(REAL(what)[1]);
    pr.tolerance = REAL(what)[2];
    pr.memory = 0;

    // The results, allocated before the work.
    const char *names[] = {"value", "loglik", "mode", "standardised",
                           "gradient", "meanGradient", "factorGradient",
                           "decrement", "steps", "converged", "evaluations",
                           "predictor", "covariance", "curvature",
                           "modeJacobian"};
    const int count = level == withDetails ? 15 : level == withGradient ? 12
                                                                        : 11;
    SEXP out = Rf_protect(Rf_allocVector(VECSXP, count));
    SEXP labels = Rf_protect(Rf_allocVector(STRSXP, count));
    for (int k = 0; k < count; ++k)
        SET_STRING_ELT(labels, k, Rf_mkChar(names[k]));
    Rf_setAttrib(out, R_NamesSymbol, labels);
    const int qi = static_cast<int>(q), pInt = static_cast<int>(p);
    Result r;
    double *value, *loglik, *decrement;
    SET_VECTOR_ELT(out, 0, doubles(1, &value));
    SET_VECTOR_ELT(out, 1, doubles(1, &loglik));
    SET_VECTOR_ELT(out, 2, doubles(q, &r.mode));
    SET_VECTOR_ELT(out, 3, doubles(q, &r.a));
    SET_VECTOR_ELT(out, 4, doubles(p, &r.gradient));
    SET_VECTOR_ELT(out, 5, doubles(q, &r.meanGradient));
    SET_VECTOR_ELT(out, 6, matrixOf(qi, qi, &r.factorGradient));
    SET_VECTOR_ELT(out, 7, doubles(1, &decrement));
    SEXP steps = Rf_allocVector(INTSXP, 1);
    SET_VECTOR_ELT(out, 8, steps);
    SEXP converged = Rf_allocVector(LGLSXP, 1);
    SET_VECTOR_ELT(out, 9, converged);
    SEXP evaluations = Rf_allocVector(INTSXP, 1);
    SET_VECTOR_ELT(out, 10, evaluations);
    r.predictor = callWorkspace<double>(length);
    if (level >= withGradient)
        SET_VECTOR_ELT(out, 11, doubles(length, &r.predictor));
    r.covariance = r.curvature = r.byX = r.byMean = r.byFactor = 0;
    if (level == withDetails) {
        SET_VECTOR_ELT(out, 12, matrixOf(qi, qi, &r.covariance));
        SET_VECTOR_ELT(out, 13, doubles(q, &r.curvature));
        SEXP jacobian = Rf_allocVector(VECSXP, 3);
        SET_VECTOR_ELT(out, 14, jacobian);
        SEXP parts = Rf_allocVector(STRSXP, 3);
        Rf_setAttrib(jacobian, R_NamesSymbol, parts);
        SET_STRING_ELT(parts, 0, Rf_mkChar("x"));
        SET_STRING_ELT(parts, 1, Rf_mkChar("mean"));
        SET_STRING_ELT(parts, 2, Rf_mkChar("factor"));
        SET_VECTOR_ELT(jacobian, 0, matrixOf(qi, pInt, &r.byX));
        SET_VECTOR_ELT(jacobian, 1, matrixOf(qi, qi, &r.byMean));
        SEXP cube = doubles(q * q * q, &r.byFactor);
        SET_VECTOR_ELT(jacobian, 2, cube);
        SEXP dim = Rf_protect(Rf_allocVector(INTSXP, 3));
        INTEGER(dim)[0] = INTEGER(dim)[1] = INTEGER(dim)[2] = qi;
        Rf_setAttrib(cube, R_DimSymbol, dim);
        Rf_unprotect(1);
    }

    // The only error the work can raise is R_alloc's, out of memory: the
    // lasting memory then stays marked in use, and later calls take their
    // own.
    pr.memory = lastingMemory(derivativeWorkspace(s));
    const bool own = pr.memory == lasting;
    laplace(pr, Rf_isNull(mode) ? 0 : REAL(mode),
            Rf_isNull(from) ? 0 : REAL(from), level, r);
    if (own)
        lastingBusy = false;

    *value = r.value;
    *loglik = r.loglik;
    *decrement = r.decrement;
    INTEGER(steps)[0] = r.steps;
    LOGICAL(converged)[0] = r.converged ? 1 : 0;
    INTEGER(evaluations)[0] = r.evaluations;
    if (r.value == HUGE_VAL)
        // Nothing more where the contribution is undefined.
        for (int k = 11; k < count; ++k)
            SET_VECTOR_ELT(out, k, R_NilValue);
    Rf_unprotect(2);
    return out;
}
