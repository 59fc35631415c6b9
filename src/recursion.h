// The per-observation recursion that fills the result matrix, with and
// without the rate term.
#ifndef TRUDAVEXT_RECURSION_H
#define TRUDAVEXT_RECURSION_H

#include "observations.h"
#include "parameters.h"

// Columns of the result, counted from 0. The rate term's column is the last,
// so that the matrix without it is the first baseColumnCount columns.
enum ResultColumn {
    colOutput, colFractionFirst, colFractionSecond, colFractionThird,
    colProduced, colRetained, colProportionalVariance, colPropagatedVariance,
    colTotalVariance, colPartitionVariance, colMultiplier,
    colMeanSecondFraction, colMultiplierVariance, colProductionVariance,
    colCarriedVariance, colRateVariance
};

const int baseColumnCount = 15;
const int rateTermColumnCount = 16;
static_assert(baseColumnCount == colRateVariance &&
                  rateTermColumnCount == colRateVariance + 1,
              "the rate term adds one column, the last");

// One variant of the recursion: the number of columns of its matrix, and
// the function that fills rows 0 .. obs.obsCount - 1 of such a matrix.
struct Recursion {
    int columns;
    void (*fill)(const ModelParameters &model, const ObservationInputs &obs,
                 const ResultMatrix &result);
};

extern const Recursion baseRecursion;      // C_Trudavex
extern const Recursion rateTermRecursion;  // C_TrudavexWOt

#endif
