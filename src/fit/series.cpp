#include "series.h"

#include <limits.h>
#include <stdio.h>

namespace {

// Positions in the R list, so the order must match the one the R layer builds. The last enumerator
// is their number, 6, and serves as the length required of the list.
enum SeriesElement {
    elTimes, elMultiplier, elRetention, elLayout, elObserved, elConstant,
    seriesElements
};

const char *const elementNames[seriesElements] = {
    "times", "multiplier", "retention", "layout", "observed", "constant"};

const SEXPTYPE elementTypes[seriesElements] = {
    REALSXP, INTSXP, INTSXP, INTSXP, REALSXP, REALSXP};

// The element k of the series, of its type and of length length (any for
// -1).
SEXP elementOf(SEXP series, int k, R_xlen_t length)
{
    SEXP e = VECTOR_ELT(series, k);
    if (TYPEOF(e) != elementTypes[k])
        Rf_error("'series' element %d (%s) has the wrong type: %s, not %s",
                 k + 1, elementNames[k], Rf_type2char(TYPEOF(e)),
                 Rf_type2char(elementTypes[k]));
    if (length >= 0 && XLENGTH(e) != length)
        Rf_error("'series' element %d (%s) has the wrong length: %lld, not "
                 "%lld", k + 1, elementNames[k],
                 static_cast<long long>(XLENGTH(e)),
                 static_cast<long long>(length));
    return e;
}

// An integer as R prints it, NA included.
struct IntegerText {
    char text[16];
};
IntegerText integerText(int v)
{
    IntegerText t;
    if (v == NA_INTEGER)
        snprintf(t.text, sizeof t.text, "NA");
    else
        snprintf(t.text, sizeof t.text, "%d", v);
    return t;
}

// The first row whose category lies outside first .. last (there is one).
void categoryError(const int *codes, int k, int first, int last)
{
    ptrdiff_t i = 0;
    while (codes[i] >= first && codes[i] <= last)
        ++i;
    Rf_error("'series' element %d (%s) is %s at row %lld, beyond its "
             "table: the categories are %d to %d", k + 1, elementNames[k],
             integerText(codes[i]).text, static_cast<long long>(i + 1), first,
             last);
}

} // namespace

void readSeries(SEXP series, SEXP x, SeriesView *s, long long columns)
{
    if (TYPEOF(series) != VECSXP || XLENGTH(series) != seriesElements)
        Rf_error("'series' must be a list of %d elements (a prepared "
                 "series), not %s of length %lld",
                 static_cast<int>(seriesElements),
                 Rf_type2char(TYPEOF(series)),
                 static_cast<long long>(Rf_xlength(series)));
    SEXP times = elementOf(series, elTimes, -1);
    const R_xlen_t n = XLENGTH(times);
    // A series of no rows has no first block for the sweeps to start in.
    if (n < 1)
        Rf_error("'series' has no rows: a prepared series holds at least "
                 "one observation");
    SEXP multiplier = elementOf(series, elMultiplier, n);
    SEXP retention = elementOf(series, elRetention, n);
    SEXP layout = elementOf(series, elLayout, 3);
    SEXP observed = elementOf(series, elObserved, n);
    SEXP constant = elementOf(series, elConstant, 1);
    const int *counts = INTEGER(layout);
    const char *const countNames[3] = {"multiplierCount", "retentionCount",
                                       "rateTerm"};
    for (int j = 0; j < 3; ++j)
        if (counts[j] == NA_INTEGER || counts[j] < 0 || (j == 2 && counts[j] > 1))
            Rf_error("'series' element 4 (layout) has %s %s: %s",
                     countNames[j], integerText(counts[j]).text,
                     j == 2 ? "it is 0 or 1" : "table sizes are 0 or more");
    s->n = n;
    s->times = REAL(times);
    s->multiplier = INTEGER(multiplier);
    s->retention = INTEGER(retention);
    s->multiplierCount = counts[0];
    s->retentionCount = counts[1];
    s->rateTerm = counts[2] == 1;
    s->observed = REAL(observed);
    s->constant = REAL(constant)[0];
    // 64-bit: each count may be near INT_MAX. The routines give matrices
    // of p rows, whose dimensions are ints.
    const long long p = 6LL + s->retentionCount + s->multiplierCount;
    if (p > INT_MAX)
        Rf_error("'series' element 4 (layout) gives %lld parameters, more "
                 "than a matrix can have rows", p);
    s->parameterCount = static_cast<ptrdiff_t>(p);
    if (TYPEOF(x) != REALSXP)
        Rf_error("'x' must be a double vector, not of type '%s'",
                 Rf_type2char(TYPEOF(x)));
    // p and columns are each at most about 2^31, so their product fits.
    if (static_cast<long long>(XLENGTH(x)) != p * columns)
        Rf_error("'x' has %lld elements, but the series needs %lld x (6 + %d + %d)",
                 static_cast<long long>(XLENGTH(x)), columns,
                 s->retentionCount, s->multiplierCount);
    // A category outside its table would be read past the table's end:
    // the multiplier's are 0 to multiplierCount + 1 (0 and 1 the
    // reference), retention's 0 (the default) to retentionCount. One
    // branch-free pass over both (it vectorises); the search for the
    // offender runs only when there is one.
    const long long largestM = s->multiplierCount + 1LL;
    const int limitM = largestM >= INT_MAX ? INT_MAX
                                           : static_cast<int>(largestM);
    const int limitR = s->retentionCount;
    int highestM = INT_MIN, highestR = INT_MIN;
    int lowestM = INT_MAX, lowestR = INT_MAX;
    for (ptrdiff_t i = 0; i < s->n; ++i) {
        highestM = s->multiplier[i] > highestM ? s->multiplier[i] : highestM;
        highestR = s->retention[i] > highestR ? s->retention[i] : highestR;
        lowestM = s->multiplier[i] < lowestM ? s->multiplier[i] : lowestM;
        lowestR = s->retention[i] < lowestR ? s->retention[i] : lowestR;
    }
    if (highestM > limitM || lowestM < 0)
        categoryError(s->multiplier, elMultiplier, 0, limitM);
    if (highestR > limitR || lowestR < 0)
        categoryError(s->retention, elRetention, 0, limitR);
}
