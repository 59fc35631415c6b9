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

// The value of a category: entry (category - first) of the table for
// categories from first on, the reference value below them (NA, which is
// INT_MIN, included). Multipliers: first = 2, reference 1. Retention:
// first = 1, reference defaultRetention.
//
// entries[0] is read whatever the category, so entries must point at one
// readable double even for an empty table; the load and the choice are
// branch-free because categories come in no predictable order.
inline double categoryValue(const double *entries, int category, int first,
                            double reference)
{
    const unsigned inTable = category >= first;
    // Index 0 below the table; unsigned, so that NA - first wraps instead of
    // overflowing before it is masked away.
    const unsigned index =
        (static_cast<unsigned>(category) - static_cast<unsigned>(first)) &
        (0u - inTable);
    const double choice[2] = {reference, entries[index]};
    return choice[inTable];
}

#endif
