// The "tarvex_real" class: views of Julia Float64 arrays as R double
// vectors, served by the methods the two classes share
// (tarvex_view<double>). sum, min and max are answered by TarvexSupport in
// Julia, over the pinned array, without R reading an element.
#include "tarvex.h"

R_altrep_class_t tarvex_real_class;

// Whether the view holds no NA or NaN is not known without reading it, and
// a writeable view can gain one at any time.
static int tarvex_real_No_NA(SEXP) { return 0; }

// The Julia answer of reduction f for x, or null to let R compute it: when
// NA removal is asked for (na.rm = NA included), for a materialized or
// released view, when this process may not call Julia or the bind found no
// f, and when Julia throws.
static SEXP tarvex_real_reduce(SEXP x, Rboolean narm, jl_value_t *f)
{
    if (narm != FALSE) return nullptr;
    if (tarvex_materialized(x) != R_NilValue || tarvex_is_released(x)) return nullptr;
    SEXP tag = R_ExternalPtrTag(R_altrep_data1(x));
    if (tag == R_NilValue) return nullptr;
    if (!tarvex_in_binding_process()) return nullptr;
    if (f == nullptr || jl_unbox_float64_ptr == nullptr) return nullptr;
    jl_value_t *result = tarvex_call_with_id(f, tarvex_pin_id(tag));
    if (result == nullptr) return nullptr;
    return Rf_ScalarReal(jl_unbox_float64_ptr(result));
}

static SEXP tarvex_real_Sum(SEXP x, Rboolean narm) { return tarvex_real_reduce(x, narm, jl_sum_func); }
static SEXP tarvex_real_Min(SEXP x, Rboolean narm) { return tarvex_real_reduce(x, narm, jl_minimum_func); }
static SEXP tarvex_real_Max(SEXP x, Rboolean narm) { return tarvex_real_reduce(x, narm, jl_maximum_func); }

void tarvex_init_real_class(DllInfo *dll)
{
    tarvex_real_class = R_make_altreal_class("tarvex_real", "tarvex", dll);
    tarvex_view<double>::install(tarvex_real_class);
    R_set_altreal_No_NA_method(tarvex_real_class, tarvex_real_No_NA);
    R_set_altreal_Sum_method(tarvex_real_class, tarvex_real_Sum);
    R_set_altreal_Min_method(tarvex_real_class, tarvex_real_Min);
    R_set_altreal_Max_method(tarvex_real_class, tarvex_real_Max);
}
