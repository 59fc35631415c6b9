#include "arguments.h"

ObservationInputs readArguments(const CallArguments &args)
{
    ObservationInputs obs;
    obs.obsCount = INTEGER(args.obsCount)[0];
    obs.obsTimes = REAL(args.obsTimes);
    obs.multiplierCount = INTEGER(args.multiplierCount)[0];
    obs.multiplierIndex = INTEGER(args.multiplierIndex);
    obs.retentionCount = INTEGER(args.retentionCount)[0];
    obs.retentionIndex = INTEGER(args.retentionIndex);
    return obs;
}
