#include "entry_points.h"

#include "arguments.h"
#include "parameters.h"
#include "recursion.h"

namespace {

// One call from start to finish. Only plain structs live on this frame, so
// an R error raised here unwinds nothing that has a destructor.
SEXP evaluate(const CallArguments &args, const Recursion &recursion)
{
    // Argument errors are raised before the call holds anything.
    const ObservationInputs obs = readArguments(args);

    SEXP matrix = Rf_protect(
        Rf_allocMatrix(REALSXP, obs.obsCount, recursion.columns));
    const ResultMatrix result = {REAL(matrix), obs.obsCount};

    ModelParameters model;
    if (!decodeParameters(REAL(args.params), obs.retentionCount,
                          obs.multiplierCount, &model)) {
        // decodeParameters has already given back any table it took; the
        // protection is dropped by R as the error unwinds.
        Rprintf("erreur malloc\n");
        Rf_error("cannot allocate the parameter tables "
                 "(retentionCount = %d, multiplierCount = %d)",
                 obs.retentionCount, obs.multiplierCount);
    }

    if (obs.obsCount >= 1)
        recursion.fill(model, obs, result);

    releaseParameters(&model);
    Rf_unprotect(1);
    return matrix;
}

} // namespace

extern "C" SEXP C_Trudavex(SEXP params, SEXP obsTimes, SEXP multiplierIndex,
                           SEXP multiplierCount, SEXP retentionIndex,
                           SEXP retentionCount, SEXP obsCount)
{
    const CallArguments args = {params, obsTimes, multiplierIndex,
                                multiplierCount, retentionIndex,
                                retentionCount, obsCount};
    return evaluate(args, baseRecursion);
}

extern "C" SEXP C_TrudavexWOt(SEXP params, SEXP obsTimes, SEXP multiplierIndex,
                              SEXP multiplierCount, SEXP retentionIndex,
                              SEXP retentionCount, SEXP obsCount)
{
    const CallArguments args = {params, obsTimes, multiplierIndex,
                                multiplierCount, retentionIndex,
                                retentionCount, obsCount};
    return evaluate(args, rateTermRecursion);
}
