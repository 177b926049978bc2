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
