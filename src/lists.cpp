/*
 * Allocates an R list and attaches names copied from C strings.
 */
#include "lists.h"

SEXP tarvex_named_list(int n, const char *const *names)
{
    SEXP ans = PROTECT(Rf_allocVector(VECSXP, n));
    SEXP nms = PROTECT(Rf_allocVector(STRSXP, n));
    // Rf_mkChar can trigger a collection, so both vectors must already be protected.
    for (int k = 0; k < n; k++) SET_STRING_ELT(nms, k, Rf_mkChar(names[k]));
    Rf_setAttrib(ans, R_NamesSymbol, nms);
    UNPROTECT(2);
    return ans;
}
