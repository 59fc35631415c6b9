// Whether a call's data are those the R layer converted last: the
// comparison of its conversion cache. identical() compares doubles one by
// one with their NaN payloads in mind, about 10 ns each, which at 100,000
// observations costs nearly as much as the model; the cache wants the
// same bits, which memcmp() reads at memory speed.
#define R_NO_REMAP
#include <Rinternals.h>

#include <string.h>

#include "same.h"

namespace {

// Doubles, integers, logicals and factors by their bits and attributes;
// anything else as identical(num.eq = FALSE) compares it.
bool sameValue(SEXP a, SEXP b)
{
    // identical()'s flags with num.eq = FALSE: doubles by their bits.
    const int bitwise = 1;
    if (a == b)
        return true;
    if (TYPEOF(a) != TYPEOF(b))
        return false;
    size_t size = 0;
    switch (TYPEOF(a)) {
    case REALSXP: size = sizeof(double); break;
    case INTSXP: size = sizeof(int); break;
    case LGLSXP: size = sizeof(int); break;
    default: return R_compute_identical(a, b, bitwise);
    }
    const R_xlen_t n = XLENGTH(a);
    if (XLENGTH(b) != n)
        return false;
    if (n > 0) {
        const void *x = TYPEOF(a) == REALSXP ? static_cast<const void *>(REAL(a))
                                             : static_cast<const void *>(INTEGER(a));
        const void *y = TYPEOF(b) == REALSXP ? static_cast<const void *>(REAL(b))
                                             : static_cast<const void *>(INTEGER(b));
        if (memcmp(x, y, static_cast<size_t>(n) * size) != 0)
            return false;
    }
    return R_compute_identical(ATTRIB(a), ATTRIB(b), bitwise);
}

} // namespace

extern "C" SEXP C_sameData(SEXP a, SEXP b)
{
    if (TYPEOF(a) != VECSXP)
        Rf_error("'a' must be a list (the data to compare), not of type '%s'",
                 Rf_type2char(TYPEOF(a)));
    if (TYPEOF(b) != VECSXP)
        Rf_error("'b' must be a list (the data to compare), not of type '%s'",
                 Rf_type2char(TYPEOF(b)));
    const R_xlen_t n = XLENGTH(a);
    bool same = XLENGTH(b) == n;
    for (R_xlen_t i = 0; same && i < n; ++i)
        same = sameValue(VECTOR_ELT(a, i), VECTOR_ELT(b, i));
    return Rf_ScalarLogical(same);
}
