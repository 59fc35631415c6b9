/*
 * Turns the parameter vector into the scalars and heap tables that the recursion reads. Decoding
 * runs from the six scalars through the two category tables to the constants derived from the
 * rates. A successfully decoded model owns its tables until releaseParameters frees them.
 */
#include "parameters.h"

#include <math.h>
#include <stddef.h>
#include <stdlib.h>

// The decoding formulas are those of kernel.h, which the fit library uses
// as well.
#include "kernel.h"

bool decodeParameters(const double *params, int retentionCount,
                      int multiplierCount, ModelParameters *model)
{
    kernel::decodeConstants(params, *model);

    // Cleared before any early return, so a failed decode leaves pointers that free accepts. A
    // table with a count below 1 stays null, and fillRows then points at a reference value
    // instead.
    model->retentionTable = nullptr;
    model->multiplierTable = nullptr;

    if (retentionCount >= 1) {
        double *table = static_cast<double *>(
            malloc(static_cast<size_t>(retentionCount) * sizeof(double)));
        if (table == nullptr)
            return false;
        const double *block = params + 6;
        for (int j = 0; j < retentionCount; ++j)
            table[j] = kernel::fractionOf(block[j]);
        model->retentionTable = table;
    }

    // Starts at 1 because categories below 2 use multiplier 1: entries 0.5 and 0.8 leave the
    // maximum at 1, while 0.5 and 1.7 raise it to 1.7.
    double maxMultiplier = 1.0;
    if (multiplierCount >= 1) {
        double *table = static_cast<double *>(
            malloc(static_cast<size_t>(multiplierCount) * sizeof(double)));
        if (table == nullptr) {
            free(model->retentionTable);
            model->retentionTable = nullptr;
            return false;
        }
        // The multiplier block sits right behind the retention block.
        const double *block = params + 6 + static_cast<ptrdiff_t>(
            retentionCount > 0 ? retentionCount : 0);
        for (int k = 0; k < multiplierCount; ++k) {
            table[k] = kernel::multiplierOf(block[k]);
            // Strict comparison: a NaN entry never becomes the maximum.
            if (table[k] > maxMultiplier)
                maxMultiplier = table[k];
        }
        model->multiplierTable = table;
    }
    model->maxMultiplier = maxMultiplier;

    kernel::deriveRateConstants(*model);
    return true;
}

void releaseParameters(ModelParameters *model)
{
    // Nulling each pointer after free makes a second release of the same model harmless.
    free(model->multiplierTable);
    model->multiplierTable = nullptr;
    free(model->retentionTable);
    model->retentionTable = nullptr;
}
