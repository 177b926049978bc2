// tarvex: zero-copy R views of arrays owned by an embedded Julia runtime.
//
// Shared by the runtime binding, the routines and the two view classes:
// the Julia function table and runtime state, the view record's layout,
// the class handles and initialisers, the finalizer and the accounting.
//
// R errors are longjmps: no function here keeps a C++ object with a
// destructor alive across a call that can raise an R error or allocate.
#ifndef TARVEX_H
#define TARVEX_H

#define R_NO_REMAP
// Without R's legacy macros (Realloc, Free, ...), which break windows.h.
#define STRICT_R_HEADERS
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Altrep.h>
#include <R_ext/Rdynload.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

// ---- Julia runtime binding (runtime.cpp) ---------------------------------

// An opaque Julia value; the library never looks inside one.
struct jl_value_t;

// The Julia C API, resolved by name at bind time.
extern jl_value_t *(*jl_eval_string_ptr)(const char *);
extern jl_value_t *(*jl_call1_ptr)(jl_value_t *, jl_value_t *);
extern jl_value_t *(*jl_box_uint64_ptr)(uint64_t);
extern int64_t (*jl_unbox_int64_ptr)(jl_value_t *);
extern uint64_t (*jl_unbox_uint64_ptr)(jl_value_t *);
extern void *(*jl_unbox_voidpointer_ptr)(jl_value_t *);
extern jl_value_t *(*jl_get_field_ptr)(jl_value_t *, const char *);
extern jl_value_t *(*jl_exception_occurred_ptr)(void);
extern void *(*jl_array_ptr_ptr)(jl_value_t *);
extern double (*jl_unbox_float64_ptr)(jl_value_t *);

// The TarvexSupport functions; the three reductions may stay null.
extern jl_value_t *jl_pin_func;
extern jl_value_t *jl_unpin_func;
extern jl_value_t *jl_sum_func;
extern jl_value_t *jl_minimum_func;
extern jl_value_t *jl_maximum_func;

// 1 from the start of a bind until shutdown, even if the bind failed.
extern int tarvex_julia_is_alive;
// The process id at the most recent bind.
extern int64_t tarvex_init_pid;

int64_t tarvex_current_pid();
// True after a bind that ran to its end and before shutdown.
bool tarvex_bind_completed();
// True when this process may call Julia: bound, and not a forked child.
bool tarvex_in_binding_process();

// Calls the support function f with the boxed pin id; null when Julia
// threw or returned nothing.
jl_value_t *tarvex_call_with_id(jl_value_t *f, uint64_t id);

SEXP C_tarvex_init_runtime();
SEXP C_tarvex_shutdown();

// ---- The view record -----------------------------------------------------
//
// data1, the pin handle: an external pointer whose address is the Julia
//   element memory (null once released) and whose tag is the pin id cell,
//   a raw vector of 8 bytes holding the id as a native uint64_t
//   (R_NilValue once released).
// data2, the state list: a list of 3.

enum { TARVEX_LENGTH_CELL = 0, TARVEX_FLAGS = 1, TARVEX_MATERIALIZED = 2,
       TARVEX_STATE_SIZE = 3 };
// The flags: an integer vector of 2.
enum { TARVEX_FLAG_WRITEABLE = 0, TARVEX_FLAG_ELTYPE = 1, TARVEX_NFLAGS = 2 };
// Element type codes, as TarvexSupport reports them.
enum { TARVEX_FLOAT64 = 1, TARVEX_INT32 = 2 };

inline R_xlen_t tarvex_length(SEXP x)
{
    return static_cast<R_xlen_t>(REAL(VECTOR_ELT(R_altrep_data2(x), TARVEX_LENGTH_CELL))[0]);
}

inline SEXP tarvex_materialized(SEXP x)
{
    return VECTOR_ELT(R_altrep_data2(x), TARVEX_MATERIALIZED);
}

inline int tarvex_flag(SEXP x, int which)
{
    return INTEGER(VECTOR_ELT(R_altrep_data2(x), TARVEX_FLAGS))[which];
}

inline bool tarvex_is_released(SEXP x)
{
    return R_ExternalPtrAddr(R_altrep_data1(x)) == nullptr;
}

inline uint64_t tarvex_pin_id(SEXP tag)
{
    uint64_t id;
    std::memcpy(&id, RAW(tag), sizeof id);
    return id;
}

// The view test: an ALTREP object shaped like a view record.
bool tarvex_is_view(SEXP x);

// ---- Release and accounting (routines.cpp) -------------------------------

void tarvex_pointer_finalizer(SEXP handle);
void tarvex_track_alloc(uint64_t nbytes);
void tarvex_track_free(uint64_t nbytes);

// ---- The view classes ----------------------------------------------------

extern R_altrep_class_t tarvex_integer_class;
extern R_altrep_class_t tarvex_real_class;
void tarvex_init_integer_class(DllInfo *dll);
void tarvex_init_real_class(DllInfo *dll);

[[noreturn]] inline void tarvex_access_error()
{
    Rf_error("tarvex: cannot access data \u2014 this object was released via "
             "tarvex_release(). Create a new view with tarvex().");
}

[[noreturn]] inline void tarvex_copy_error()
{
    Rf_error("tarvex: cannot copy \u2014 this object was released. "
             "Create a new view with tarvex().");
}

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

// The nine methods both classes share, and their subset gather, written
// once over the element type.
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

    static Rboolean Inspect(SEXP x, int, int, int, void (*)(SEXP, int, int, int))
    {
        Rprintf(tarvex_elt<T>::inspect_format,
                static_cast<long long>(tarvex_length(x)),
                tarvex_flag(x, TARVEX_FLAG_WRITEABLE) ? "writeable" : "read-only",
                tarvex_is_released(x) ? "released" : "pinned in Julia",
                tarvex_materialized(x) != R_NilValue ? ", materialized" : "");
        return TRUE;
    }

    // Always a full, independent plain copy, whatever deep says.
    static SEXP Duplicate(SEXP x, Rboolean)
    {
        R_xlen_t n = tarvex_length(x);
        SEXP ans = PROTECT(Rf_allocVector(tarvex_elt<T>::sexptype, n));
        const T *src = data_or_null(x);
        if (src == nullptr) tarvex_copy_error();
        if (n > 0) std::memcpy(tarvex_elt<T>::data(ans), src, n * sizeof(T));
        Rf_copyMostAttrib(x, ans);
        UNPROTECT(1);
        return ans;
    }

    // A view is stored as its class and a plain copy of its values, and
    // reads back as that plain vector: nothing in Julia is involved.
    static SEXP Serialized_state(SEXP x) { return Duplicate(x, TRUE); }
    static SEXP Unserialize(SEXP, SEXP state) { return state; }

    // The Julia memory is handed out for writing as well as reading: a
    // read-only view is marked not mutable, so R duplicates it before any
    // write of its own.
    static void *Dataptr(SEXP x, Rboolean) { return data(x); }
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
        R_set_altrep_Unserialize_method(cls, Unserialize);
        R_set_altvec_Dataptr_method(cls, Dataptr);
        R_set_altvec_Dataptr_or_null_method(cls, Dataptr_or_null);
        tarvex_elt<T>::set_elt_methods(cls, Elt, Get_region);
        R_set_altvec_Extract_subset_method(cls, Extract_subset);
    }
};

#endif
