// The .Call routines of the package's R functions, and the package entry.
#include "collections.h"
#include "conditions.h"
#include "create.h"
#include "eltypes.h"
#include "frame.h"
#include "lists.h"
#include "pins.h"
#include "pool.h"
#include "save.h"
#include "share.h"
#include "strings.h"
#include "views.h"
#include "write.h"

// What every routine that may call Julia does first: what earlier calls
// left to do (pins waiting to end, finished shares, a save's copy) and
// what finalizers could not report; and the same at the collections that
// follow.
static void tarvex_enter()
{
    tarvex_end_save();
    tarvex_end_queued_pins();
    tarvex_end_finished_shares();
    tarvex_report_failures();
    tarvex_arm_collections();
}

extern "C" SEXP C_tarvex_init_runtime()
{
    tarvex_julia_bind();
    tarvex_enter();
    return R_NilValue;
}

extern "C" SEXP C_tarvex_shutdown()
{
    tarvex_julia_unbind();
    return R_NilValue;
}

extern "C" SEXP C_tarvex_binding_state() { return tarvex_binding_report(); }

extern "C" SEXP C_tarvex_load_module(SEXP path)
{
    if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
        Rf_error("tarvex: the module's path must be a single string");
    tarvex_julia_load_module(Rf_translateCharUTF8(STRING_ELT(path, 0)));
    return R_NilValue;
}

extern "C" SEXP C_tarvex_create(SEXP ref, SEXP writeable, SEXP names, SEXP dimnames)
{
    tarvex_enter();
    return tarvex_create(ref, writeable, names, dimnames, false);
}

extern "C" SEXP C_tarvex_create_integer64(SEXP ref, SEXP writeable, SEXP names, SEXP dimnames)
{
    tarvex_enter();
    return tarvex_create(ref, writeable, names, dimnames, true);
}

// tarvex(): integer64 is NULL (int64 not given) or TRUE or FALSE.
extern "C" SEXP C_tarvex(SEXP x, SEXP writeable, SEXP names, SEXP dimnames, SEXP integer64)
{
    tarvex_enter();
    return tarvex_create_checked(x, writeable, names, dimnames, Rf_asLogical(integer64) == TRUE);
}

// tarvex_frame(): integer64 as for tarvex(); others NULL (not given) or a
// tarvex_others.
extern "C" SEXP C_tarvex_frame(SEXP x, SEXP writeable, SEXP integer64, SEXP others)
{
    tarvex_enter();
    int what = others == R_NilValue ? TARVEX_OTHERS_ERROR : Rf_asInteger(others);
    if (what != TARVEX_OTHERS_ERROR && what != TARVEX_OTHERS_COPY && what != TARVEX_OTHERS_DROP)
        Rf_error("tarvex: 'others' must be \"error\", \"copy\" or \"drop\"");
    return tarvex_frame(x, writeable, Rf_asLogical(integer64) == TRUE, what);
}

// tarvex_release() of a data frame.
extern "C" SEXP C_tarvex_release_columns(SEXP x)
{
    tarvex_enter();
    if (TYPEOF(x) != VECSXP) Rf_error("tarvex: a data frame is needed");
    bool done = tarvex_release_columns(x);
    tarvex_report_failures();
    if (!done) tarvex_raise_interrupt();
    return R_NilValue;
}

// A materialized view gives up its private copy: its pin ended already.
extern "C" SEXP C_tarvex_release(SEXP x)
{
    tarvex_enter();
    SEXP view = tarvex_find_view(x);
    if (view == nullptr) Rf_error("not a tarvex object");
    tarvex_drop_save_copy(view);
    if (tarvex_materialized(view) != R_NilValue) {
        tarvex_set_materialized(view, R_NilValue, nullptr);
        return R_NilValue;
    }
    tarvex_view_record *s = tarvex_record_of(view);
    if (s->ended) {
        Rf_warning("tarvex_release: object was already released");
        return R_NilValue;
    }
    tarvex_outcome outcome = tarvex_end_pin(s);
    // A view of strings lets go of the strings R read: it cannot show them.
    if (TYPEOF(R_altrep_data2(view)) == VECSXP) R_set_altrep_data2(view, R_NilValue);
    tarvex_report_failures();
    if (outcome == TARVEX_INTERRUPTED) tarvex_raise_interrupt();
    return R_NilValue;
}

// tarvex_release(): of a data frame, its views; of a view that holds a
// private copy, the copy, with a message.
extern "C" SEXP C_tarvex_release_object(SEXP x)
{
    if (Rf_inherits(x, "data.frame")) return C_tarvex_release_columns(x);
    SEXP view = tarvex_find_view(x);
    bool materialized = view != nullptr && tarvex_materialized(view) != R_NilValue;
    C_tarvex_release(x);
    if (materialized) {
        SEXP text = PROTECT(Rf_mkString("tarvex_release: the view held a private copy of its data "
                                        "(it was materialized, its pin had ended); the copy is "
                                        "dropped"));
        SEXP call = PROTECT(Rf_lang2(Rf_install("message"), text));
        Rf_eval(call, R_BaseEnv);
        UNPROTECT(2);
    }
    return R_NilValue;
}

extern "C" SEXP C_is_tarvex(SEXP x) { return Rf_ScalarLogical(tarvex_find_view(x) != nullptr); }

// The element type as tarvex_info() names it: "Union{Missing, T}" for a
// view of an array with missing values.
static SEXP tarvex_type_of(const tarvex_view_record *s)
{
    const char *type = tarvex_eltype_of(s->eltype).name;
    if (type == nullptr) return Rf_mkChar("unknown");
    if (s->tags == nullptr && s->missing == nullptr) return Rf_mkChar(type);
    char with_missing[64];
    std::snprintf(with_missing, sizeof with_missing, "Union{Missing, %s}", type);
    return Rf_mkChar(with_missing);
}

extern "C" SEXP C_tarvex_info(SEXP x)
{
    SEXP view = tarvex_find_view(x);
    if (view == nullptr) Rf_error("not a tarvex object");
    const tarvex_view_record *s = tarvex_record_of(view);
    static const char *const names[] = {"type", "length", "writeable", "released", "materialized"};
    SEXP ans = PROTECT(tarvex_named_list(5, names));
    SET_VECTOR_ELT(ans, 0, Rf_ScalarString(tarvex_type_of(s)));
    SET_VECTOR_ELT(ans, 1, Rf_ScalarReal(static_cast<double>(s->length)));
    SET_VECTOR_ELT(ans, 2, Rf_ScalarLogical(s->writeable));
    SET_VECTOR_ELT(ans, 3, Rf_ScalarLogical(tarvex_is_released(view)));
    SET_VECTOR_ELT(ans, 4, Rf_ScalarLogical(tarvex_materialized(view) != R_NilValue));
    UNPROTECT(1);
    return ans;
}

// tarvex_info() of a data frame: list(kind, type, released, materialized),
// one element per column (type NA, released and materialized FALSE for a
// column that is not a view). The columns are read here, not through R
// code, so that none of them becomes shared: a writeable column still
// takes df$a[i] <- v in place afterwards.
extern "C" SEXP C_tarvex_frame_info(SEXP x)
{
    SEXP ans = PROTECT(Rf_allocVector(VECSXP, 4));
    SET_VECTOR_ELT(ans, 0, tarvex_frame_kinds(x));
    R_xlen_t n = XLENGTH(x);
    SEXP type = PROTECT(Rf_allocVector(STRSXP, n));
    SET_VECTOR_ELT(ans, 1, type);
    UNPROTECT(1);
    SEXP released = Rf_allocVector(LGLSXP, n);
    SET_VECTOR_ELT(ans, 2, released);
    SEXP materialized = Rf_allocVector(LGLSXP, n);
    SET_VECTOR_ELT(ans, 3, materialized);
    for (R_xlen_t j = 0; j < n; j++) {
        SEXP view = tarvex_find_view(VECTOR_ELT(x, j));
        SET_STRING_ELT(type, j, view ? tarvex_type_of(tarvex_record_of(view)) : NA_STRING);
        LOGICAL(released)[j] = view != nullptr && tarvex_is_released(view);
        LOGICAL(materialized)[j] = view != nullptr && tarvex_materialized(view) != R_NilValue;
    }
    UNPROTECT(1);
    return ans;
}

extern "C" SEXP C_tarvex_set_gc_threshold(SEXP bytes)
{
    tarvex_enter();
    double value = NA_REAL;
    if (Rf_xlength(bytes) > 0 && !Rf_isFactor(bytes)) {
        if (TYPEOF(bytes) == REALSXP) value = REAL(bytes)[0];
        else if (TYPEOF(bytes) == INTSXP && INTEGER(bytes)[0] != NA_INTEGER)
            value = INTEGER(bytes)[0];
    }
    if (value == R_PosInf) {
        tarvex_set_threshold(UINT64_MAX);
        return R_NilValue;
    }
    // 2^64 and above, like NA and negatives, is no unsigned 64-bit count.
    if (ISNAN(value) || value < 0 || value >= 18446744073709551616.0)
        Rf_error("tarvex: the threshold must be a number of bytes "
                 "from 0 to below 2^64, or Inf");
    tarvex_set_threshold(static_cast<uint64_t>(value));
    return R_NilValue;
}

// Shared bytes are R memory: they do not count toward the threshold.
extern "C" SEXP C_tarvex_gc_pressure()
{
    tarvex_enter();
    double threshold = tarvex_gc_threshold() == UINT64_MAX
                           ? R_PosInf : static_cast<double>(tarvex_gc_threshold());
    static const char *const names[] = {"pinned_bytes", "threshold", "shared_bytes"};
    double values[] = {static_cast<double>(tarvex_pinned_bytes()), threshold, tarvex_shared_bytes()};
    SEXP ans = PROTECT(tarvex_named_list(3, names));
    for (int k = 0; k < 3; k++) SET_VECTOR_ELT(ans, k, Rf_ScalarReal(values[k]));
    UNPROTECT(1);
    return ans;
}

extern "C" SEXP C_tarvex_set(SEXP x, SEXP pos, SEXP value)
{
    tarvex_enter();
    tarvex_set(x, pos, value);
    return R_NilValue;
}

extern "C" SEXP C_tarvex_share(SEXP x, SEXP name, SEXP handle)
{
    tarvex_enter();
    return tarvex_share(x, name, handle);
}

// tarvex_share() of a data frame, after its columns were shared.
extern "C" SEXP C_tarvex_share_table(SEXP ids, SEXP strings, SEXP names, SEXP nrow, SEXP name,
                                     SEXP handle)
{
    tarvex_enter();
    return tarvex_share_table(ids, strings, names, nrow, name, handle);
}

extern "C" SEXP C_tarvex_unroot(SEXP id)
{
    tarvex_enter();
    tarvex_unroot(static_cast<uint64_t>(Rf_asReal(id)));
    return R_NilValue;
}

extern "C" SEXP C_tarvex_shares()
{
    tarvex_enter();
    return tarvex_shares();
}

// ---- Package entry -------------------------------------------------------

// void (*)() is the generic function pointer type that casts from any other
// without a warning; R calls each routine with its registered arity.
template <typename F> static DL_FUNC tarvex_routine(F f)
{
    return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(f));
}

#define TARVEX_ROUTINE(name, n) {#name, tarvex_routine(name), n}

// The documented eight first, in their order; then the others.
static const R_CallMethodDef tarvex_call_routines[] = {
    TARVEX_ROUTINE(C_tarvex_init_runtime, 0),
    TARVEX_ROUTINE(C_tarvex_shutdown, 0),
    TARVEX_ROUTINE(C_tarvex_create, 4),
    TARVEX_ROUTINE(C_tarvex_release, 1),
    TARVEX_ROUTINE(C_is_tarvex, 1),
    TARVEX_ROUTINE(C_tarvex_info, 1),
    TARVEX_ROUTINE(C_tarvex_set_gc_threshold, 1),
    TARVEX_ROUTINE(C_tarvex_gc_pressure, 0),
    TARVEX_ROUTINE(C_tarvex, 5),
    TARVEX_ROUTINE(C_tarvex_create_integer64, 4),
    TARVEX_ROUTINE(C_tarvex_set, 3),
    TARVEX_ROUTINE(C_tarvex_share, 3),
    TARVEX_ROUTINE(C_tarvex_unroot, 1),
    TARVEX_ROUTINE(C_tarvex_shares, 0),
    TARVEX_ROUTINE(C_tarvex_load_module, 1),
    TARVEX_ROUTINE(C_tarvex_frame, 4),
    TARVEX_ROUTINE(C_tarvex_frame_info, 1),
    TARVEX_ROUTINE(C_tarvex_release_columns, 1),
    TARVEX_ROUTINE(C_tarvex_share_table, 6),
    TARVEX_ROUTINE(C_tarvex_binding_state, 0),
    TARVEX_ROUTINE(C_tarvex_release_object, 1),
    {nullptr, nullptr, 0}};

extern "C" void R_init_tarvex(DllInfo *dll)
{
    R_registerRoutines(dll, nullptr, tarvex_call_routines, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
    tarvex_init_classes(dll);
    tarvex_init_string_class(dll);
    tarvex_julia_note_load();
    tarvex_at_collections(tarvex_end_queued_pins);
    tarvex_at_collections(tarvex_end_finished_shares);
    tarvex_at_collections(tarvex_end_save);
    tarvex_at_collections(tarvex_drop_young_batches);
}
