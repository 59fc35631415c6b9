/*
 * Turns the R list of a prepared series into plain pointers and counts, and raises an R error for
 * one whose shape does not fit. The checks build on each other: types before a data pointer is
 * taken, lengths before the layout's entries are read, and the counts before the parameter count
 * and category limits derived from them. The view borrows R's memory, so the series must stay
 * reachable for as long as the view is used.
 */
#include "series.h"

#include <limits.h>

namespace {

// Positions in the R list, so the order must match the one the R layer builds. The last enumerator
// is their number, 6, and serves as the length required of the list.
enum SeriesElement {
    elTimes, elMultiplier, elRetention, elLayout, elObserved, elConstant,
    seriesElements
};

} // namespace

void readSeries(SEXP series, SEXP x, SeriesView *s, long long columns)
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
    // Rf_error() does not return, so a failure further down never hands the caller a half-checked
    // view.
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
    // p and columns are each at most about 2^31, so their product fits.
    if (static_cast<long long>(XLENGTH(x)) != p * columns)
        Rf_error("'x' has %lld elements, but the series needs %lld x (6 + %d + %d)",
                 static_cast<long long>(XLENGTH(x)), columns,
                 s->retentionCount, s->multiplierCount);
    // A category beyond its table would be read past the table's end. One
    // branch-free pass over both (it vectorises); the search for the
    // offender runs only when there is one.
    const long long largestM = s->multiplierCount + 1LL;
    // Multiplier category 2 is entry 0 of the table: with 3 multipliers the categories 2 to 4 are
    // entries 0 to 2, and the limit is 4. A count of INT_MAX would give a limit beyond int, hence
    // the cap.
    const int limitM = largestM >= INT_MAX ? INT_MAX
                                           : static_cast<int>(largestM);
    // Retention category 1 is entry 0, so the highest category equals the count.
    const int limitR = s->retentionCount;
    // Starting from INT_MIN lets an empty series pass. Only the upper end is tested, since a
    // category below the first stands for the reference multiplier or the default retention.
    int highestM = INT_MIN, highestR = INT_MIN;
    for (ptrdiff_t i = 0; i < s->n; ++i) {
        highestM = s->multiplier[i] > highestM ? s->multiplier[i] : highestM;
        highestR = s->retention[i] > highestR ? s->retention[i] : highestR;
    }
    if (highestM > limitM || highestR > limitR)
        Rf_error("the prepared series has a category beyond its table");
}

