/* The .Call routines for the module behind tarvex's back, the counts, the
   faults, the unpin log, and the mirror's contract (controls.h). */
#include "faults.h"
#include "objects.h"
#include "module.h"
#include "api.h"
#include "controls.h"

#include <stdio.h>
#include <string.h>

/* Loads the module again, as include() of the file would. */
SEXP standin_reload_module(void)
{
    module_loads++;
    generation++;
    return R_NilValue;
}

/* Empties the pin registry, as a Julia session that lost it would. */
SEXP standin_forget_pins(void)
{
    while (n_pins > 0) {
        array_t *a = pins[n_pins - 1].a;
        remove_pin(&pins[n_pins - 1]);
        a->pins--;
        drop_array(a);
    }
    return R_NilValue;
}


SEXP standin_counts(void)
{
    SEXP out = PROTECT(Rf_allocVector(REALSXP, N_COUNTERS + 1));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, N_COUNTERS + 1));
    for (int c = 0; c < N_COUNTERS; c++) {
        REAL(out)[c] = counters[c];
        SET_STRING_ELT(names, c, Rf_mkChar(counter_names[c]));
    }
    REAL(out)[N_COUNTERS] = (double)n_pins;
    SET_STRING_ELT(names, N_COUNTERS, Rf_mkChar("live_pins"));
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(2);
    return out;
}

SEXP standin_reset_counts(void)
{
    memset(counters, 0, sizeof counters);
    return R_NilValue;
}

/* standin_fault(name, value); standin_fault("clear", 0) clears them all. */
SEXP standin_fault(SEXP name, SEXP value)
{
    const char *n = CHAR(STRING_ELT(name, 0));
    if (strcmp(n, "layout_name") == 0 || strcmp(n, "layout_missing") == 0) {
        char *field = n[7] == 'n' ? fault.layout_name : fault.layout_missing;
        snprintf(field, sizeof fault.layout_name, "%s", CHAR(STRING_ELT(value, 0)));
        return R_NilValue;
    }
    double v = Rf_asReal(value);
    if (strcmp(n, "clear") == 0) memset(&fault, 0, sizeof fault);
    else if (strcmp(n, "no_module") == 0) fault.no_module = (int)v;
    else if (strcmp(n, "not_started") == 0) fault.not_started = (int)v;
    else if (strcmp(n, "no_reductions") == 0) fault.no_reductions = (int)v;
    else if (strcmp(n, "rcall") == 0) fault.rcall = (int)v;
    else if (strcmp(n, "pin_throws") == 0) fault.pin_throws = (int)v;
    else if (strcmp(n, "unpin_throws") == 0) fault.unpin_throws = (int)v;
    else if (strcmp(n, "reduce_throws") == 0) fault.reduce_throws = (int)v;
    else if (strcmp(n, "unroot_throws") == 0) fault.unroot_throws = (int)v;
    else if (strcmp(n, "share_throws") == 0) fault.share_throws = (int)v;
    else if (strcmp(n, "eltype_code") == 0) fault.eltype_code = (int)v;
    else if (strcmp(n, "ndims") == 0) fault.ndims = (int)v;
    else if (strcmp(n, "null_ptr") == 0) fault.null_ptr = (int)v;
    else if (strcmp(n, "dim1") == 0) { fault.dim1_set = 1; fault.dim1 = (int64_t)v; }
    else if (strcmp(n, "nbytes") == 0) { fault.nbytes_set = 1; fault.nbytes = (int64_t)v; }
    else Rf_error("standin: unknown fault '%s'", n);
    return R_NilValue;
}

/* Log every unpin to a file ("unpin <id>" a line); "" stops logging. */
SEXP standin_log(SEXP path)
{
    snprintf(log_path, sizeof log_path, "%s", CHAR(STRING_ELT(path, 0)));
    return R_NilValue;
}

/* The ids of live pins, as text (they do not fit a double). */
SEXP standin_pin_ids(void)
{
    SEXP out = PROTECT(Rf_allocVector(STRSXP, (R_xlen_t)n_pins));
    char buf[32];
    for (size_t i = 0; i < n_pins; i++) {
        snprintf(buf, sizeof buf, "%llu", (unsigned long long)pins[i].id);
        SET_STRING_ELT(out, (R_xlen_t)i, Rf_mkChar(buf));
    }
    UNPROTECT(1);
    return out;
}


/* ---- the mirror, as the module file is compared with it ---------------- */

/* The functions the mirror defines. */
SEXP standin_functions(void)
{
    int n = 0;
    for (int f = 0; f < N_FUNCS; f++) n += func_names[f] != NULL;
    SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
    for (int f = 0, k = 0; f < N_FUNCS; f++)
        if (func_names[f]) SET_STRING_ELT(out, k++, Rf_mkChar(func_names[f]));
    UNPROTECT(1);
    return out;
}

/* The functions resolved by name (TarvexSupport.<name>) since the stand-in
   was loaded. */
SEXP standin_resolved(void)
{
    int n = 0;
    for (int f = 0; f < N_FUNCS; f++) n += (resolved_functions & (1u << f)) != 0;
    SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
    for (int f = 0, k = 0; f < N_FUNCS; f++)
        if (resolved_functions & (1u << f)) SET_STRING_ELT(out, k++, Rf_mkChar(func_names[f]));
    UNPROTECT(1);
    return out;
}

/* The mirror's layout() answers for the names, two a name, asked through
   the C API as tarvex's bind asks. */
SEXP standin_layout(SEXP names)
{
    R_xlen_t n = XLENGTH(names);
    size_t chars = 1;
    for (R_xlen_t k = 0; k < n; k++) chars += strlen(CHAR(STRING_ELT(names, k))) + 1;
    char *text = R_alloc(chars, 1), *p = text;
    for (R_xlen_t k = 0; k < n; k++, p += strlen(p) + 1) strcpy(p, CHAR(STRING_ELT(names, k)));
    int64_t *answers = (int64_t *)(void *)R_alloc((size_t)(2 * n + 1), sizeof(int64_t));
    layout_call call = {(uint64_t)(uintptr_t)text, (int64_t)n, (uint64_t)(uintptr_t)answers, 0};
    jl_value_t *f = jl_eval_string("TarvexSupport.layout");
    if (!f || !jl_call1(f, jl_box_uint64((uint64_t)(uintptr_t)&call)))
        Rf_error("standin: layout failed: %s", (const char *)jl_exception_occurred()->v.p);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 2 * n));
    for (R_xlen_t k = 0; k < 2 * n; k++) REAL(out)[k] = (double)answers[k];
    UNPROTECT(1);
    return out;
}
