// Reading the seven arguments of an entry point into ObservationInputs.
#ifndef TRUDAVEXT_ARGUMENTS_H
#define TRUDAVEXT_ARGUMENTS_H

#define R_NO_REMAP
#include <Rinternals.h>

#include "observations.h"

// The arguments of one call, in the order of the entry points.
struct CallArguments {
    SEXP params;
    SEXP obsTimes;
    SEXP multiplierIndex;
    SEXP multiplierCount;
    SEXP retentionIndex;
    SEXP retentionCount;
    SEXP obsCount;
};

// The call's view of its arguments. Raises an R error when they are not
// what the model needs; it runs before the call owns any resource.
ObservationInputs readArguments(const CallArguments &args);

#endif
