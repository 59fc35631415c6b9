#ifndef TRUDAVEXT_FIT_SAME_H
#define TRUDAVEXT_FIT_SAME_H

#define R_NO_REMAP
#include <Rinternals.h>

extern "C" {

// TRUE when the lists a and b hold the same values, element by element:
// numbers and codes bit for bit, with the same attributes.
SEXP C_sameData(SEXP a, SEXP b);

}

#endif
