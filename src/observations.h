// Plain views shared by the boundary and the recursion: what one call
// observes, and the matrix it fills. Neither owns the memory it points to.
#ifndef TRUDAVEXT_OBSERVATIONS_H
#define TRUDAVEXT_OBSERVATIONS_H

#include <stddef.h>

// The call's read-only view of its arguments. The arrays belong to R.
struct ObservationInputs {
    int obsCount;                 // n, the number of observations and rows
    const double *obsTimes;       // n observation times, unshifted
    const int *multiplierIndex;   // n multiplier categories
    const int *retentionIndex;    // n retention categories
    int multiplierCount;          // nM, entries of the multiplier table
    int retentionCount;           // nR, entries of the retention table
};

// Column-major block of doubles owned by R, with as many columns as the
// recursion that fills it: row i, column j (both from 0) lies at
// data[i + rows * j]. rows is a ptrdiff_t so that rows * j is formed in 64
// bits.
struct ResultMatrix {
    double *data;
    ptrdiff_t rows;
};

#endif
