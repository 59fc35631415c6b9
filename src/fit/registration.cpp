// The library's routines are registered with R and found only through the
// registration: no symbol but R_init_TrudavexTfit is visible, and R looks
// up no routine by name.
#define R_NO_REMAP
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include "derivatives.h"
#include "likelihood.h"
#include "same.h"

namespace {

const R_CallMethodDef callRoutines[] = {
    {"C_seriesLoglik", reinterpret_cast<DL_FUNC>(&C_seriesLoglik), 2},
    {"C_seriesLoglikColumns",
     reinterpret_cast<DL_FUNC>(&C_seriesLoglikColumns), 2},
    {"C_seriesLoglikGradient",
     reinterpret_cast<DL_FUNC>(&C_seriesLoglikGradient), 2},
    {"C_seriesLoglikHessian",
     reinterpret_cast<DL_FUNC>(&C_seriesLoglikHessian), 3},
    {"C_seriesLoglikThird", reinterpret_cast<DL_FUNC>(&C_seriesLoglikThird),
     3},
    {"C_seriesMoments", reinterpret_cast<DL_FUNC>(&C_seriesMoments), 2},
    {"C_sameData", reinterpret_cast<DL_FUNC>(&C_sameData), 2},
    {nullptr, nullptr, 0}};

} // namespace

extern "C" attribute_visible void R_init_TrudavexTfit(DllInfo *dll)
{
    R_registerRoutines(dll, nullptr, callRoutines, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
    R_forceSymbols(dll, TRUE);
}
