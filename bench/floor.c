/* The bench's own library. floor_make: R's floor for a collection with
   many views, external pointers with C finalizers made in a tight loop,
   as many as asked for. floor_malloc_used, floor_trim: the C heap.
   floor_now: the clock the timings read. floor_gather_stride2: a strided
   gather's floor. */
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
