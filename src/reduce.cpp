#include "reduce.h"

#include "conditions.h"
#include "convert.h"
#include "eltypes.h"
#include "pins.h"
#include "save.h"

#include <cfloat>
#include <cmath>

// Whether R sums doubles in long double (it does unless built without):
// only then can a view's sum be R's to the last bit.
static bool tarvex_sums_like_r = false;

static bool tarvex_r_has_long_double()
{
    SEXP call = PROTECT(Rf_lang2(Rf_install("capabilities"), Rf_mkString("long.double")));
    bool yes = Rf_asLogical(Rf_eval(call, R_BaseEnv)) == TRUE;
    UNPROTECT(1);
    return yes && sizeof(long double) > sizeof(double);
}

// When R asks: sum(x) and sum(x, na.rm = TRUE) of a converted real view
// of Julia elements J. R's own sum (in long double, in order, skipping
// NaN and NA with na.rm, then added to 0), over the Julia elements without
// a buffer between; what it does not cover is left to R (null).
template <typename J> static SEXP tarvex_sum(SEXP x, Rboolean narm)
{
    tarvex_end_save_of(x);
    const tarvex_view_record *s = tarvex_record_of(x);
    if (!tarvex_sums_like_r || s->data == nullptr || !s->contiguous || s->integer64 ||
        tarvex_materialized(x) != R_NilValue)
        return nullptr;
    const char *p = s->data;
    const uint8_t *tags = s->tags;
    const uint8_t missing_tag = s->missing_tag;
    long double sum = 0;
    bool updated = false;
    for (R_xlen_t k = 0, n = s->length; k < n; k++, p += sizeof(J)) {
        J v;
        std::memcpy(&v, p, sizeof v);
        double d = tarvex_convert(v);
        if (tags != nullptr && tags[k] == missing_tag) d = NA_REAL;
        // std::isnan, not ISNAN: in C++ R's ISNAN is a call per element.
        if (!narm || !std::isnan(d)) {
            updated = true;
            sum += d;
        }
    }
    double value = sum > DBL_MAX ? R_PosInf : sum < -DBL_MAX ? R_NegInf : static_cast<double>(sum);
    return Rf_ScalarReal(updated ? 0.0 + value : 0.0);
}

// The Julia answer of reduction f for a Float64 or Float32 view, or null to
// let R compute it: when NA removal is asked for (na.rm = NA included), for
// a materialized, released or empty view and one with missing values (type
// tags), when this process may not call Julia or the module has no f, and
// when Julia throws. A Ctrl-C that Julia caught stops the computation
// instead of turning into R's answer. TarvexSupport follows R's rules: NA
// wins over NaN, NaN over numbers, and of equal values (0 and -0) the
// first. sum is not asked of Julia, whose accumulator differs from R's
// extended-precision one.
static SEXP tarvex_reduce(SEXP x, Rboolean narm, tarvex_function f)
{
    if (narm != FALSE || tarvex_materialized(x) != R_NilValue) return nullptr;
    const tarvex_view_record *s = tarvex_record_of(x);
    if (s->data == nullptr || s->length == 0 || s->tags != nullptr ||
        (s->eltype != TARVEX_FLOAT64 && s->eltype != TARVEX_FLOAT32))
        return nullptr;
    if (!tarvex_may_call_julia() || !tarvex_has(f)) return nullptr;
    jl_value_t *result;
    tarvex_outcome outcome = tarvex_call(f, s->id, &result);
    if (outcome == TARVEX_INTERRUPTED) tarvex_raise_interrupt();
    if (outcome != TARVEX_RETURNED) return nullptr;
    return Rf_ScalarReal(jl_unbox_float64_ptr(result));
}

// When R asks: min(x) and max(x) of a view alone (with or without na.rm).
static SEXP tarvex_min(SEXP x, Rboolean narm) { return tarvex_reduce(x, narm, TARVEX_FN_pinned_minimum); }
static SEXP tarvex_max(SEXP x, Rboolean narm) { return tarvex_reduce(x, narm, TARVEX_FN_pinned_maximum); }

void tarvex_install_reductions(R_altrep_class_t cls, int eltype, bool direct)
{
    static bool asked = false;
    if (!asked) {
        tarvex_sums_like_r = tarvex_r_has_long_double();
        asked = true;
    }
    if (eltype == TARVEX_FLOAT64 || eltype == TARVEX_FLOAT32) {
        R_set_altreal_Min_method(cls, tarvex_min);
        R_set_altreal_Max_method(cls, tarvex_max);
    }
    if (direct) return;
    switch (eltype) {
    case TARVEX_FLOAT64: R_set_altreal_Sum_method(cls, tarvex_sum<double>); break;
    case TARVEX_FLOAT32: R_set_altreal_Sum_method(cls, tarvex_sum<float>); break;
    case TARVEX_INT64: R_set_altreal_Sum_method(cls, tarvex_sum<int64_t>); break;
    case TARVEX_UINT32: R_set_altreal_Sum_method(cls, tarvex_sum<uint32_t>); break;
    case TARVEX_TIME: R_set_altreal_Sum_method(cls, tarvex_sum<tarvex_time>); break;
    default: break;
    }
}
