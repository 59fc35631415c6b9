// Memory a call of the fit library works in: R's, reclaimed when the call
// returns or an error unwinds it, so that nothing with a destructor is
// ever jumped over.
#ifndef TRUDAVEXTFIT_WORKSPACE_H
#define TRUDAVEXTFIT_WORKSPACE_H

#include <stddef.h>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "series.h"

// count elements of T (at least one) from R_alloc.
template <typename T>
inline T *callWorkspace(ptrdiff_t count)
{
    return reinterpret_cast<T *>(
        R_alloc(static_cast<size_t>(count > 0 ? count : 1), sizeof(T)));
}

// The decoded tables of a series (retentionCount + multiplierCount
// elements): on the stack when they are small, as they usually are.
template <typename T>
struct Tables {
    static const ptrdiff_t local = 16;
    T own[local];
    T *data;
    explicit Tables(const SeriesView &s)
    {
        const ptrdiff_t count =
            static_cast<ptrdiff_t>(s.retentionCount) + s.multiplierCount;
        data = count <= local ? own : callWorkspace<T>(count);
    }
};

#endif
