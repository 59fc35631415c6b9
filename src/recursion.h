// The per-observation recursion that fills the result matrix.
#ifndef TRUDAVEXT_RECURSION_H
#define TRUDAVEXT_RECURSION_H

#include "observations.h"
#include "parameters.h"

// Carried from one observation to the next; all zero before the first.
struct RecursionState {
    double retained;          // U: reservoir content after the last observation
    double previousTime;      // P: shifted time of the last observation
    double retainedVariance;  // V: variance carried with U
};

// Columns of the result, counted from 0.
enum ResultColumn {
    colOutput, colFractionFirst, colFractionSecond, colFractionThird,
    colProduced, colRetained, colProportionalVariance, colPropagatedVariance,
    colTotalVariance, colPartitionVariance, colMultiplier,
    colMeanSecondFraction, colMultiplierVariance, colProductionVariance,
    colCarriedVariance, colRateVariance,
    baseColumnCount = colRateVariance,
    extendedColumnCount = colRateVariance + 1
};

// Rows 0 .. obs.obsCount - 1 of a matrix with baseColumnCount columns.
void fillBaseRecursion(const ModelParameters &model,
                       const ObservationInputs &obs, ResultMatrix &result);

// The same rows with the rate-squared term added: extendedColumnCount
// columns.
void fillExtendedRecursion(const ModelParameters &model,
                           const ObservationInputs &obs, ResultMatrix &result);

#endif
