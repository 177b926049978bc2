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
//   conversion (convert.h) and the strides. They are read-only; when R
//   asks for their data pointer they convert the whole array once into a
//   materialized copy and end their pin (during a save, the save's copy
//   answers instead: save.h).
#include "views.h"

#include "conditions.h"
#include "convert.h"
#include "eltypes.h"
#include "pins.h"
#include "reduce.h"
#include "save.h"

// The offset, in elements, of element i of an array read through strides.
static inline R_xlen_t tarvex_offset(const tarvex_view_record *s, R_xlen_t i)
{
    const int64_t *dims = s->dims, *strides = tarvex_strides_of(s);
    if (s->ndims == 1) return i * strides[0];
    if (s->ndims == 2) return (i % dims[0]) * strides[0] + (i / dims[0]) * strides[1];
    R_xlen_t offset = 0;
    for (int k = 0; k < s->ndims && i > 0; k++) {
        offset += (i % dims[k]) * strides[k];
        i /= dims[k];
    }
    return offset;
}

// The 0-based element a 1-based index names, unsigned: len or more for NA,
// zero and out of range (R gives NA there), so that a gather checks each
// index with one unsigned comparison.
static inline uint64_t tarvex_index(int i)
{
    return static_cast<uint64_t>(static_cast<int64_t>(i) - 1);
}

static inline uint64_t tarvex_index(double i)
{
    // 2^62 is beyond any R length; NaN fails both comparisons.
    return i >= 1 && i < 0x1p62 ? static_cast<uint64_t>(i) - 1 : UINT64_MAX;
}

// ---- The method family ------------------------------------------------------------

template <typename R, typename J, bool Direct> struct tarvex_view {
    using T = typename R::C;
    static int cls;                 // in tarvex_classes
    static const char *name;

    // The record, through the cache: element loops ask for the same view
    // again and again.
    static tarvex_view_record *record(SEXP x)
    {
        if (tarvex_cache.view == x) return tarvex_cache.record;
        tarvex_view_record *s = tarvex_record_of(x);
        tarvex_cache.view = x;
        tarvex_cache.record = s;
        return s;
    }

    // What R reads for missing: NA, and for integer64 bit64's NA.
    static T missing_value(const tarvex_view_record *s)
    {
        T v;
        tarvex_na(&v);
        if (std::is_same<T, double>::value && s->integer64) {
            int64_t na = INT64_MIN;
            std::memcpy(&v, &na, sizeof v);
        }
        return v;
    }

    // Element i of the Julia array, as R sees it. An array with missing
    // values (type tags) is contiguous.
    static T julia_elt(const tarvex_view_record *s, R_xlen_t i)
    {
        if constexpr (tarvex_computed<J>::value) {
            return J::value(s->data, i);
        } else {
            if (!Direct && s->tags != nullptr && s->tags[i] == s->missing_tag)
                return missing_value(s);
            R_xlen_t at = Direct || s->contiguous ? i : tarvex_offset(s, i);
            J v;
            std::memcpy(&v, s->data + at * static_cast<R_xlen_t>(sizeof(J)), sizeof v);
            return tarvex_convert(v);
        }
    }

    // Copies n elements from element i of the Julia array into buf: in one
    // block, in one conversion loop, or element by element through the
    // strides.
    static void julia_region(const tarvex_view_record *s, R_xlen_t i, R_xlen_t n, T *buf)
    {
        if constexpr (tarvex_computed<J>::value) {
            for (R_xlen_t k = 0; k < n; k++) buf[k] = J::value(s->data, i + k);
        } else if (Direct) {
            if (n > 0) std::memcpy(buf, s->data + i * static_cast<R_xlen_t>(sizeof(T)), n * sizeof(T));
        } else if (s->tags != nullptr) {
            // Every element is converted, missing or not (a missing one's
            // bytes are whatever Julia left there), then chosen by its tag:
            // one loop without branches.
            const char *p = s->data + i * static_cast<R_xlen_t>(sizeof(J));
            const uint8_t *tags = s->tags + i;
            const uint8_t missing_tag = s->missing_tag;
            const T missing = missing_value(s);
            for (R_xlen_t k = 0; k < n; k++, p += sizeof(J)) {
                J v;
                std::memcpy(&v, p, sizeof v);
                T converted = tarvex_convert(v);
                buf[k] = tags[k] == missing_tag ? missing : converted;
            }
        } else if (s->contiguous) {
            const char *p = s->data + i * static_cast<R_xlen_t>(sizeof(J));
            for (R_xlen_t k = 0; k < n; k++, p += sizeof(J)) {
                J v;
                std::memcpy(&v, p, sizeof v);
                buf[k] = tarvex_convert(v);
            }
        } else {
            for (R_xlen_t k = 0; k < n; k++) buf[k] = julia_elt(s, i + k);
        }
    }

    // The data R may use as its own: the materialized copy, else for a
    // direct view the Julia memory (null once released).
    // A live view has no materialized copy: its pin ends as it gets one.
    static T *data_or_null(SEXP x)
    {
        const tarvex_view_record *s = record(x);
        if (Direct && s->data != nullptr) return reinterpret_cast<T *>(s->data);
        return static_cast<T *>(s->copy);
    }

    static const tarvex_view_record *live_record(SEXP x)
    {
        const tarvex_view_record *s = record(x);
        if (s->data == nullptr) tarvex_access_error();
        return s;
    }

    static SEXP julia_copy(SEXP x)
    {
        const tarvex_view_record *s = live_record(x);
        SEXP copy = PROTECT(Rf_allocVector(R::type, s->length));
        julia_region(s, 0, s->length, R::data(copy));
        UNPROTECT(1);
        return copy;
    }

    // When R asks: for length(), and for every element in R's loops.
    static R_xlen_t Length(SEXP x)
    {
        if (!Direct) tarvex_end_save_at_length(x);
        return record(x)->length;
    }

    // When R asks: .Internal(inspect(x)).
    static Rboolean Inspect(SEXP x, int, int, int, void (*)(SEXP, int, int, int))
    {
        const tarvex_view_record *s = record(x);
        Rprintf("%s (len=%lld, %s, %s%s)\n", name, static_cast<long long>(s->length),
                s->writeable ? "writeable" : "read-only",
                s->data != nullptr ? "pinned in Julia" : "released",
                tarvex_materialized(x) != R_NilValue ? ", materialized" : "");
        return TRUE;
    }

    // Gives the view a copy of its data as an R vector and ends its pin:
    // from then on the view reads and writes the copy. The pin ends only
    // at the next tarvex call or R collection, since the caller may hold a
    // pointer into the Julia memory from before.
    static T *materialize(SEXP x)
    {
        SEXP copy = PROTECT(julia_copy(x));
        tarvex_set_materialized(x, copy, R::data(copy));
        UNPROTECT(1);
        tarvex_end_pin_soon(record(x));
        return R::data(copy);
    }

    // When R asks: duplicate() and R's copy before a write into a shared or
    // read-only view. Always a full, independent plain copy, whatever deep
    // says (R then gives it the view's attributes); a released view is
    // refused before anything is allocated.
    //
    // R copies before changing a vector with a shallow duplicate; its
    // functions that only read (sort(), as.vector(), ...) take deep ones. A
    // shallow copy of a writeable view that still reads Julia is told, when
    // options(tarvex.warn_copies) asks, before anything is allocated.
    static SEXP Duplicate(SEXP x, Rboolean deep)
    {
        tarvex_end_save_of(x);
        SEXP copy = tarvex_materialized(x);
        if (copy == R_NilValue && record(x)->data == nullptr) tarvex_copy_error();
        if (copy == R_NilValue && !deep && record(x)->writeable == 1) tarvex_warn_copied();
        return copy != R_NilValue ? Rf_duplicate(copy) : julia_copy(x);
    }

    // When R asks: saveRDS(), save(), serialize() (version 3). A view with
    // data has no state: R streams it as the plain vector it stands for,
    // readable by any R (a converted or strided one from the save's copy;
    // a direct one from Julia's memory, no copy). A released one, so that
    // the save never fails for it, is saved as what it is: its length,
    // element type and writeable flag, which read back as a released view
    // of that length; its attributes, saved with it, still fit it then.
    static SEXP Serialized_state(SEXP x)
    {
        tarvex_end_save();
        const tarvex_view_record *s = record(x);
        if (tarvex_materialized(x) != R_NilValue) return nullptr;
        if (s->data != nullptr) {
            if (!Direct) tarvex_begin_save(x, julia_copy(x));
            return nullptr;
        }
        tarvex_warning("tarvex: a released view was saved; it reads back as a released "
                       "view, and as an empty vector in an R without tarvex");
        SEXP state = PROTECT(Rf_allocVector(VECSXP, 3));
        SET_VECTOR_ELT(state, 0, Rf_ScalarReal(static_cast<double>(s->length)));
        SET_VECTOR_ELT(state, 1, Rf_ScalarInteger(s->eltype));
        SET_VECTOR_ELT(state, 2, Rf_ScalarInteger(s->writeable));
        UNPROTECT(1);
        return state;
    }

    // When R asks: reading a saved view back. A released view from the
    // state above, every field checked; a plain copy of the values, as
    // earlier versions saved every view. Anything else reads back as an
    // empty released view, with a warning.
    static SEXP UnserializeEX(SEXP, SEXP state, SEXP attr, int, int)
    {
        if (TYPEOF(state) == R::type) {
            PROTECT(state);
            if (!tarvex_set_attributes(state, attr))
                tarvex_warning("tarvex: a saved %s view had attributes that do not fit it; they "
                               "were dropped", name);
            UNPROTECT(1);
            return state;
        }
        double length;
        int eltype, writeable;
        if (!valid_state(state, &length, &eltype, &writeable)) {
            tarvex_warning("tarvex: a saved %s view is damaged; it reads back as an empty "
                           "released view", name);
            return released(0, class_eltype(), 0, R_NilValue);
        }
        return released(static_cast<R_xlen_t>(length), eltype, writeable, attr);
    }

    // An element type code of the class's R type, for a state that lacks one.
    static int class_eltype()
    {
        for (int code = 1; code < TARVEX_NTYPES; code++)
            if (tarvex_eltype_of(code).rtype == R::type) return code;
        return 0;
    }

    static bool valid_state(SEXP state, double *length, int *eltype, int *writeable)
    {
        if (TYPEOF(state) != VECSXP || XLENGTH(state) != 3) return false;
        SEXP l = VECTOR_ELT(state, 0), e = VECTOR_ELT(state, 1), w = VECTOR_ELT(state, 2);
        if (TYPEOF(l) != REALSXP || XLENGTH(l) != 1 || TYPEOF(e) != INTSXP || XLENGTH(e) != 1 ||
            TYPEOF(w) != INTSXP || XLENGTH(w) != 1)
            return false;
        *length = REAL(l)[0];
        *eltype = INTEGER(e)[0];
        *writeable = INTEGER(w)[0];
        return *length >= 0 && *length <= static_cast<double>(R_XLEN_T_MAX) &&
               *length == static_cast<double>(static_cast<R_xlen_t>(*length)) &&
               tarvex_eltype_of(*eltype).rtype == R::type &&
               (*writeable == 0 || *writeable == 1 || *writeable == NA_INTEGER);
    }

    // A released view with attributes that R accepts for it; those it
    // refuses are dropped, with a warning.
    static SEXP released(R_xlen_t length, int eltype, int writeable, SEXP attr)
    {
        SEXP ptr = PROTECT(tarvex_new_record_ptr(0));
        tarvex_view_record *s = tarvex_record_at(ptr);
        s->length = length;
        s->eltype = eltype;
        s->writeable = writeable;
        s->contiguous = true;
        s->ended = true;
        SEXP view = PROTECT(tarvex_new_view(cls, ptr));
        if (!tarvex_set_attributes(view, attr))
            tarvex_warning("tarvex: a saved %s view had attributes that do not fit it; they "
                           "were dropped", name);
        if (writeable == 0) MARK_NOT_MUTABLE(view);
        UNPROTECT(2);
        return view;
    }

    // When R asks: REAL(), INTEGER(), ... of a view, which most vectorized
    // code does. A direct view hands out the Julia memory for writing as
    // well as reading: a read-only view is marked not mutable, so R
    // duplicates it before any write of its own. A writeable view that
    // nothing references is a temporary whose memory R may reuse for a
    // result (sqrt(view), view * 2): it gets a private copy first, so that
    // the result is written into the copy, not into Julia. (A temporary that
    // is R's wrapper around a writeable view references the view, which
    // cannot tell it from a variable: R may write such a result into
    // Julia.) A converted view has no memory of R's type to hand out: it
    // materializes (during a save, it hands out the save's copy).
    static void *Dataptr(SEXP x, Rboolean writeable)
    {
        // R's loops over REAL(x)[i] (unlist, as.matrix) ask once per
        // element: the usual answer comes first. A live view holds no copy
        // of its own.
        if (tarvex_save.left > 0 && tarvex_save_asks(x, writeable))
            return R::data(tarvex_save.copy);
        const tarvex_view_record *s = record(x);
        char *data = Direct ? s->data : nullptr;
        if (data != nullptr) {
            // A read-only view is marked not mutable for good: it is never
            // without references, and R need not be asked.
            if (writeable && s->writeable != 0 && NO_REFERENCES(x)) return materialize(x);
            return data;
        }
        if (s->copy != nullptr) return s->copy;
        if (!Direct && s->data != nullptr) return materialize(x);
        tarvex_access_error();
    }

    // When R asks: before it falls back to elements or regions; never
    // raises.
    static const void *Dataptr_or_null(SEXP x) { return data_or_null(x); }

    // When R asks: x[i], and every element of loops over x.
    static T Elt(SEXP x, R_xlen_t i)
    {
        const tarvex_view_record *s = record(x);
        if (Direct && s->data != nullptr) return reinterpret_cast<const T *>(s->data)[i];
        if (!Direct) tarvex_end_save_of(x);
        if (s->copy != nullptr) return static_cast<const T *>(s->copy)[i];
        return julia_elt(live_record(x), i);
    }

    // When R asks: regions of elements (sum(), mean(), printing, ...).
    static R_xlen_t Get_region(SEXP x, R_xlen_t i, R_xlen_t n, T *buf)
    {
        tarvex_end_save_of(x);
        SEXP copy = tarvex_materialized(x);
        const tarvex_view_record *s = copy == R_NilValue ? live_record(x) : record(x);
        if (i >= s->length) return 0;
        if (n > s->length - i) n = s->length - i;
        if (copy != R_NilValue) {
            if (n > 0) std::memcpy(buf, R::data(copy) + i, n * sizeof(T));
        } else {
            julia_region(s, i, n, buf);
        }
        return n;
    }

    // When R asks: x[idx] for the positive 1-based integer or double
    // indices R has normalised; out-of-range and NA indices give NA, as in
    // R. Anything else is left to R (null).
    static SEXP Extract_subset(SEXP x, SEXP indx, SEXP)
    {
        tarvex_end_save_of(x);
        SEXPTYPE itype = TYPEOF(indx);
        if (itype != INTSXP && itype != REALSXP) return nullptr;
        const T *mine = data_or_null(x);
        const tarvex_view_record *s = mine ? record(x) : live_record(x);
        R_xlen_t n = XLENGTH(indx);
        SEXP ans = PROTECT(Rf_allocVector(R::type, n));
        if (itype == INTSXP) gather(s, mine, INTEGER(indx), n, R::data(ans));
        else gather(s, mine, REAL(indx), n, R::data(ans));
        UNPROTECT(1);
        return ans;
    }

    // R's own data (a direct view's memory, or the materialized copy) is
    // read as it is; Julia memory of another type through the conversion
    // and, for a strided one, the offsets: one loop per layout.
    template <typename I>
    static void gather(const tarvex_view_record *s, const T *mine, const I *idx, R_xlen_t n, T *out)
    {
        const uint64_t len = static_cast<uint64_t>(s->length);
        if (mine != nullptr) {
            for (R_xlen_t k = 0; k < n; k++) {
                const uint64_t at = tarvex_index(idx[k]);
                if (at < len) out[k] = mine[at];
                else tarvex_na(&out[k]);
            }
        } else if constexpr (tarvex_computed<J>::value) {
            for (R_xlen_t k = 0; k < n; k++) {
                const uint64_t at = tarvex_index(idx[k]);
                if (at < len) out[k] = J::value(s->data, static_cast<R_xlen_t>(at));
                else tarvex_na(&out[k]);
            }
        } else if (s->contiguous && s->tags == nullptr) {
            const J *julia = reinterpret_cast<const J *>(s->data);
            for (R_xlen_t k = 0; k < n; k++) {
                const uint64_t at = tarvex_index(idx[k]);
                if (at < len) {
                    J v;
                    std::memcpy(&v, julia + at, sizeof v);
                    out[k] = tarvex_convert(v);
                } else {
                    tarvex_na(&out[k]);
                }
            }
        } else if (s->tags != nullptr) {
            const J *julia = reinterpret_cast<const J *>(s->data);
            T missing = missing_value(s);
            for (R_xlen_t k = 0; k < n; k++) {
                const uint64_t at = tarvex_index(idx[k]);
                if (at >= len) {
                    tarvex_na(&out[k]);
                } else if (s->tags[at] == s->missing_tag) {
                    out[k] = missing;
                } else {
                    J v;
                    std::memcpy(&v, julia + at, sizeof v);
                    out[k] = tarvex_convert(v);
                }
            }
        } else if (s->ndims == 1) {
            const char *base = s->data;
            R_xlen_t step = tarvex_strides_of(s)[0] * static_cast<R_xlen_t>(sizeof(J));
            for (R_xlen_t k = 0; k < n; k++) {
                const uint64_t at = tarvex_index(idx[k]);
                if (at < len) {
                    J v;
                    std::memcpy(&v, base + static_cast<R_xlen_t>(at) * step, sizeof v);
                    out[k] = tarvex_convert(v);
                } else {
                    tarvex_na(&out[k]);
                }
            }
        } else {
            for (R_xlen_t k = 0; k < n; k++) {
                const uint64_t at = tarvex_index(idx[k]);
                if (at < len) out[k] = julia_elt(s, static_cast<R_xlen_t>(at));
                else tarvex_na(&out[k]);
            }
        }
    }

    // When R asks: anyNA() and others that can skip the NA check. A copy
    // may gain NA from R's writes; Julia memory of a type that never
    // converts to NA cannot.
    static int No_NA(SEXP x)
    {
        return tarvex_never_na<J>() && tarvex_materialized(x) == R_NilValue &&
               record(x)->tags == nullptr;
    }

    static R_altrep_class_t install(DllInfo *dll, int number, const char *class_name)
    {
        name = class_name;
        cls = number;
        R_altrep_class_t c = R::make(class_name, dll);
        tarvex_register_class(number, c);
        R_set_altrep_Length_method(c, Length);
        R_set_altrep_Inspect_method(c, Inspect);
        R_set_altrep_Duplicate_method(c, Duplicate);
        R_set_altrep_Serialized_state_method(c, Serialized_state);
        R_set_altrep_UnserializeEX_method(c, UnserializeEX);
        R_set_altvec_Dataptr_method(c, Dataptr);
        R_set_altvec_Dataptr_or_null_method(c, Dataptr_or_null);
        R_set_altvec_Extract_subset_method(c, Extract_subset);
        R::set_elt(c, Elt, Get_region, No_NA);
        return c;
    }
};

template <typename R, typename J, bool D> int tarvex_view<R, J, D>::cls;
template <typename R, typename J, bool D> const char *tarvex_view<R, J, D>::name;


// ---- The classes --------------------------------------------------------------------

using tarvex_real = tarvex_view<tarvex_r_real, double, true>;
using tarvex_integer = tarvex_view<tarvex_r_integer, int32_t, true>;
using tarvex_complex = tarvex_view<tarvex_r_complex, Rcomplex, true>;
using tarvex_raw = tarvex_view<tarvex_r_raw, uint8_t, true>;

// The converted class of eltype, with its reductions.
template <typename R, typename J>
static void tarvex_install_converted(DllInfo *dll, int eltype, const char *name)
{
    R_altrep_class_t cls = tarvex_view<R, J, false>::install(dll, TARVEX_DIRECT_CLASSES + eltype - 1, name);
    tarvex_install_reductions(cls, eltype, false);
}

void tarvex_init_classes(DllInfo *dll)
{
    tarvex_install_reductions(tarvex_real::install(dll, 0, "tarvex_real"), TARVEX_FLOAT64, true);
    tarvex_integer::install(dll, 1, "tarvex_integer");
    tarvex_complex::install(dll, 2, "tarvex_complex");
    tarvex_raw::install(dll, 3, "tarvex_raw");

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
    tarvex_install_converted<tarvex_r_real, tarvex_date>(dll, TARVEX_DATE, "tarvex_date");
    tarvex_install_converted<tarvex_r_real, tarvex_datetime>(dll, TARVEX_DATETIME,
                                                             "tarvex_datetime");
    tarvex_install_converted<tarvex_r_real, tarvex_time>(dll, TARVEX_TIME, "tarvex_time");
    tarvex_install_converted<tarvex_r_logical, tarvex_bits>(dll, TARVEX_BITARRAY, "tarvex_bits");
    tarvex_install_converted<tarvex_r_real, tarvex_int64_range>(dll, TARVEX_INT64_RANGE,
                                                                "tarvex_int64_range");
    tarvex_install_converted<tarvex_r_integer, tarvex_int32_range>(dll, TARVEX_INT32_RANGE,
                                                                   "tarvex_int32_range");
    tarvex_install_converted<tarvex_r_real, tarvex_float64_range>(dll, TARVEX_FLOAT64_RANGE,
                                                                  "tarvex_float64_range");
    tarvex_install_converted<tarvex_r_real, tarvex_float64_linrange>(
        dll, TARVEX_FLOAT64_LINRANGE, "tarvex_float64_linrange");
    tarvex_install_converted<tarvex_r_integer, tarvex_pooled<uint8_t>>(dll, TARVEX_POOLED_UINT8,
                                                                       "tarvex_pooled_uint8");
    tarvex_install_converted<tarvex_r_integer, tarvex_pooled<uint16_t>>(
        dll, TARVEX_POOLED_UINT16, "tarvex_pooled_uint16");
    tarvex_install_converted<tarvex_r_integer, tarvex_pooled<uint32_t>>(
        dll, TARVEX_POOLED_UINT32, "tarvex_pooled_uint32");
    tarvex_install_converted<tarvex_r_integer, tarvex_pooled<uint64_t>>(
        dll, TARVEX_POOLED_UINT64, "tarvex_pooled_uint64");
    tarvex_install_converted<tarvex_r_integer, tarvex_pooled<int8_t>>(dll, TARVEX_POOLED_INT8,
                                                                      "tarvex_pooled_int8");
    tarvex_install_converted<tarvex_r_integer, tarvex_pooled<int16_t>>(dll, TARVEX_POOLED_INT16,
                                                                       "tarvex_pooled_int16");
    tarvex_install_converted<tarvex_r_integer, tarvex_pooled<int32_t>>(dll, TARVEX_POOLED_INT32,
                                                                       "tarvex_pooled_int32");
    tarvex_install_converted<tarvex_r_integer, tarvex_pooled<int64_t>>(dll, TARVEX_POOLED_INT64,
                                                                       "tarvex_pooled_int64");
    tarvex_view<tarvex_r_real, tarvex_int64_range_bits, false>::install(
        dll, TARVEX_INT64_RANGE_BITS_CLASS, "tarvex_int64_range_integer64");
}

int tarvex_view_class(int eltype, bool direct, bool integer64)
{
    // integer64 keeps the bits of the Int64s: read as doubles, not converted.
    if (eltype == TARVEX_INT64 && integer64) eltype = TARVEX_FLOAT64;
    if (eltype == TARVEX_INT64_RANGE && integer64) return TARVEX_INT64_RANGE_BITS_CLASS;
    if (!direct) return TARVEX_DIRECT_CLASSES + eltype - 1;
    switch (eltype) {
    case TARVEX_FLOAT64: return tarvex_real::cls;
    case TARVEX_INT32: return tarvex_integer::cls;
    case TARVEX_COMPLEXF64: return tarvex_complex::cls;
    default: return tarvex_raw::cls;
    }
}
