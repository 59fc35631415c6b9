#include "parameters.h"

#include <math.h>
#include <stddef.h>
#include <stdlib.h>

#include "kernel.h"

using kernel::fractionOf;

bool decodeParameters(const double *params, int retentionCount,
                      int multiplierCount, ModelParameters *model)
{
    model->timeOffset = exp(params[0]);
    model->productionScale = exp(params[4]);
    model->firstRate = exp(params[1]);
    model->secondRate = exp(params[2]);
    model->defaultRetention = fractionOf(params[3]);

    model->retentionTable = nullptr;
    model->multiplierTable = nullptr;

    if (retentionCount >= 1) {
        double *table = static_cast<double *>(
            malloc(static_cast<size_t>(retentionCount) * sizeof(double)));
        if (table == nullptr)
            return false;
        const double *block = params + 6;
        for (int j = 0; j < retentionCount; ++j)
            table[j] = fractionOf(block[j]);
        model->retentionTable = table;
    }

    model->dispersion = exp(params[5]);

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
            table[k] = exp(block[k]);
            // Strict comparison: a NaN entry never becomes the maximum.
            if (table[k] > maxMultiplier)
                maxMultiplier = table[k];
        }
        model->multiplierTable = table;
    }
    model->maxMultiplier = maxMultiplier;

    model->inverseSecondRate = 1.0 / model->secondRate;
    model->inverseFirstRate = 1.0 / model->firstRate;
    model->transitionFactor =
        kernel::transitionFactor(model->firstRate, model->secondRate);
    model->negFirstRate = -model->firstRate;
    model->negSecondRate = -model->secondRate;
    return true;
}

void releaseParameters(ModelParameters *model)
{
    free(model->multiplierTable);
    model->multiplierTable = nullptr;
    free(model->retentionTable);
    model->retentionTable = nullptr;
}
