// The view classes: "tarvex_real" presents Julia Float64 arrays as R double
// vectors, "tarvex_integer" Julia Int32 arrays as R integer vectors. Both
// are served by one method family, tarvex_view<T>, written once over the
// element type; the real class adds min and max answered by TarvexSupport
// in Julia.
#include "tarvex.h"

R_altrep_class_t tarvex_real_class;
R_altrep_class_t tarvex_integer_class;

// What differs between the two classes: element type, R type and text.
template <typename T> struct tarvex_elt;
template <> struct tarvex_elt<int> {
    static constexpr SEXPTYPE sexptype = INTSXP;
    static constexpr const char *inspect_format = "tarvex_integer (len=%lld, %s, %s%s)\n";
    static int *data(SEXP v) { return INTEGER(v); }
    static int na() { return NA_INTEGER; }
    static void set_elt_methods(R_altrep_class_t cls, int (*elt)(SEXP, R_xlen_t),
                                R_xlen_t (*region)(SEXP, R_xlen_t, R_xlen_t, int *))
    {
        R_set_altinteger_Elt_method(cls, elt);
        R_set_altinteger_Get_region_method(cls, region);
    }
};
template <> struct tarvex_elt<double> {
    static constexpr SEXPTYPE sexptype = REALSXP;
    static constexpr const char *inspect_format = "tarvex_real (len=%lld, %s, %s%s)\n";
    static double *data(SEXP v) { return REAL(v); }
    static double na() { return NA_REAL; }
    static void set_elt_methods(R_altrep_class_t cls, double (*elt)(SEXP, R_xlen_t),
                                R_xlen_t (*region)(SEXP, R_xlen_t, R_xlen_t, double *))
    {
        R_set_altreal_Elt_method(cls, elt);
        R_set_altreal_Get_region_method(cls, region);
    }
};

// ---- The methods both classes share ---------------------------------------

template <typename T> struct tarvex_view {
    // The materialized copy's data if there is one, else the Julia memory
    // (null once released).
    static T *data_or_null(SEXP x)
    {
        SEXP copy = tarvex_materialized(x);
        if (copy != R_NilValue) return tarvex_elt<T>::data(copy);
        return static_cast<T *>(R_ExternalPtrAddr(R_altrep_data1(x)));
    }

    static T *data(SEXP x)
    {
        T *p = data_or_null(x);
        if (p == nullptr) tarvex_access_error();
        return p;
    }

    static R_xlen_t Length(SEXP x) { return tarvex_length(x); }

    // Gives the view a private copy of the Julia memory and ends its pin:
    // from then on the view reads and writes the copy.
    static T *materialize(SEXP x, const T *julia)
    {
        R_xlen_t n = tarvex_length(x);
        SEXP copy = Rf_allocVector(tarvex_elt<T>::sexptype, n);
        SET_VECTOR_ELT(R_altrep_data2(x), TARVEX_MATERIALIZED, copy);
        if (n > 0) std::memcpy(tarvex_elt<T>::data(copy), julia, n * sizeof(T));
        tarvex_end_pin(R_altrep_data1(x));
        return tarvex_elt<T>::data(copy);
    }

    static Rboolean Inspect(SEXP x, int, int, int, void (*)(SEXP, int, int, int))
    {
        Rprintf(tarvex_elt<T>::inspect_format,
                static_cast<long long>(tarvex_length(x)),
                tarvex_flag(x, TARVEX_FLAG_WRITEABLE) ? "writeable" : "read-only",
                tarvex_is_released(x) ? "released" : "pinned in Julia",
                tarvex_materialized(x) != R_NilValue ? ", materialized" : "");
        return TRUE;
    }

    // Always a full, independent plain copy, whatever deep says; a
    // released view is refused before anything is allocated.
    static SEXP Duplicate(SEXP x, Rboolean)
    {
        if (data_or_null(x) == nullptr) tarvex_copy_error();
        R_xlen_t n = tarvex_length(x);
        SEXP ans = PROTECT(Rf_allocVector(tarvex_elt<T>::sexptype, n));
        if (n > 0) std::memcpy(tarvex_elt<T>::data(ans), data(x), n * sizeof(T));
        Rf_copyMostAttrib(x, ans);
        UNPROTECT(1);
        return ans;
    }

    // A view with data is saved as the plain vector it stands for (no
    // state: R streams its elements, readable by any R, with no copy). A
    // released one is saved as an empty vector of its type, so that the
    // save never fails for it.
    static SEXP Serialized_state(SEXP x)
    {
        if (data_or_null(x) != nullptr) return nullptr;
        Rf_warning("tarvex: a released view was saved as an empty vector, without "
                   "its dim, dimnames and names");
        return Rf_allocVector(tarvex_elt<T>::sexptype, 0);
    }

    // Reads back the empty vector of a released view with its attributes
    // but those that no longer fit it.
    static SEXP UnserializeEX(SEXP, SEXP state, SEXP attr, int, int)
    {
        PROTECT(state);
        for (SEXP a = attr; a != R_NilValue; a = CDR(a)) {
            SEXP tag = TAG(a);
            if (tag != R_NamesSymbol && tag != R_DimSymbol && tag != R_DimNamesSymbol)
                Rf_setAttrib(state, tag, CAR(a));
        }
        UNPROTECT(1);
        return state;
    }

    // The Julia memory is handed out for writing as well as reading: a
    // read-only view is marked not mutable, so R duplicates it before any
    // write of its own. A writeable view that nothing references is a
    // temporary whose memory R may reuse for a result (sqrt(view),
    // view * 2): it gets a private copy first, so that no result is ever
    // written into Julia.
    static void *Dataptr(SEXP x, Rboolean writeable)
    {
        T *p = data(x);
        if (writeable && NO_REFERENCES(x) && tarvex_materialized(x) == R_NilValue)
            return materialize(x, p);
        return p;
    }
    static const void *Dataptr_or_null(SEXP x) { return data_or_null(x); }

    static T Elt(SEXP x, R_xlen_t i) { return data(x)[i]; }

    static R_xlen_t Get_region(SEXP x, R_xlen_t i, R_xlen_t n, T *buf)
    {
        const T *src = data(x);
        R_xlen_t len = tarvex_length(x);
        if (i >= len) return 0;
        if (n > len - i) n = len - i;
        if (n > 0) std::memcpy(buf, src + i, n * sizeof(T));
        return n;
    }

    // x[indx] for the positive 1-based integer or double indices R has
    // normalised; out-of-range and NA indices give NA, as in R. Anything
    // else is left to R (null).
    static SEXP Extract_subset(SEXP x, SEXP indx, SEXP)
    {
        SEXPTYPE itype = TYPEOF(indx);
        if (itype != INTSXP && itype != REALSXP) return nullptr;
        const T *src = data(x);
        R_xlen_t len = tarvex_length(x), n = XLENGTH(indx);
        SEXP ans = PROTECT(Rf_allocVector(tarvex_elt<T>::sexptype, n));
        T *out = tarvex_elt<T>::data(ans);
        bool handled = itype == INTSXP ? gather(src, len, INTEGER(indx), n, out)
                                       : gather(src, len, REAL(indx), n, out);
        UNPROTECT(1);
        return handled ? ans : nullptr;
    }

    // The index rules of R's own subset extraction; false on a negative
    // index, which R has to handle.
    static bool gather(const T *src, R_xlen_t len, const int *idx, R_xlen_t n, T *out)
    {
        for (R_xlen_t k = 0; k < n; k++) {
            int i = idx[k];
            if (i < 0 && i != NA_INTEGER) return false;
            out[k] = (i > 0 && i <= len) ? src[i - 1] : tarvex_elt<T>::na();
        }
        return true;
    }

    static bool gather(const T *src, R_xlen_t len, const double *idx, R_xlen_t n, T *out)
    {
        for (R_xlen_t k = 0; k < n; k++) {
            double i = idx[k];
            if (i < 0) return false;
            bool inside = i > 0 && i - 1 < static_cast<double>(len);
            out[k] = inside ? src[static_cast<R_xlen_t>(i - 1)] : tarvex_elt<T>::na();
        }
        return true;
    }

    static void install(R_altrep_class_t cls)
    {
        R_set_altrep_Length_method(cls, Length);
        R_set_altrep_Inspect_method(cls, Inspect);
        R_set_altrep_Duplicate_method(cls, Duplicate);
        R_set_altrep_Serialized_state_method(cls, Serialized_state);
        R_set_altrep_UnserializeEX_method(cls, UnserializeEX);
        R_set_altvec_Dataptr_method(cls, Dataptr);
        R_set_altvec_Dataptr_or_null_method(cls, Dataptr_or_null);
        tarvex_elt<T>::set_elt_methods(cls, Elt, Get_region);
        R_set_altvec_Extract_subset_method(cls, Extract_subset);
    }
};

// ---- Recognising views -------------------------------------------------------

bool tarvex_is_view(SEXP x)
{
    return ALTREP(x) && (R_altrep_inherits(x, tarvex_real_class) ||
                         R_altrep_inherits(x, tarvex_integer_class));
}

// R wraps vectors in ALTREP classes of its own when attributes change
// (names<-, dim<-, structure()), keeping the wrapped vector in data1: look
// through them for a view. Null when there is none.
SEXP tarvex_find_view(SEXP x)
{
    for (; ALTREP(x); x = R_altrep_data1(x))
        if (tarvex_is_view(x)) return x;
    return nullptr;
}

// ---- tarvex_real: min and max in Julia ----------------------------------------

// Whether the view holds no NA or NaN is not known without reading it, and
// a writeable view can gain one at any time.
static int tarvex_real_No_NA(SEXP) { return 0; }

// The Julia answer of reduction f for x, or null to let R compute it: when
// NA removal is asked for (na.rm = NA included), for a materialized or
// released view, when this process may not call Julia or the bind found no
// f, and when Julia throws. A Ctrl-C that Julia caught stops the
// computation instead of turning into R's answer. TarvexSupport follows
// R's rules: NA wins over NaN, NaN over numbers, and of equal values (0 and
// -0) the first. sum is left to R, whose extended-precision accumulator
// Julia cannot reproduce on every platform.
static SEXP tarvex_real_reduce(SEXP x, Rboolean narm, jl_value_t *f)
{
    if (narm != FALSE) return nullptr;
    if (tarvex_materialized(x) != R_NilValue || tarvex_is_released(x)) return nullptr;
    SEXP tag = R_ExternalPtrTag(R_altrep_data1(x));
    if (tag == R_NilValue || f == nullptr || !tarvex_may_call_julia()) return nullptr;
    jl_value_t *result;
    tarvex_outcome outcome = tarvex_call_with_id(f, tarvex_read_cell(tag).id, &result);
    if (outcome == TARVEX_INTERRUPTED) tarvex_raise_interrupt();
    if (outcome != TARVEX_RETURNED) return nullptr;
    return Rf_ScalarReal(jl_unbox_float64_ptr(result));
}

static SEXP tarvex_real_Min(SEXP x, Rboolean narm) { return tarvex_real_reduce(x, narm, jl_minimum_func); }
static SEXP tarvex_real_Max(SEXP x, Rboolean narm) { return tarvex_real_reduce(x, narm, jl_maximum_func); }

void tarvex_init_real_class(DllInfo *dll)
{
    tarvex_real_class = R_make_altreal_class("tarvex_real", "tarvex", dll);
    tarvex_view<double>::install(tarvex_real_class);
    R_set_altreal_No_NA_method(tarvex_real_class, tarvex_real_No_NA);
    R_set_altreal_Min_method(tarvex_real_class, tarvex_real_Min);
    R_set_altreal_Max_method(tarvex_real_class, tarvex_real_Max);
}

// ---- tarvex_integer ---------------------------------------------------------

void tarvex_init_integer_class(DllInfo *dll)
{
    tarvex_integer_class = R_make_altinteger_class("tarvex_integer", "tarvex", dll);
    tarvex_view<int>::install(tarvex_integer_class);
}
