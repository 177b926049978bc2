// The view classes. One method family, tarvex_view<R, J, Direct>, written
// once over the R vector type R, the Julia element type J and the access:
//
// - direct views ("tarvex_real", "tarvex_integer", "tarvex_complex",
//   "tarvex_raw"): contiguous arrays whose elements R reads and writes in
//   place as its own (Float64, Int32, ComplexF64, UInt8, and Int64 shown
//   as integer64);
// - converted views ("tarvex_float32", "tarvex_int64", ...; one class per
//   Julia element type): every other element type, and every array whose
//   elements are not contiguous, read element by element through the
//   conversion and the strides. They are read-only; when R asks for their
//   data pointer they convert the whole array once into a materialized
//   copy and end their pin.
#include "tarvex.h"

// ---- R vector types -----------------------------------------------------------

// An R vector type: its C element type, SEXPTYPE, data accessor, class
// maker and method setters. Complex and raw vectors have no No_NA method.
template <typename T> using tarvex_elt_method = T (*)(SEXP, R_xlen_t);
template <typename T> using tarvex_region_method = R_xlen_t (*)(SEXP, R_xlen_t, R_xlen_t, T *);
using tarvex_no_na_method = int (*)(SEXP);

template <typename T, SEXPTYPE Type, T *(*Data)(SEXP),
          R_altrep_class_t (*Make)(const char *, const char *, DllInfo *),
          void (*SetElt)(R_altrep_class_t, tarvex_elt_method<T>),
          void (*SetRegion)(R_altrep_class_t, tarvex_region_method<T>),
          void (*SetNoNA)(R_altrep_class_t, tarvex_no_na_method)>
struct tarvex_rtype {
    using C = T;
    static constexpr SEXPTYPE type = Type;
    static C *data(SEXP v) { return Data(v); }
    static R_altrep_class_t make(const char *name, DllInfo *dll) { return Make(name, "tarvex", dll); }
    static void set_elt(R_altrep_class_t cls, tarvex_elt_method<T> elt,
                        tarvex_region_method<T> region, tarvex_no_na_method no_na)
    {
        SetElt(cls, elt);
        SetRegion(cls, region);
        if (SetNoNA != nullptr) SetNoNA(cls, no_na);
    }
};

static Rbyte *tarvex_raw_data(SEXP v) { return RAW(v); }

using tarvex_r_real = tarvex_rtype<double, REALSXP, REAL, R_make_altreal_class,
                                   R_set_altreal_Elt_method, R_set_altreal_Get_region_method,
                                   R_set_altreal_No_NA_method>;
using tarvex_r_integer = tarvex_rtype<int, INTSXP, INTEGER, R_make_altinteger_class,
                                      R_set_altinteger_Elt_method,
                                      R_set_altinteger_Get_region_method,
                                      R_set_altinteger_No_NA_method>;
using tarvex_r_logical = tarvex_rtype<int, LGLSXP, LOGICAL, R_make_altlogical_class,
                                      R_set_altlogical_Elt_method,
                                      R_set_altlogical_Get_region_method,
                                      R_set_altlogical_No_NA_method>;
using tarvex_r_complex = tarvex_rtype<Rcomplex, CPLXSXP, COMPLEX, R_make_altcomplex_class,
                                      R_set_altcomplex_Elt_method,
                                      R_set_altcomplex_Get_region_method, nullptr>;
using tarvex_r_raw = tarvex_rtype<Rbyte, RAWSXP, tarvex_raw_data, R_make_altraw_class,
                                  R_set_altraw_Elt_method, R_set_altraw_Get_region_method,
                                  nullptr>;

// What R gives for an index out of range (raw vectors have no NA).
inline void tarvex_na(double *v) { *v = NA_REAL; }
inline void tarvex_na(int *v) { *v = NA_INTEGER; }   // NA_LOGICAL too
inline void tarvex_na(Rcomplex *v) { v->r = v->i = NA_REAL; }
inline void tarvex_na(Rbyte *v) { *v = 0; }

// ---- Julia element types and their conversion ---------------------------------

// Bool: one byte, 0 or 1. ComplexF32: two Float32s.
struct tarvex_bool { uint8_t v; };
struct tarvex_complexf32 { float re, im; };

inline double tarvex_convert(double v) { return v; }
inline double tarvex_convert(float v) { return v; }
inline double tarvex_convert(int64_t v) { return static_cast<double>(v); }   // exact to 2^53
inline double tarvex_convert(uint32_t v) { return v; }
inline int tarvex_convert(int32_t v) { return v; }   // typemin(Int32) is R's NA
inline int tarvex_convert(int8_t v) { return v; }
inline int tarvex_convert(int16_t v) { return v; }
inline int tarvex_convert(uint16_t v) { return v; }
inline int tarvex_convert(tarvex_bool v) { return v.v != 0; }
inline Rcomplex tarvex_convert(Rcomplex v) { return v; }
inline Rcomplex tarvex_convert(tarvex_complexf32 v)
{
    Rcomplex z;
    z.r = v.re;
    z.i = v.im;
    return z;
}
inline Rbyte tarvex_convert(uint8_t v) { return v; }

// Element types whose values never convert to NA or NaN.
template <typename J> constexpr bool tarvex_never_na()
{
    return std::is_same<J, int8_t>::value || std::is_same<J, int16_t>::value ||
           std::is_same<J, uint16_t>::value || std::is_same<J, tarvex_bool>::value ||
           std::is_same<J, int64_t>::value || std::is_same<J, uint32_t>::value;
}

// The offset, in elements, of element i of a strided array.
static R_xlen_t tarvex_offset(const tarvex_state *s, R_xlen_t i)
{
    const int64_t *dims = tarvex_dims_of(s), *strides = tarvex_strides_of(s);
    if (s->ndims == 1) return i * strides[0];
    R_xlen_t offset = 0;
    for (int k = 0; k < s->ndims && i > 0; k++) {
        offset += (i % dims[k]) * strides[k];
        i /= dims[k];
    }
    return offset;
}

// ---- The method family ------------------------------------------------------------

template <typename R, typename J, bool Direct> struct tarvex_view {
    using T = typename R::C;
    static R_altrep_class_t cls;
    static const char *name;

    static const char *julia(SEXP x)
    {
        return static_cast<const char *>(R_ExternalPtrAddr(R_altrep_data1(x)));
    }

    // Element i of the Julia array, as R sees it.
    static T julia_elt(const tarvex_state *s, const char *base, R_xlen_t i)
    {
        R_xlen_t at = Direct || s->contiguous ? i : tarvex_offset(s, i);
        J v;
        std::memcpy(&v, base + at * static_cast<R_xlen_t>(sizeof(J)), sizeof v);
        return tarvex_convert(v);
    }

    // Copies n elements from element i of the Julia array into buf: in one
    // block, in one conversion loop, or element by element through the
    // strides.
    static void julia_region(SEXP x, const char *base, R_xlen_t i, R_xlen_t n, T *buf)
    {
        const tarvex_state *s = tarvex_state_of(x);
        if (Direct) {
            if (n > 0) std::memcpy(buf, base + i * static_cast<R_xlen_t>(sizeof(T)), n * sizeof(T));
        } else if (s->contiguous) {
            const char *p = base + i * static_cast<R_xlen_t>(sizeof(J));
            for (R_xlen_t k = 0; k < n; k++, p += sizeof(J)) {
                J v;
                std::memcpy(&v, p, sizeof v);
                buf[k] = tarvex_convert(v);
            }
        } else {
            for (R_xlen_t k = 0; k < n; k++) buf[k] = julia_elt(s, base, i + k);
        }
    }

    // The data R may use as its own: the materialized copy, else for a
    // direct view the Julia memory (null once released).
    static T *data_or_null(SEXP x)
    {
        SEXP copy = tarvex_materialized(x);
        if (copy != R_NilValue) return R::data(copy);
        return Direct ? reinterpret_cast<T *>(const_cast<char *>(julia(x))) : nullptr;
    }

    static const char *julia_or_error(SEXP x)
    {
        const char *base = julia(x);
        if (base == nullptr) tarvex_access_error();
        return base;
    }

    static R_xlen_t Length(SEXP x) { return tarvex_length(x); }

    static Rboolean Inspect(SEXP x, int, int, int, void (*)(SEXP, int, int, int))
    {
        const tarvex_state *s = tarvex_state_of(x);
        Rprintf("%s (len=%lld, %s, %s%s)\n", name, static_cast<long long>(s->length),
                s->writeable ? "writeable" : "read-only",
                tarvex_is_released(x) ? "released" : "pinned in Julia",
                tarvex_materialized(x) != R_NilValue ? ", materialized" : "");
        return TRUE;
    }

    // Gives the view a copy of its data as an R vector and ends its pin:
    // from then on the view reads and writes the copy.
    static T *materialize(SEXP x)
    {
        const char *base = julia_or_error(x);
        R_xlen_t n = tarvex_length(x);
        SEXP copy = PROTECT(Rf_allocVector(R::type, n));
        julia_region(x, base, 0, n, R::data(copy));
        R_set_altrep_data2(x, copy);
        UNPROTECT(1);
        tarvex_end_pin(R_altrep_data1(x));
        return R::data(copy);
    }

    // Always a full, independent plain copy, whatever deep says; a
    // released view is refused before anything is allocated.
    static SEXP Duplicate(SEXP x, Rboolean)
    {
        SEXP copy = tarvex_materialized(x);
        if (copy == R_NilValue && julia(x) == nullptr) tarvex_copy_error();
        R_xlen_t n = tarvex_length(x);
        SEXP ans = PROTECT(Rf_allocVector(R::type, n));
        if (copy != R_NilValue) {
            if (n > 0) std::memcpy(R::data(ans), R::data(copy), n * sizeof(T));
        } else {
            julia_region(x, julia(x), 0, n, R::data(ans));
        }
        Rf_copyMostAttrib(x, ans);
        UNPROTECT(1);
        return ans;
    }

    // A view with data is saved as the plain vector it stands for (no
    // state: R streams its elements, readable by any R, with no copy). A
    // released one, so that the save never fails for it, is saved as what
    // it is: a list of its length, element type and writeable flag, which
    // reads back as a released view of that length. Its attributes, which
    // R saves with it (or with R's wrapper around it), still fit it then.
    static SEXP Serialized_state(SEXP x)
    {
        if (tarvex_materialized(x) != R_NilValue || julia(x) != nullptr) return nullptr;
        tarvex_warning("tarvex: a released view was saved; it reads back as a released "
                       "view, and as an empty vector in an R without tarvex");
        const tarvex_state *s = tarvex_state_of(x);
        SEXP state = PROTECT(Rf_allocVector(VECSXP, 3));
        SET_VECTOR_ELT(state, 0, Rf_ScalarReal(static_cast<double>(s->length)));
        SET_VECTOR_ELT(state, 1, Rf_ScalarInteger(s->eltype));
        SET_VECTOR_ELT(state, 2, Rf_ScalarInteger(s->writeable));
        UNPROTECT(1);
        return state;
    }

    // A released view, from the state above; anything else is a plain copy
    // of the values, as earlier versions saved every view.
    static SEXP UnserializeEX(SEXP, SEXP state, SEXP attr, int, int)
    {
        if (TYPEOF(state) != VECSXP) return with_attributes(state, attr);
        SEXP cell = PROTECT(Rf_allocVector(RAWSXP, sizeof(tarvex_state)));
        tarvex_state *s = reinterpret_cast<tarvex_state *>(RAW(cell));
        std::memset(s, 0, sizeof *s);
        s->length = static_cast<int64_t>(REAL(VECTOR_ELT(state, 0))[0]);
        s->eltype = INTEGER(VECTOR_ELT(state, 1))[0];
        s->writeable = INTEGER(VECTOR_ELT(state, 2))[0];
        s->ended = 1;
        s->contiguous = 1;
        SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, cell, R_NilValue));
        SEXP view = with_attributes(R_new_altrep(cls, handle, R_NilValue), attr);
        if (s->writeable == 0) MARK_NOT_MUTABLE(view);
        UNPROTECT(2);
        return view;
    }

    static SEXP with_attributes(SEXP x, SEXP attr)
    {
        PROTECT(x);
        for (SEXP a = attr; a != R_NilValue; a = CDR(a)) Rf_setAttrib(x, TAG(a), CAR(a));
        UNPROTECT(1);
        return x;
    }

    // A direct view hands out the Julia memory for writing as well as
    // reading: a read-only view is marked not mutable, so R duplicates it
    // before any write of its own. A writeable view that nothing
    // references is a temporary whose memory R may reuse for a result
    // (sqrt(view), view * 2): it gets a private copy first, so that no
    // result is ever written into Julia. A converted view has no memory of
    // R's type to hand out: it materializes.
    static void *Dataptr(SEXP x, Rboolean writeable)
    {
        T *p = data_or_null(x);
        if (p == nullptr) {
            if (!Direct && julia(x) != nullptr) return materialize(x);
            tarvex_access_error();
        }
        if (Direct && writeable && NO_REFERENCES(x) && tarvex_materialized(x) == R_NilValue)
            return materialize(x);
        return p;
    }

    static const void *Dataptr_or_null(SEXP x) { return data_or_null(x); }

    static T Elt(SEXP x, R_xlen_t i)
    {
        SEXP copy = tarvex_materialized(x);
        if (copy != R_NilValue) return R::data(copy)[i];
        return julia_elt(tarvex_state_of(x), julia_or_error(x), i);
    }

    static R_xlen_t Get_region(SEXP x, R_xlen_t i, R_xlen_t n, T *buf)
    {
        SEXP copy = tarvex_materialized(x);
        const char *base = copy == R_NilValue ? julia_or_error(x) : nullptr;
        R_xlen_t len = tarvex_length(x);
        if (i >= len) return 0;
        if (n > len - i) n = len - i;
        if (copy != R_NilValue) {
            if (n > 0) std::memcpy(buf, R::data(copy) + i, n * sizeof(T));
        } else {
            julia_region(x, base, i, n, buf);
        }
        return n;
    }

    // x[indx] for the positive 1-based integer or double indices R has
    // normalised; out-of-range and NA indices give NA, as in R. Anything
    // else is left to R (null).
    static SEXP Extract_subset(SEXP x, SEXP indx, SEXP)
    {
        SEXPTYPE itype = TYPEOF(indx);
        if (itype != INTSXP && itype != REALSXP) return nullptr;
        if (tarvex_materialized(x) == R_NilValue) julia_or_error(x);
        R_xlen_t n = XLENGTH(indx);
        SEXP ans = PROTECT(Rf_allocVector(R::type, n));
        bool handled = itype == INTSXP ? gather(x, INTEGER(indx), n, R::data(ans))
                                       : gather(x, REAL(indx), n, R::data(ans));
        UNPROTECT(1);
        return handled ? ans : nullptr;
    }

    // The 0-based element a 1-based index names, -1 for NA or out of
    // range, -2 for a negative index, which R has to handle.
    static R_xlen_t index_of(int i, R_xlen_t len)
    {
        if (i == NA_INTEGER) return -1;
        if (i < 0) return -2;
        return i > 0 && i <= len ? i - 1 : -1;
    }

    static R_xlen_t index_of(double i, R_xlen_t len)
    {
        if (i < 0) return -2;
        return i > 0 && i - 1 < static_cast<double>(len) ? static_cast<R_xlen_t>(i - 1) : -1;
    }

    // R's own data (a direct view's memory, or the materialized copy) is
    // read as it is; Julia memory of another type through the conversion.
    template <typename I> static bool gather(SEXP x, const I *idx, R_xlen_t n, T *out)
    {
        R_xlen_t len = tarvex_length(x);
        const T *mine = data_or_null(x);
        const tarvex_state *s = tarvex_state_of(x);
        const char *base = julia(x);
        for (R_xlen_t k = 0; k < n; k++) {
            R_xlen_t at = index_of(idx[k], len);
            if (at == -2) return false;
            if (at < 0) tarvex_na(&out[k]);
            else out[k] = mine ? mine[at] : julia_elt(s, base, at);
        }
        return true;
    }

    // A copy may gain NA from R's writes; Julia memory of a type that
    // never converts to NA cannot.
    static int No_NA(SEXP x)
    {
        return tarvex_never_na<J>() && tarvex_materialized(x) == R_NilValue;
    }

    static void install(DllInfo *dll, const char *class_name)
    {
        name = class_name;
        cls = R::make(class_name, dll);
        R_set_altrep_Length_method(cls, Length);
        R_set_altrep_Inspect_method(cls, Inspect);
        R_set_altrep_Duplicate_method(cls, Duplicate);
        R_set_altrep_Serialized_state_method(cls, Serialized_state);
        R_set_altrep_UnserializeEX_method(cls, UnserializeEX);
        R_set_altvec_Dataptr_method(cls, Dataptr);
        R_set_altvec_Dataptr_or_null_method(cls, Dataptr_or_null);
        R_set_altvec_Extract_subset_method(cls, Extract_subset);
        R::set_elt(cls, Elt, Get_region, No_NA);
    }
};

template <typename R, typename J, bool D> R_altrep_class_t tarvex_view<R, J, D>::cls;
template <typename R, typename J, bool D> const char *tarvex_view<R, J, D>::name;

// ---- min and max in Julia -------------------------------------------------------

// The Julia answer of reduction f for a Float64 or Float32 view, or null to
// let R compute it: when NA removal is asked for (na.rm = NA included), for
// a materialized or released view, when this process may not call Julia or
// the bind found no f, and when Julia throws. A Ctrl-C that Julia caught
// stops the computation instead of turning into R's answer. TarvexSupport
// follows R's rules: NA wins over NaN, NaN over numbers, and of equal
// values (0 and -0) the first. sum is left to R, whose extended-precision
// accumulator Julia cannot reproduce on every platform.
static SEXP tarvex_reduce(SEXP x, Rboolean narm, jl_value_t *f)
{
    if (narm != FALSE || f == nullptr) return nullptr;
    if (tarvex_materialized(x) != R_NilValue || tarvex_is_released(x)) return nullptr;
    const tarvex_state *s = tarvex_state_of(x);
    if (s->eltype != TARVEX_FLOAT64 && s->eltype != TARVEX_FLOAT32) return nullptr;
    if (!tarvex_may_call_julia()) return nullptr;
    jl_value_t *result;
    tarvex_outcome outcome = tarvex_call_with_id(f, s->id, &result);
    if (outcome == TARVEX_INTERRUPTED) tarvex_raise_interrupt();
    if (outcome != TARVEX_RETURNED) return nullptr;
    return Rf_ScalarReal(jl_unbox_float64_ptr(result));
}

static SEXP tarvex_Min(SEXP x, Rboolean narm) { return tarvex_reduce(x, narm, jl_minimum_func); }
static SEXP tarvex_Max(SEXP x, Rboolean narm) { return tarvex_reduce(x, narm, jl_maximum_func); }

static void tarvex_install_reductions(R_altrep_class_t cls)
{
    R_set_altreal_Min_method(cls, tarvex_Min);
    R_set_altreal_Max_method(cls, tarvex_Max);
}

// ---- The classes --------------------------------------------------------------------

using tarvex_real = tarvex_view<tarvex_r_real, double, true>;
using tarvex_integer = tarvex_view<tarvex_r_integer, int32_t, true>;
using tarvex_complex = tarvex_view<tarvex_r_complex, Rcomplex, true>;
using tarvex_raw = tarvex_view<tarvex_r_raw, uint8_t, true>;

// By element type code: the converted (and strided) class, and the name.
static R_altrep_class_t tarvex_converted[TARVEX_NTYPES];
static const char *const tarvex_eltype_names[TARVEX_NTYPES] = {
    nullptr, "Float64", "Int32", "Float32", "Int64", "ComplexF64", "UInt8", "Bool",
    "Int8", "Int16", "UInt16", "UInt32", "ComplexF32"};

const char *tarvex_eltype_name(int eltype)
{
    return eltype > 0 && eltype < TARVEX_NTYPES ? tarvex_eltype_names[eltype] : nullptr;
}

template <typename R, typename J>
static void tarvex_install_converted(DllInfo *dll, int eltype, const char *name)
{
    tarvex_view<R, J, false>::install(dll, name);
    tarvex_converted[eltype] = tarvex_view<R, J, false>::cls;
}

void tarvex_init_classes(DllInfo *dll)
{
    tarvex_real::install(dll, "tarvex_real");
    tarvex_install_reductions(tarvex_real::cls);
    tarvex_integer::install(dll, "tarvex_integer");
    tarvex_complex::install(dll, "tarvex_complex");
    tarvex_raw::install(dll, "tarvex_raw");

    tarvex_install_converted<tarvex_r_real, double>(dll, TARVEX_FLOAT64, "tarvex_float64");
    tarvex_install_converted<tarvex_r_integer, int32_t>(dll, TARVEX_INT32, "tarvex_int32");
    tarvex_install_converted<tarvex_r_real, float>(dll, TARVEX_FLOAT32, "tarvex_float32");
    tarvex_install_converted<tarvex_r_real, int64_t>(dll, TARVEX_INT64, "tarvex_int64");
    tarvex_install_converted<tarvex_r_complex, Rcomplex>(dll, TARVEX_COMPLEXF64, "tarvex_complexf64");
    tarvex_install_converted<tarvex_r_raw, uint8_t>(dll, TARVEX_UINT8, "tarvex_uint8");
    tarvex_install_converted<tarvex_r_logical, tarvex_bool>(dll, TARVEX_BOOL, "tarvex_bool");
    tarvex_install_converted<tarvex_r_integer, int8_t>(dll, TARVEX_INT8, "tarvex_int8");
    tarvex_install_converted<tarvex_r_integer, int16_t>(dll, TARVEX_INT16, "tarvex_int16");
    tarvex_install_converted<tarvex_r_integer, uint16_t>(dll, TARVEX_UINT16, "tarvex_uint16");
    tarvex_install_converted<tarvex_r_real, uint32_t>(dll, TARVEX_UINT32, "tarvex_uint32");
    tarvex_install_converted<tarvex_r_complex, tarvex_complexf32>(dll, TARVEX_COMPLEXF32,
                                                                  "tarvex_complexf32");
    tarvex_install_reductions(tarvex_converted[TARVEX_FLOAT64]);
    tarvex_install_reductions(tarvex_converted[TARVEX_FLOAT32]);
}

bool tarvex_is_direct_type(int eltype, bool integer64)
{
    return eltype == TARVEX_FLOAT64 || eltype == TARVEX_INT32 || eltype == TARVEX_COMPLEXF64 ||
           eltype == TARVEX_UINT8 || (eltype == TARVEX_INT64 && integer64);
}

R_altrep_class_t tarvex_view_class(int eltype, bool direct, bool integer64)
{
    // integer64 keeps the bits of the Int64s: read as doubles, not converted.
    if (eltype == TARVEX_INT64 && integer64) eltype = TARVEX_FLOAT64;
    if (!direct) return tarvex_converted[eltype];
    switch (eltype) {
    case TARVEX_FLOAT64: return tarvex_real::cls;
    case TARVEX_INT32: return tarvex_integer::cls;
    case TARVEX_COMPLEXF64: return tarvex_complex::cls;
    default: return tarvex_raw::cls;
    }
}

// ---- Recognising views -------------------------------------------------------

bool tarvex_is_view(SEXP x)
{
    if (!ALTREP(x)) return false;
    if (R_altrep_inherits(x, tarvex_real::cls) || R_altrep_inherits(x, tarvex_integer::cls) ||
        R_altrep_inherits(x, tarvex_complex::cls) || R_altrep_inherits(x, tarvex_raw::cls))
        return true;
    for (int k = 1; k < TARVEX_NTYPES; k++)
        if (R_altrep_inherits(x, tarvex_converted[k])) return true;
    return false;
}

// R wraps vectors in ALTREP classes of its own when attributes change
// (names<-, dim<-, structure()), keeping the wrapped vector, of the same
// type and length, in data1: look through them for a view. Null when there
// is none.
SEXP tarvex_find_view(SEXP x)
{
    for (; ALTREP(x); x = R_altrep_data1(x)) {
        if (tarvex_is_view(x)) return x;
        SEXP inner = R_altrep_data1(x);
        if (TYPEOF(inner) != TYPEOF(x) || XLENGTH(inner) != XLENGTH(x)) break;
    }
    return nullptr;
}
