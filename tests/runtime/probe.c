/*
 * R's own access to vectors, as tests need to call it directly: a region
 * of elements (Get_region methods) and the data pointer (Dataptr methods).
 * Not part of any runtime.
 */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

/* Asks R for n elements from index i (0-based) into a buffer of n + 2
   elements filled with -7; returns the count R got and the whole buffer. */
SEXP probe_get_region(SEXP x, SEXP i, SEXP n)
{
    R_xlen_t from = (R_xlen_t)Rf_asReal(i), count = (R_xlen_t)Rf_asReal(n), got;
    SEXP buf = PROTECT(Rf_allocVector(TYPEOF(x), count + 2));
    if (TYPEOF(x) == INTSXP) {
        for (R_xlen_t k = 0; k < count + 2; k++) INTEGER(buf)[k] = -7;
        got = INTEGER_GET_REGION(x, from, count, INTEGER(buf));
    } else {
        for (R_xlen_t k = 0; k < count + 2; k++) REAL(buf)[k] = -7;
        got = REAL_GET_REGION(x, from, count, REAL(buf));
    }
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(out, 0, Rf_ScalarReal((double)got));
    SET_VECTOR_ELT(out, 1, buf);
    UNPROTECT(2);
    return out;
}

/* Asks R for the data pointer of a vector, as most of R's vectorized code
   does, and returns nothing. */
SEXP probe_dataptr(SEXP x)
{
    (void)DATAPTR_RO(x);
    return R_NilValue;
}

/* Takes the data pointer of a double vector for writing before asking it
   anything else, as C code that keeps the pointer does (Rcpp's vectors),
   lets R collect twice, allocates `count` vectors as long as x filled with
   -1 (so that memory R freed is written over), and returns the elements
   the pointer reads then. */
SEXP probe_hold_dataptr(SEXP x, SEXP count)
{
    double *kept = REAL(x);
    R_xlen_t n = XLENGTH(x), m = (R_xlen_t)Rf_asReal(count);
    R_gc();
    R_gc();
    SEXP junk = PROTECT(Rf_allocVector(VECSXP, m));
    for (R_xlen_t j = 0; j < m; j++) {
        SET_VECTOR_ELT(junk, j, Rf_allocVector(REALSXP, n));
        for (R_xlen_t i = 0; i < n; i++) REAL(VECTOR_ELT(junk, j))[i] = -1;
    }
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    for (R_xlen_t i = 0; i < n; i++) REAL(out)[i] = kept[i];
    UNPROTECT(2);
    return out;
}

/* An external pointer to the address ref holds, made without the bridge
   (so no registry knows it), with an optional tag. */
SEXP probe_extptr(SEXP ref, SEXP tag)
{
    return R_MakeExternalPtr(R_ExternalPtrAddr(ref), tag, R_NilValue);
}
