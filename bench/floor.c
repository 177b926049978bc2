/* The bench's own library. floor_make: R's floor for a collection with
   many views, external pointers with C finalizers made in a tight loop,
   as many as asked for. floor_malloc_used, floor_trim: the C heap.
   floor_now: the clock the timings read. floor_gather_stride2: a strided
   gather's floor. floor_julia_strings: R's floor for reading Julia's
   strings; floor_read_strings reads a character vector's every element. */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
static void fin(SEXP x) { (void)x; }
SEXP floor_make(SEXP n) {
  R_xlen_t k = (R_xlen_t)Rf_asReal(n);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, k));
  for (R_xlen_t i = 0; i < k; i++) {
    SEXP p = R_MakeExternalPtr(NULL, R_NilValue, R_NilValue);
    SET_VECTOR_ELT(out, i, p);
    R_RegisterCFinalizerEx(p, fin, FALSE);
  }
  UNPROTECT(1);
  return out;
}

#include <malloc.h>

/* Bytes the C heap has handed out (glibc). */
SEXP floor_malloc_used(void)
{
    struct mallinfo2 m = mallinfo2();
    return Rf_ScalarReal((double)m.uordblks);
}

/* Gives the C heap's free memory back to the system (glibc). */
SEXP floor_trim(void)
{
    malloc_trim(0);
    return R_NilValue;
}

/* Seconds on the monotonic clock, to the nanosecond. */
#include <time.h>
SEXP floor_now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return Rf_ScalarReal((double)t.tv_sec + 1e-9 * (double)t.tv_nsec);
}

/* R's floor for a strided gather: x[idx] over every second double of
   the memory of p, in a plain C loop (1-based idx, all in range). */
SEXP floor_gather_stride2(SEXP p, SEXP idx)
{
    R_xlen_t n = XLENGTH(idx);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    const double *from = REAL(p);
    const int *at = INTEGER(idx);
    double *to = REAL(out);
    for (R_xlen_t k = 0; k < n; k++) to[k] = from[2 * (R_xlen_t)(at[k] - 1)];
    UNPROTECT(1);
    return out;
}

/* R's floor for reading Julia's strings: a character vector of the n
   Strings whose addresses an Array of String holds at address p (a double),
   each made with Rf_mkCharLenCE from the String's bytes (a length word,
   then the bytes). */
#include <stdint.h>
#include <string.h>
SEXP floor_julia_strings(SEXP p, SEXP n)
{
    const char *const *slots = (const char *const *)(uintptr_t)Rf_asReal(p);
    R_xlen_t k = (R_xlen_t)Rf_asReal(n);
    SEXP out = PROTECT(Rf_allocVector(STRSXP, k));
    for (R_xlen_t i = 0; i < k; i++) {
        const char *s = slots[i];
        size_t len;
        memcpy(&len, s, sizeof len);
        SET_STRING_ELT(out, i, Rf_mkCharLenCE(s + sizeof len, (int)len, CE_UTF8));
    }
    UNPROTECT(1);
    return out;
}

/* Reads every element of the character vector x once (STRING_ELT), and
   the total of their lengths. */
SEXP floor_read_strings(SEXP x)
{
    R_xlen_t n = XLENGTH(x);
    double total = 0;
    for (R_xlen_t i = 0; i < n; i++) total += LENGTH(STRING_ELT(x, i));
    return Rf_ScalarReal(total);
}

/* R's floor for a call into Julia: a routine that boxes a UInt64, calls
   a one-argument Julia function with it and unboxes the answer, through
   the C API of the runtime already loaded in the process. floor_julia_bind
   resolves it and evaluates the function's name once. */
#include <dlfcn.h>
typedef struct floor_jl_value floor_jl_value;
static floor_jl_value *(*floor_jl_eval)(const char *);
static floor_jl_value *(*floor_jl_call1)(floor_jl_value *, floor_jl_value *);
static floor_jl_value *(*floor_jl_box)(uint64_t);
static uint64_t (*floor_jl_unbox)(floor_jl_value *);
static floor_jl_value *floor_jl_fn;

static void *floor_jl_symbol(const char *name)
{
    void *p = dlsym(RTLD_DEFAULT, name);
    if (p == NULL) Rf_error("floor: no %s in the process", name);
    return p;
}

SEXP floor_julia_bind(SEXP fn)
{
    *(void **)&floor_jl_eval = floor_jl_symbol("jl_eval_string");
    *(void **)&floor_jl_call1 = floor_jl_symbol("jl_call1");
    *(void **)&floor_jl_box = floor_jl_symbol("jl_box_uint64");
    *(void **)&floor_jl_unbox = floor_jl_symbol("jl_unbox_uint64");
    floor_jl_fn = floor_jl_eval(CHAR(STRING_ELT(fn, 0)));
    if (floor_jl_fn == NULL) Rf_error("floor: Julia has no %s", CHAR(STRING_ELT(fn, 0)));
    return R_NilValue;
}

static uint64_t floor_julia_sink;

SEXP floor_julia_call(void)
{
    floor_julia_sink += floor_jl_unbox(floor_jl_call1(floor_jl_fn, floor_jl_box(floor_julia_sink)));
    return R_NilValue;
}

/* R's floor for a view's own R objects and for a frame of them: an
   ALTREP vector of a class of the bench's own, over a static buffer,
   whose data1 is an external pointer with a C finalizer (what each view
   needs of R); and a data frame of n of them with names and compact row
   names. floor_frame_init makes the class; it needs the DllInfo. */
#include <R_ext/Altrep.h>
#include <R_ext/Rdynload.h>
static R_altrep_class_t floor_class;
static double floor_buffer[1];
static R_xlen_t floor_Length(SEXP x) { (void)x; return 1; }
static void *floor_Dataptr(SEXP x, Rboolean w) { (void)x; (void)w; return floor_buffer; }
static double floor_Elt(SEXP x, R_xlen_t i) { (void)x; return floor_buffer[i]; }

void R_init_floor(DllInfo *dll)
{
    floor_class = R_make_altreal_class("floor_real", "floor", dll);
    R_set_altrep_Length_method(floor_class, floor_Length);
    R_set_altvec_Dataptr_method(floor_class, floor_Dataptr);
    R_set_altreal_Elt_method(floor_class, floor_Elt);
}

static SEXP floor_one_view(void)
{
    SEXP p = PROTECT(R_MakeExternalPtr(floor_buffer, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(p, fin, FALSE);
    SEXP v = R_new_altrep(floor_class, p, R_NilValue);
    UNPROTECT(1);
    return v;
}

SEXP floor_view(void) { return floor_one_view(); }

SEXP floor_frame(SEXP n)
{
    int k = Rf_asInteger(n);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, k));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, k));
    for (int i = 0; i < k; i++) {
        char name[16];
        snprintf(name, sizeof name, "c%d", i + 1);
        SET_STRING_ELT(names, i, Rf_mkChar(name));
        SET_VECTOR_ELT(out, i, floor_one_view());
    }
    Rf_setAttrib(out, R_NamesSymbol, names);
    SEXP rownames = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(rownames)[0] = NA_INTEGER;
    INTEGER(rownames)[1] = -1;
    Rf_setAttrib(out, R_RowNamesSymbol, rownames);
    Rf_setAttrib(out, R_ClassSymbol, Rf_mkString("data.frame"));
    UNPROTECT(3);
    return out;
}
