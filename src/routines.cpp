// The .Call routines and the package entry.
#include "tarvex.h"

// ---- Package entry -------------------------------------------------------

// void (*)() is the generic function pointer type that casts from any other
// without a warning; R calls each routine with its registered arity.
template <typename F> static DL_FUNC tarvex_routine(F f)
{
    return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(f));
}

static const R_CallMethodDef tarvex_call_routines[] = {
    {"C_tarvex_init_runtime", tarvex_routine(C_tarvex_init_runtime), 0},
    {"C_tarvex_shutdown", tarvex_routine(C_tarvex_shutdown), 0},
    {nullptr, nullptr, 0}};

extern "C" void R_init_tarvex(DllInfo *dll)
{
    R_registerRoutines(dll, nullptr, tarvex_call_routines, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
}
