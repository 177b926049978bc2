#include "create.h"

#include "conditions.h"
#include "eltypes.h"
#include "layout.h"
#include "views.h"

#include <cstdarg>

// Dimensions a new record has room for before it is grown.
static const int tarvex_usual_ndims = 2;

SEXP tarvex_handle_tag() { return Rf_install("tarvex_share_handle"); }

void *tarvex_reference_box(SEXP ref, bool *own)
{
    if (TYPEOF(ref) != EXTPTRSXP)
        Rf_error("tarvex: the Julia reference must be an external pointer");
    SEXP tag = R_ExternalPtrTag(ref);
    *own = tag == tarvex_handle_tag();
    // The bridge's references carry no tag, no protected value and no
    // class; R's native symbols and most packages' pointers do.
    if (!*own && (tag != R_NilValue || R_ExternalPtrProtected(ref) != R_NilValue ||
                  Rf_getAttrib(ref, R_ClassSymbol) != R_NilValue))
        Rf_error("tarvex: this external pointer is not a Julia reference: it has a tag, a "
                 "protected value or a class, which the bridge's references never have. "
                 "tarvex() takes a JuliaObject, its id, or a handle from tarvex_share().");
    void *box = R_ExternalPtrAddr(ref);
    if (box == nullptr) Rf_error("tarvex: NULL Julia object");
    return box;
}

// Refuses a view whose pin is taken: ends the pin first, so that no
// refused creation leaves a pin behind, even until the next collection.
[[noreturn]] static void tarvex_refuse(tarvex_view_state *s, const char *fmt, ...)
{
    char msg[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, args);
    va_end(args);
    tarvex_end_pin(s);
    Rf_error("%s", msg);
}

// Pins the object in the box into the handle's record: from here on the
// pin is counted, and ends with the handle.
static tarvex_view_state *tarvex_pin(SEXP handle, void *box, SEXP ref, bool integer64)
{
    tarvex_pin_call call = {};
    call.box = tarvex_address(box);
    call.extptr = ref == R_NilValue ? 0 : tarvex_address(ref);
    call.integer64 = integer64;
    jl_value_t *result;
    tarvex_outcome outcome = tarvex_call(TARVEX_FN_pin, tarvex_address(&call), &result);
    if (outcome == TARVEX_INTERRUPTED) tarvex_raise_interrupt();
    if (outcome == TARVEX_THREW) {
        const char *reason = tarvex_julia_reason();
        if (*reason) Rf_error("tarvex: Julia pin failed: %s", reason);
        Rf_error("tarvex: Julia pin failed");
    }
    tarvex_view_state *s = tarvex_state_of_handle(handle);
    s->id = call.id;
    s->nbytes = static_cast<uint64_t>(call.nbytes);
    s->data = reinterpret_cast<char *>(static_cast<uintptr_t>(call.data));
    s->eltype = static_cast<int32_t>(call.eltype);
    s->tags = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(call.tags));
    s->missing_tag = static_cast<uint8_t>(call.missing_tag);
    tarvex_count_pin(s);
    if (call.ndims < 0 || call.ndims > INT32_MAX)
        tarvex_refuse(s, "tarvex: the Julia array has %lld dimensions",
                      static_cast<long long>(call.ndims));
    // The layout is Julia's until the next pin: copied before anything else.
    int ndims = static_cast<int>(call.ndims);
    if (ndims > tarvex_usual_ndims) s = tarvex_grow_state(handle, ndims);
    s->ndims = ndims;
    const int64_t *layout = reinterpret_cast<const int64_t *>(static_cast<uintptr_t>(call.layout));
    if (ndims > 0) std::memcpy(s->dims, layout, 2 * ndims * sizeof(int64_t));
    return s;
}

// Checks the dims and strides: a vector may be long, an array's dims must
// each fit R's integer dim. Sets the length and whether the elements are
// contiguous in column-major order.
static void tarvex_check_layout(tarvex_view_state *s)
{
    int64_t limit = s->ndims == 1 ? R_XLEN_T_MAX : INT32_MAX;
    const int64_t *strides = tarvex_strides_of(s);
    for (int k = 0; k < s->ndims; k++) {
        int64_t d = s->dims[k];
        if (d < 0 || d > limit)
            tarvex_refuse(s, "tarvex: dimension %d of the Julia array has size %lld; "
                          "sizes must lie between 0 and %lld", k + 1,
                          static_cast<long long>(d), static_cast<long long>(limit));
    }
    R_xlen_t count = 1;
    for (int k = 0; k < s->ndims; k++) {
        R_xlen_t d = static_cast<R_xlen_t>(s->dims[k]);
        if (d > 0 && count > R_XLEN_T_MAX / d)
            tarvex_refuse(s, "tarvex: the Julia array has too many elements for an R vector");
        count *= d;
    }
    s->length = count;
    s->contiguous = true;
    int64_t expected = 1;
    for (int k = 0; count > 0 && k < s->ndims; k++) {
        if (strides[k] == 0 && s->dims[k] > 1)
            tarvex_refuse(s, "tarvex: dimension %d of the Julia array has stride 0", k + 1);
        if (s->dims[k] != 1 && strides[k] != expected) s->contiguous = false;
        expected *= s->dims[k];
    }
}

// Whether R reads the view's elements in place, strided or not.
static bool tarvex_reads_in_place(const tarvex_view_state *s)
{
    return (tarvex_eltype_of(s->eltype).direct || s->integer64) && s->tags == nullptr;
}

bool tarvex_reads_directly(const tarvex_view_state *s)
{
    return tarvex_reads_in_place(s) && s->contiguous;
}

// The refusals of a view the element type and layout allow no class for:
// an unknown element type, and a writeable view of elements R cannot write
// in place. A view asked to be writeable where it can be is writeable or
// not from here on.
static void tarvex_check_class(tarvex_view_state *s)
{
    const tarvex_eltype_info &type = tarvex_eltype_of(s->eltype);
    if (type.name == nullptr)
        tarvex_refuse(s, "tarvex: unsupported element type code %d", s->eltype);
    if (s->writeable == tarvex_writeable_if_able)
        s->writeable = tarvex_reads_directly(s);
    if (s->writeable != 0 && s->tags != nullptr)
        tarvex_refuse(s, "tarvex: a view of Union{Missing, %s} elements cannot be writeable: "
                      "R reads missing values as NA through their type tags. Make it with "
                      "writeable = FALSE.", type.name);
    bool direct = tarvex_reads_in_place(s);
    if (s->writeable != 0 && !direct && s->eltype == TARVEX_INT64 && s->contiguous)
        tarvex_refuse(s, "tarvex: a view of Int64 elements cannot be writeable: R reads "
                      "them converted to its own type. Make it with writeable = FALSE, or "
                      "with int64 = \"integer64\" (bit64's type) to write them in place.");
    if (s->writeable != 0 && !direct)
        tarvex_refuse(s, "tarvex: a view of %s elements cannot be writeable: R reads "
                      "them converted to its own type. Make it with writeable = FALSE.",
                      type.name);
    if (s->writeable != 0 && !s->contiguous)
        tarvex_refuse(s, "tarvex: a view of a Julia array whose elements are not "
                      "contiguous cannot be writeable: R reads it through its strides. "
                      "Make it with writeable = FALSE.");
}

// The class of a view whose record tarvex_check_class() passed.
static int tarvex_class_of(const tarvex_view_state *s)
{
    return tarvex_view_class(s->eltype, tarvex_reads_directly(s), s->integer64);
}

struct tarvex_names {
    SEXP view, names, dimnames;
};

static SEXP tarvex_set_names_body(void *data)
{
    tarvex_names *a = static_cast<tarvex_names *>(data);
    if (a->dimnames != R_NilValue) Rf_setAttrib(a->view, R_DimNamesSymbol, a->dimnames);
    if (a->names == R_NilValue) return R_NilValue;
    // As names<- does: the names are what as.character() gives (a
    // factor's labels, no attributes), with the methods R finds from the
    // global environment. (tarvex() passes them made so in its caller.)
    SEXP as_character = Rf_findFun(Rf_install("as.character"), R_BaseEnv);
    SEXP call = PROTECT(Rf_lang2(as_character, a->names));
    SEXP names = PROTECT(Rf_eval(call, R_GlobalEnv));
    Rf_setAttrib(a->view, R_NamesSymbol, names);
    UNPROTECT(2);
    return R_NilValue;
}

static SEXP tarvex_set_names_failed(SEXP condition, void *) { return condition; }

// Sets names and dimnames as R's own setters do; what R refuses for the
// view's length and dims ends the pin and is raised with the prefix.
static void tarvex_set_names(SEXP view, tarvex_view_state *s, SEXP names, SEXP dimnames)
{
    if (names == R_NilValue && dimnames == R_NilValue) return;
    tarvex_names args = {view, names, dimnames};
    SEXP failed = PROTECT(R_tryCatchError(tarvex_set_names_body, &args,
                                          tarvex_set_names_failed, nullptr));
    if (failed == R_NilValue) {
        UNPROTECT(1);
        return;
    }
    SEXP msg = TYPEOF(failed) == VECSXP && XLENGTH(failed) > 0 ? VECTOR_ELT(failed, 0)
                                                                 : R_NilValue;
    const char *text = TYPEOF(msg) == STRSXP && XLENGTH(msg) > 0
                           ? CHAR(STRING_ELT(msg, 0)) : "invalid names or dimnames";
    tarvex_refuse(s, "tarvex: %s", text);
}

// The dim attribute of an array of two or more dimensions.
static void tarvex_set_dim(SEXP view, const tarvex_view_state *s)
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

SEXP tarvex_pin_at(void *box, SEXP ref, int writeable, bool integer64)
{
    SEXP handle = PROTECT(tarvex_new_handle(tarvex_usual_ndims));
    tarvex_view_state *s = tarvex_pin(handle, box, ref, integer64);
    s->writeable = writeable;
    s->integer64 = integer64;
    tarvex_check_layout(s);
    tarvex_check_class(s);
    UNPROTECT(1);
    return handle;
}

SEXP tarvex_view_at(SEXP handle, SEXP names, SEXP dimnames)
{
    tarvex_view_state *s = tarvex_state_of_handle(handle);
    SEXP view = PROTECT(tarvex_new_view(tarvex_class_of(s), handle));
    tarvex_set_dim(view, s);
    tarvex_set_names(view, s, names, dimnames);
    if (s->integer64) Rf_setAttrib(view, R_ClassSymbol, Rf_mkString("integer64"));
    if (s->writeable == 0) MARK_NOT_MUTABLE(view);
    UNPROTECT(1);
    return view;
}

SEXP tarvex_create_at(void *box, SEXP ref, int writeable, SEXP names, SEXP dimnames,
                      bool integer64)
{
    SEXP handle = PROTECT(tarvex_pin_at(box, ref, writeable, integer64));
    tarvex_collect_if_needed();
    SEXP view = tarvex_view_at(handle, names, dimnames);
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

// The value env binds sym to itself (a promise forced), or R_UnboundValue.
static SEXP tarvex_binding(SEXP env, SEXP sym)
{
#if R_VERSION >= R_Version(4, 5, 0)
    return R_getVarEx(sym, env, FALSE, R_UnboundValue);
#else
    SEXP x = Rf_findVarInFrame(env, sym);
    return TYPEOF(x) == PROMSXP ? Rf_eval(x, R_BaseEnv) : x;
#endif
}

SEXP tarvex_julia_reference(SEXP x)
{
    if (TYPEOF(x) == ENVSXP && Rf_inherits(x, "JuliaObject")) {
        x = tarvex_binding(x, Rf_install("id"));
    }
    if (TYPEOF(x) != EXTPTRSXP)
        Rf_error("tarvex: 'x' must be a JuliaObject or its external pointer");
    return x;
}

bool tarvex_writeable_arg(SEXP writeable)
{
    if (TYPEOF(writeable) != LGLSXP || XLENGTH(writeable) != 1 || LOGICAL(writeable)[0] == NA_LOGICAL)
        Rf_error("tarvex: 'writeable' must be TRUE or FALSE");
    return LOGICAL(writeable)[0] == TRUE;
}

SEXP tarvex_create_checked(SEXP x, SEXP writeable, SEXP names, SEXP dimnames, bool integer64)
{
    SEXP ref = tarvex_julia_reference(x);
    tarvex_writeable_arg(writeable);
    return tarvex_create(ref, writeable, names, dimnames, integer64);
}
