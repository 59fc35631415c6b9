#include "arguments.h"

#include <limits.h>

// Every check runs before the call allocates anything, so an error raised
// here leaves nothing behind. Messages name the argument as the caller
// passes it.

namespace {

void requireType(SEXP x, SEXPTYPE type, const char *name)
{
    if (TYPEOF(x) != type)
        Rf_error("'%s' must be %s vector, not of type '%s'", name,
                 type == REALSXP ? "a double" : "an integer",
                 Rf_type2char(TYPEOF(x)));
}

// A count: the first element of an integer vector, neither NA nor negative.
int readCount(SEXP x, const char *name)
{
    requireType(x, INTSXP, name);
    if (XLENGTH(x) < 1)
        Rf_error("'%s' must hold at least one element", name);
    const int count = INTEGER(x)[0];
    if (count == NA_INTEGER)
        Rf_error("'%s' must not be NA", name);
    if (count < 0)
        Rf_error("'%s' must not be negative, but is %d", name, count);
    return count;
}

void requireObservations(SEXP x, int obsCount, const char *name)
{
    if (XLENGTH(x) < obsCount)
        Rf_error("'%s' holds %lld elements, fewer than obsCount = %d", name,
                 static_cast<long long>(XLENGTH(x)), obsCount);
}

// Categories above largest select no table entry. Categories at or below
// the reference, NA (INT_MIN) included, need no check.
void requireCategories(const int *category, int obsCount, long long largest,
                       const char *name, const char *largestIs)
{
    if (largest >= INT_MAX)
        return;
    const int limit = static_cast<int>(largest);
    // A branch-free maximum first: it vectorises, and the search for the
    // first offender runs only when there is one.
    int highest = INT_MIN;
    for (int i = 0; i < obsCount; ++i)
        highest = category[i] > highest ? category[i] : highest;
    if (highest <= limit)
        return;
    for (int i = 0; i < obsCount; ++i) {
        if (category[i] > limit)
            Rf_error("'%s'[%d] is %d, above the largest category %d (%s)",
                     name, i + 1, category[i], limit, largestIs);
    }
}

} // namespace

ObservationInputs readArguments(const CallArguments &args)
{
    requireType(args.params, REALSXP, "params");
    requireType(args.obsTimes, REALSXP, "obsTimes");
    requireType(args.multiplierIndex, INTSXP, "multiplierIndex");
    const int multiplierCount = readCount(args.multiplierCount,
                                          "multiplierCount");
    requireType(args.retentionIndex, INTSXP, "retentionIndex");
    const int retentionCount = readCount(args.retentionCount,
                                         "retentionCount");
    const int obsCount = readCount(args.obsCount, "obsCount");

    // 64-bit sum: the two counts may each be near INT_MAX.
    const long long paramsNeeded = 6LL + retentionCount + multiplierCount;
    if (static_cast<long long>(XLENGTH(args.params)) < paramsNeeded)
        Rf_error("'params' holds %lld elements, fewer than "
                 "6 + retentionCount + multiplierCount = %lld",
                 static_cast<long long>(XLENGTH(args.params)), paramsNeeded);
    requireObservations(args.obsTimes, obsCount, "obsTimes");
    requireObservations(args.multiplierIndex, obsCount, "multiplierIndex");
    requireObservations(args.retentionIndex, obsCount, "retentionIndex");

    ObservationInputs obs;
    obs.obsCount = obsCount;
    obs.obsTimes = REAL(args.obsTimes);
    obs.multiplierCount = multiplierCount;
    obs.multiplierIndex = INTEGER(args.multiplierIndex);
    obs.retentionCount = retentionCount;
    obs.retentionIndex = INTEGER(args.retentionIndex);

    requireCategories(obs.multiplierIndex, obsCount, multiplierCount + 1LL,
                      "multiplierIndex", "multiplierCount + 1");
    requireCategories(obs.retentionIndex, obsCount, retentionCount,
                      "retentionIndex", "retentionCount");
    return obs;
}
