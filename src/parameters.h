// Decoding of the unbounded parameter vector into the model's constants,
// and the two category lookups.
#ifndef TRUDAVEXT_PARAMETERS_H
#define TRUDAVEXT_PARAMETERS_H

struct ModelParameters {
    double timeOffset;        // T0: shift added to every observation time
    double firstRate;         // k1: rate out of the first compartment
    double secondRate;        // k2: rate out of the second compartment
    double defaultRetention;  // fraction kept by retention category 0
    double productionScale;   // a
    double dispersion;        // q

    double *retentionTable;   // nR fractions, or null when nR < 1
    double *multiplierTable;  // nM multipliers, or null when nM < 1
    double maxMultiplier;     // Mx = max(1, multipliers); NaN never wins

    // Derived once per call for the recursion.
    double transitionFactor;  // F = k1 / (k1 - k2)
    double inverseFirstRate;  // 1 / k1
    double inverseSecondRate; // 1 / k2
    double negFirstRate;      // -k1
    double negSecondRate;     // -k2
};

// Fills *model from params, which holds at least 6 + retentionCount +
// multiplierCount doubles:
//   [0] log timeOffset, [1] log firstRate, [2] log secondRate,
//   [3] log(-log defaultRetention), [4] log productionScale,
//   [5] log dispersion, then retentionCount entries log(-log f) and
//   multiplierCount entries log m.
// The two tables are taken with malloc. Returns false, with nothing left
// allocated, if either cannot be had.
bool decodeParameters(const double *params, int retentionCount,
                      int multiplierCount, ModelParameters *model);

// Gives back the tables of a decoded model: multipliers, then retention.
void releaseParameters(ModelParameters *model);

// Multiplier of category c: 1 for the reference categories c <= 1, else
// entry c - 2 of the table.
inline double multiplierOf(const ModelParameters &model, int category)
{
    return category <= 1 ? 1.0 : model.multiplierTable[category - 2];
}

// Retention fraction of category c: the default for c <= 0, else entry
// c - 1 of the table.
inline double retentionOf(const ModelParameters &model, int category)
{
    return category <= 0 ? model.defaultRetention
                         : model.retentionTable[category - 1];
}

#endif
