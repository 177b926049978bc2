#include "reduce.h"

#include "conditions.h"
#include "eltypes.h"
#include "pins.h"

// The Julia answer of reduction f for a Float64 or Float32 view, or null to
// let R compute it: when NA removal is asked for (na.rm = NA included), for
// a materialized or released view, when this process may not call Julia or
// the module has no f, and when Julia throws. A Ctrl-C that Julia caught
// stops the computation instead of turning into R's answer. TarvexSupport
// follows R's rules: NA wins over NaN, NaN over numbers, and of equal
// values (0 and -0) the first. sum is not asked of Julia, whose
// accumulator differs from R's extended-precision one.
static SEXP tarvex_reduce(SEXP x, Rboolean narm, tarvex_function f)
{
    if (narm != FALSE || R_altrep_data2(x) != R_NilValue) return nullptr;
    const tarvex_view_state *s = tarvex_state_of(x);
    if (s->data == nullptr || (s->eltype != TARVEX_FLOAT64 && s->eltype != TARVEX_FLOAT32))
        return nullptr;
    if (!tarvex_may_call_julia() || !tarvex_has(f)) return nullptr;
    jl_value_t *result;
    tarvex_outcome outcome = tarvex_call(f, s->id, &result);
    if (outcome == TARVEX_INTERRUPTED) tarvex_raise_interrupt();
    if (outcome != TARVEX_RETURNED) return nullptr;
    return Rf_ScalarReal(jl_unbox_float64_ptr(result));
}

SEXP tarvex_min(SEXP x, Rboolean narm) { return tarvex_reduce(x, narm, TARVEX_FN_minimum); }
SEXP tarvex_max(SEXP x, Rboolean narm) { return tarvex_reduce(x, narm, TARVEX_FN_maximum); }
