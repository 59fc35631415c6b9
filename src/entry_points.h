// The library's two entry points, called from R with .Call.
#ifndef TRUDAVEXT_ENTRY_POINTS_H
#define TRUDAVEXT_ENTRY_POINTS_H

#define R_NO_REMAP
#include <Rinternals.h>
#include <R_ext/Visibility.h>

extern "C" {

// n x 15 matrix of output means and variance components.
attribute_visible SEXP C_Trudavex(SEXP params, SEXP obsTimes,
                                  SEXP multiplierIndex, SEXP multiplierCount,
                                  SEXP retentionIndex, SEXP retentionCount,
                                  SEXP obsCount);

// n x 16 matrix: the same with the rate-squared variance term added.
attribute_visible SEXP C_TrudavexWOt(SEXP params, SEXP obsTimes,
                                     SEXP multiplierIndex, SEXP multiplierCount,
                                     SEXP retentionIndex, SEXP retentionCount,
                                     SEXP obsCount);
}

#endif
