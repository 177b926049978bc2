// Making views: a reference's array pinned, its layout checked, its class
// chosen, then the view over it with its dim, names and dimnames.
#include "create.h"

#include "conditions.h"
#include "eltypes.h"
#include "pins.h"
#include "references.h"
#include "views.h"
#include "writeable.h"

// Checks the dims and strides: a vector may be long, an array's dims must
// each fit R's integer dim. Sets the length and whether the elements are
// contiguous in column-major order.
static void tarvex_check_layout(tarvex_view_record *s)
{
    int64_t limit = s->ndims == 1 ? R_XLEN_T_MAX : INT32_MAX;
    const int64_t *strides = tarvex_strides_of(s);
    for (int k = 0; k < s->ndims; k++) {
        int64_t d = s->dims[k];
        if (d < 0 || d > limit)
            tarvex_refuse_pin(s, "tarvex: dimension %d of the Julia array has size %lld; "
                          "sizes must lie between 0 and %lld", k + 1,
                          static_cast<long long>(d), static_cast<long long>(limit));
    }
    R_xlen_t count = 1;
    for (int k = 0; k < s->ndims; k++) {
        R_xlen_t d = static_cast<R_xlen_t>(s->dims[k]);
        if (d > 0 && count > R_XLEN_T_MAX / d)
            tarvex_refuse_pin(s, "tarvex: the Julia array has too many elements for an R vector");
        count *= d;
    }
    s->length = count;
    s->contiguous = true;
    int64_t expected = 1;
    for (int k = 0; count > 0 && k < s->ndims; k++) {
        if (strides[k] == 0 && s->dims[k] > 1)
            tarvex_refuse_pin(s, "tarvex: dimension %d of the Julia array has stride 0", k + 1);
        if (s->dims[k] != 1 && strides[k] != expected) s->contiguous = false;
        expected *= s->dims[k];
    }
}

// The refusals of a view the element type and layout allow no class for:
// an unknown element type, and a writeable view of elements R cannot write
// in place. A view asked to be writeable where it can be is writeable or
// not from here on.
static void tarvex_check_class(tarvex_view_record *s)
{
    const tarvex_eltype_info &type = tarvex_eltype_of(s->eltype);
    if (type.name == nullptr)
        tarvex_refuse_pin(s, "tarvex: unsupported element type code %d", s->eltype);
    tarvex_write_block block = tarvex_write_block_of(s);
    if (s->writeable == tarvex_writeable_if_able) s->writeable = block == TARVEX_WRITES_IN_PLACE;
    if (s->writeable == 0) return;
    if (s->eltype == TARVEX_STRING)
        tarvex_refuse_pin(s, "tarvex: a view of Julia strings cannot be writeable: R makes its "
                          "own strings from their bytes. Make it with writeable = FALSE; "
                          "assigning into it gives R a modified copy.");
    switch (block) {
    case TARVEX_WRITES_IN_PLACE: return;
    case TARVEX_BLOCK_MISSING:
        tarvex_refuse_pin(s, "tarvex: a view of Union{Missing, %s} elements cannot be writeable: "
                          "R reads missing values as NA through their type tags. Make it with "
                          "writeable = FALSE.", type.name);
    case TARVEX_BLOCK_INT64:
        tarvex_refuse_pin(s, "tarvex: a view of Int64 elements cannot be writeable: R reads "
                          "them converted to its own type. Make it with writeable = FALSE, or "
                          "with int64 = \"integer64\" (bit64's type) to write them in place.");
    case TARVEX_BLOCK_COMPUTED:
        tarvex_refuse_pin(s, "tarvex: a view of a Julia range cannot be writeable: R computes "
                          "its elements from the range's first element and step. Make it with "
                          "writeable = FALSE, or view collect(r) to have elements R can write.");
    case TARVEX_BLOCK_CONVERTED:
        tarvex_refuse_pin(s, "tarvex: a view of %s elements cannot be writeable: R reads "
                          "them converted to its own type. Make it with writeable = FALSE.",
                          type.name);
    case TARVEX_BLOCK_STRIDED:
        tarvex_refuse_pin(s, "tarvex: a view of a Julia array whose elements are not "
                          "contiguous cannot be writeable: R reads it through its strides. "
                          "Make it with writeable = FALSE.");
    }
}

// The class of a view whose record tarvex_check_class() passed.
static int tarvex_class_of(const tarvex_view_record *s)
{
    return tarvex_view_class(s->eltype, tarvex_reads_directly(s), s->integer64);
}

struct tarvex_names {
    SEXP view, names, dimnames;
};

static void tarvex_set_names_body(void *data)
{
    tarvex_names *a = static_cast<tarvex_names *>(data);
    if (a->dimnames != R_NilValue) Rf_setAttrib(a->view, R_DimNamesSymbol, a->dimnames);
    if (a->names == R_NilValue) return;
    // As names<- does: the names are what as.character() gives (a
    // factor's labels, no attributes), with the methods R finds from the
    // global environment. (tarvex() passes them made so in its caller.)
    SEXP as_character = Rf_findFun(Rf_install("as.character"), R_BaseEnv);
    SEXP call = PROTECT(Rf_lang2(as_character, a->names));
    SEXP names = PROTECT(Rf_eval(call, R_GlobalEnv));
    Rf_setAttrib(a->view, R_NamesSymbol, names);
    UNPROTECT(2);
}

// Sets names and dimnames as R's own setters do; what R refuses for the
// view's length and dims ends the pin and is raised with the prefix.
static void tarvex_set_names(SEXP view, tarvex_view_record *s, SEXP names, SEXP dimnames)
{
    if (names == R_NilValue && dimnames == R_NilValue) return;
    tarvex_names args = {view, names, dimnames};
    SEXP failed = PROTECT(tarvex_try(tarvex_set_names_body, &args));
    if (failed == R_NilValue) {
        UNPROTECT(1);
        return;
    }
    tarvex_refuse_pin(s, "tarvex: %s", tarvex_condition_message(failed, "invalid names or dimnames"));
}

// The dim attribute of an array of two or more dimensions.
static void tarvex_set_dim(SEXP view, const tarvex_view_record *s)
{
    if (s->ndims < 2) return;
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, s->ndims));
    for (int k = 0; k < s->ndims; k++) INTEGER(dim)[k] = static_cast<int>(s->dims[k]);
    Rf_setAttrib(view, R_DimSymbol, dim);
    UNPROTECT(1);
}

// Everything about the arguments that can refuse a creation, checked
// before anything is pinned.
static void tarvex_check_names(SEXP names, SEXP dimnames)
{
    if (names != R_NilValue && !Rf_isVectorAtomic(names))
        Rf_error("tarvex: 'names' must be NULL or an atomic vector");
    if (dimnames != R_NilValue && TYPEOF(dimnames) != VECSXP)
        Rf_error("tarvex: 'dimnames' must be NULL or a list");
}

// R's classes for Julia's dates and times: Date; POSIXct in UTC;
// difftime in seconds.
static void tarvex_set_time_class(SEXP view, int eltype)
{
    if (eltype != TARVEX_DATE && eltype != TARVEX_DATETIME && eltype != TARVEX_TIME) return;
    SEXP extra = eltype == TARVEX_DATETIME ? Rf_install("tzone") : Rf_install("units");
    SEXP cls = PROTECT(Rf_allocVector(STRSXP, eltype == TARVEX_DATETIME ? 2 : 1));
    SET_STRING_ELT(cls, 0, Rf_mkChar(eltype == TARVEX_DATE       ? "Date"
                                     : eltype == TARVEX_DATETIME ? "POSIXct"
                                                                 : "difftime"));
    if (eltype == TARVEX_DATETIME) SET_STRING_ELT(cls, 1, Rf_mkChar("POSIXt"));
    if (eltype != TARVEX_DATE) {
        SEXP value = PROTECT(Rf_mkString(eltype == TARVEX_DATETIME ? "UTC" : "secs"));
        Rf_setAttrib(view, extra, value);
        UNPROTECT(1);
    }
    Rf_setAttrib(view, R_ClassSymbol, cls);
    UNPROTECT(1);
}

// A factor's levels and class, from the parameters at a categorical
// view's data (Julia's until the pin ends).
static void tarvex_set_levels(SEXP view, const char *data)
{
    tarvex_levels p;
    std::memcpy(&p, data, sizeof p);
    const char *bytes = reinterpret_cast<const char *>(static_cast<uintptr_t>(p.bytes));
    const int64_t *ends = reinterpret_cast<const int64_t *>(static_cast<uintptr_t>(p.ends));
    SEXP levels = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(p.count)));
    int64_t start = 0;
    for (int64_t k = 0; k < p.count; start = ends[k], k++)
        SET_STRING_ELT(levels, static_cast<R_xlen_t>(k),
                       Rf_mkCharLenCE(bytes + start, static_cast<int>(ends[k] - start), CE_UTF8));
    Rf_setAttrib(view, R_LevelsSymbol, levels);
    SEXP cls = PROTECT(Rf_allocVector(STRSXP, p.ordered ? 2 : 1));
    if (p.ordered) SET_STRING_ELT(cls, 0, Rf_mkChar("ordered"));
    SET_STRING_ELT(cls, p.ordered ? 1 : 0, Rf_mkChar("factor"));
    Rf_setAttrib(view, R_ClassSymbol, cls);
    UNPROTECT(2);
}

// A pin taken into its record pointer: writeable set, its layout and class
// checked (a refusal ends the pin).
static SEXP tarvex_checked_pin(SEXP ptr, int writeable)
{
    PROTECT(ptr);
    tarvex_view_record *s = tarvex_record_at(ptr);
    s->writeable = writeable;
    tarvex_check_layout(s);
    tarvex_check_class(s);
    UNPROTECT(1);
    return ptr;
}

SEXP tarvex_pin_at(void *box, SEXP ref, int writeable, bool integer64)
{
    return tarvex_checked_pin(tarvex_begin_pin(box, ref, integer64), writeable);
}

SEXP tarvex_frame_pin_at(const tarvex_frame_column &column, tarvex_frame_group *group,
                         int writeable, bool integer64, int64_t *taken)
{
    return tarvex_checked_pin(tarvex_begin_frame_pin(column, group, integer64, taken), writeable);
}

SEXP tarvex_view_at(SEXP ptr, SEXP names, SEXP dimnames)
{
    tarvex_view_record *s = tarvex_record_at(ptr);
    SEXP view = PROTECT(tarvex_new_view(tarvex_class_of(s), ptr));
    tarvex_set_dim(view, s);
    tarvex_set_names(view, s, names, dimnames);
    if (s->integer64) Rf_setAttrib(view, R_ClassSymbol, Rf_mkString("integer64"));
    tarvex_set_time_class(view, s->eltype);
    if (tarvex_eltype_categorical(s->eltype)) tarvex_set_levels(view, s->data);
    if (s->writeable == 0) MARK_NOT_MUTABLE(view);
    UNPROTECT(1);
    return view;
}

SEXP tarvex_create_at(void *box, SEXP ref, int writeable, SEXP names, SEXP dimnames,
                      bool integer64)
{
    SEXP ptr = PROTECT(tarvex_pin_at(box, ref, writeable, integer64));
    tarvex_collect_if_needed();
    SEXP view = tarvex_view_at(ptr, names, dimnames);
    UNPROTECT(1);
    return view;
}

SEXP tarvex_create(SEXP ref, SEXP writeable, SEXP names, SEXP dimnames, bool integer64)
{
    tarvex_check_bound("create a view");
    bool own;
    void *box = tarvex_reference_box(ref, &own);
    tarvex_check_names(names, dimnames);
    return tarvex_create_at(box, own ? R_NilValue : ref, Rf_asLogical(writeable), names,
                            dimnames, integer64);
}

SEXP tarvex_create_checked(SEXP x, SEXP writeable, SEXP names, SEXP dimnames, bool integer64)
{
    SEXP ref = tarvex_julia_reference(x);
    tarvex_writeable_arg(writeable);
    return tarvex_create(ref, writeable, names, dimnames, integer64);
}
