// The .Call routines: view creation, release and finalization, pinned-memory
// accounting, introspection, and the package entry.
#include "tarvex.h"

#include <cstdarg>

// ---- Pinned-memory accounting --------------------------------------------

// Bytes pinned in Julia on behalf of views.
static uint64_t tarvex_pinned_bytes = 0;
// Above this count, creating a view forces a full collection (10 GiB).
static uint64_t tarvex_gc_threshold = UINT64_C(10737418240);

// The bytes of a new pin count at once; past the threshold a full
// collection runs the finalizers of views R no longer reaches.
void tarvex_track_alloc(uint64_t nbytes)
{
    tarvex_pinned_bytes += nbytes;
    if (tarvex_gc_threshold < tarvex_pinned_bytes) R_gc();
}

void tarvex_track_free(uint64_t nbytes)
{
    tarvex_pinned_bytes = tarvex_pinned_bytes < nbytes ? 0 : tarvex_pinned_bytes - nbytes;
}

SEXP C_tarvex_set_gc_threshold(SEXP bytes)
{
    double value = NA_REAL;
    if (Rf_xlength(bytes) > 0 && !Rf_isFactor(bytes)) {
        if (TYPEOF(bytes) == REALSXP) value = REAL(bytes)[0];
        else if (TYPEOF(bytes) == INTSXP && INTEGER(bytes)[0] != NA_INTEGER)
            value = INTEGER(bytes)[0];
    }
    // 2^64 and above, like NA and negatives, is no unsigned 64-bit count.
    if (ISNAN(value) || value < 0 || value >= 18446744073709551616.0)
        Rf_error("tarvex: the threshold must be a number of bytes "
                 "from 0 to below 2^64");
    tarvex_gc_threshold = static_cast<uint64_t>(value);
    return R_NilValue;
}

SEXP C_tarvex_gc_pressure()
{
    SEXP ans = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_VECTOR_ELT(ans, 0, Rf_ScalarReal(static_cast<double>(tarvex_pinned_bytes)));
    SET_VECTOR_ELT(ans, 1, Rf_ScalarReal(static_cast<double>(tarvex_gc_threshold)));
    SET_STRING_ELT(names, 0, Rf_mkChar("pinned_bytes"));
    SET_STRING_ELT(names, 1, Rf_mkChar("threshold"));
    Rf_setAttrib(ans, R_NamesSymbol, names);
    UNPROTECT(2);
    return ans;
}

// ---- Release and finalization --------------------------------------------

// Ends the pin of a pin handle: unpins it in Julia when this process may
// call Julia, and empties the handle in any case, so it runs only once.
void tarvex_pointer_finalizer(SEXP handle)
{
    SEXP tag = R_ExternalPtrTag(handle);
    if (tag == R_NilValue) return;
    if (tarvex_in_binding_process() && jl_unpin_func != nullptr) {
        jl_value_t *freed = tarvex_call_with_id(jl_unpin_func, tarvex_pin_id(tag));
        if (freed != nullptr)
            tarvex_track_free(static_cast<uint64_t>(jl_unbox_int64_ptr(freed)));
    }
    R_ClearExternalPtr(handle);
    R_SetExternalPtrTag(handle, R_NilValue);
}

SEXP C_tarvex_release(SEXP x)
{
    if (!tarvex_is_view(x)) Rf_error("not a tarvex object");
    SEXP handle = R_altrep_data1(x);
    if (R_ExternalPtrTag(handle) == R_NilValue)
        Rf_warning("tarvex_release: object was already released");
    else
        tarvex_pointer_finalizer(handle);
    return R_NilValue;
}

// ---- View creation -------------------------------------------------------

enum { TARVEX_MAX_DIMS = 8 };

// What creation reads from a PinInfo.
struct tarvex_pin {
    uint64_t id;
    void *ptr;
    int64_t nbytes;
    int eltype;
    int ndims;
    const int64_t *dims;
};

// Reads the PinInfo fields in order, stopping at the first that does not
// come back; have_id tells whether the id was read.
static bool tarvex_read_pin(jl_value_t *info, tarvex_pin *pin, bool *have_id)
{
    jl_value_t *v;
    if ((v = jl_get_field_ptr(info, "id")) == nullptr) return false;
    pin->id = jl_unbox_uint64_ptr(v);
    *have_id = true;
    if ((v = jl_get_field_ptr(info, "ptr")) == nullptr) return false;
    pin->ptr = jl_unbox_voidpointer_ptr(v);
    if ((v = jl_get_field_ptr(info, "nbytes")) == nullptr) return false;
    pin->nbytes = jl_unbox_int64_ptr(v);
    if ((v = jl_get_field_ptr(info, "eltype_code")) == nullptr) return false;
    pin->eltype = static_cast<int>(jl_unbox_int64_ptr(v));
    if ((v = jl_get_field_ptr(info, "ndims")) == nullptr) return false;
    pin->ndims = static_cast<int>(jl_unbox_int64_ptr(v));
    if ((v = jl_get_field_ptr(info, "dims")) == nullptr) return false;
    pin->dims = static_cast<const int64_t *>(jl_array_ptr_ptr(v));
    return jl_exception_occurred_ptr() == nullptr;
}

// Refuses a pin for which no pin handle exists yet: unpins it first, so
// that no failed creation leaves a pin behind. Its bytes were never
// counted, so the counter stays as it is.
[[noreturn]] static void tarvex_refuse_pin(uint64_t id, const char *fmt, ...)
{
    char msg[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, args);
    va_end(args);
    tarvex_call_with_id(jl_unpin_func, id);
    Rf_error("%s", msg);
}

// Checks every dimension size before any is taken; returns the element
// count, and fills sizes.
static R_xlen_t tarvex_dims(const tarvex_pin *pin, int *sizes)
{
    R_xlen_t count = 1;
    for (int k = 0; k < pin->ndims; k++) {
        int64_t d = pin->dims[k];
        if (d < 0 || d > INT32_MAX)
            tarvex_refuse_pin(pin->id, "tarvex: dimension %d of the Julia array has size "
                              "%lld; sizes must lie between 0 and 2147483647",
                              k + 1, static_cast<long long>(d));
    }
    for (int k = 0; k < pin->ndims; k++) {
        sizes[k] = static_cast<int>(pin->dims[k]);
        if (sizes[k] > 0 && count > R_XLEN_T_MAX / sizes[k])
            tarvex_refuse_pin(pin->id, "tarvex: the Julia array has too many elements "
                              "for an R vector");
        count *= sizes[k];
    }
    return count;
}

static void tarvex_check_can_create(SEXP ref)
{
    if (!tarvex_bind_completed())
        Rf_error("tarvex: the Julia runtime is not bound. Start Julia with julia_setup(), "
                 "then bind it with tarvex_setup().");
    if (tarvex_current_pid() != tarvex_init_pid)
        Rf_error("tarvex: cannot create a view in a forked child process: Julia can only "
                 "be called from the process that bound it.");
    if (TYPEOF(ref) != EXTPTRSXP)
        Rf_error("tarvex: the Julia reference must be an external pointer");
    jl_value_t **slot = static_cast<jl_value_t **>(R_ExternalPtrAddr(ref));
    if (slot == nullptr || *slot == nullptr) Rf_error("tarvex: NULL Julia object");
}

// The pin handle: the element address, and the pin id in an 8-byte cell.
static SEXP tarvex_make_handle(const tarvex_pin *pin)
{
    SEXP cell = PROTECT(Rf_allocVector(RAWSXP, sizeof(uint64_t)));
    std::memcpy(RAW(cell), &pin->id, sizeof pin->id);
    SEXP handle = PROTECT(R_MakeExternalPtr(pin->ptr, cell, R_NilValue));
    R_RegisterCFinalizerEx(handle, tarvex_pointer_finalizer, TRUE);
    UNPROTECT(2);
    return handle;
}

static SEXP tarvex_make_state(R_xlen_t length, int writeable, int eltype)
{
    SEXP state = PROTECT(Rf_allocVector(VECSXP, TARVEX_STATE_SIZE));
    SET_VECTOR_ELT(state, TARVEX_LENGTH_CELL, Rf_ScalarReal(static_cast<double>(length)));
    SEXP flags = Rf_allocVector(INTSXP, TARVEX_NFLAGS);
    SET_VECTOR_ELT(state, TARVEX_FLAGS, flags);
    INTEGER(flags)[TARVEX_FLAG_WRITEABLE] = writeable;
    INTEGER(flags)[TARVEX_FLAG_ELTYPE] = eltype;
    SET_VECTOR_ELT(state, TARVEX_MATERIALIZED, R_NilValue);
    UNPROTECT(1);
    return state;
}

SEXP C_tarvex_create(SEXP ref, SEXP writeable, SEXP names, SEXP dimnames)
{
    tarvex_check_can_create(ref);
    jl_value_t *array = *static_cast<jl_value_t **>(R_ExternalPtrAddr(ref));

    jl_value_t *info = jl_call1_ptr(jl_pin_func, array);
    if (jl_exception_occurred_ptr() != nullptr || info == nullptr)
        Rf_error("tarvex: Julia pin failed");

    tarvex_pin pin;
    bool have_id = false;
    if (!tarvex_read_pin(info, &pin, &have_id)) {
        if (have_id)
            tarvex_refuse_pin(pin.id, "tarvex: failed to extract PinInfo fields from Julia");
        Rf_error("tarvex: failed to extract PinInfo fields from Julia");
    }
    if (pin.ndims > TARVEX_MAX_DIMS)
        tarvex_refuse_pin(pin.id, "tarvex: arrays with more than 8 dimensions are not "
                          "supported (got %d)", pin.ndims);
    int sizes[TARVEX_MAX_DIMS];
    R_xlen_t length = tarvex_dims(&pin, sizes);

    SEXP handle = PROTECT(tarvex_make_handle(&pin));
    tarvex_track_alloc(static_cast<uint64_t>(pin.nbytes));
    int flag = Rf_asLogical(writeable);
    SEXP state = PROTECT(tarvex_make_state(length, flag, pin.eltype));

    R_altrep_class_t cls;
    if (pin.eltype == TARVEX_FLOAT64) cls = tarvex_real_class;
    else if (pin.eltype == TARVEX_INT32) cls = tarvex_integer_class;
    else Rf_error("tarvex: unsupported element type code %d", pin.eltype);

    SEXP view = PROTECT(R_new_altrep(cls, handle, state));
    if (pin.ndims > 1) {
        SEXP dim = PROTECT(Rf_allocVector(INTSXP, pin.ndims));
        std::memcpy(INTEGER(dim), sizes, pin.ndims * sizeof(int));
        Rf_setAttrib(view, R_DimSymbol, dim);
        UNPROTECT(1);
    }
    if (dimnames != R_NilValue) Rf_setAttrib(view, R_DimNamesSymbol, dimnames);
    if (names != R_NilValue) Rf_setAttrib(view, R_NamesSymbol, names);
    if (flag == 0) MARK_NOT_MUTABLE(view);
    UNPROTECT(3);
    return view;
}

// ---- Introspection -------------------------------------------------------

// A view by the shape of its ALTREP data: the pin handle and a state list
// whose flags carry a known element type code.
bool tarvex_is_view(SEXP x)
{
    if (!ALTREP(x)) return false;
    if (TYPEOF(R_altrep_data1(x)) != EXTPTRSXP) return false;
    SEXP state = R_altrep_data2(x);
    if (TYPEOF(state) != VECSXP || XLENGTH(state) != TARVEX_STATE_SIZE) return false;
    SEXP flags = VECTOR_ELT(state, TARVEX_FLAGS);
    if (TYPEOF(flags) != INTSXP || XLENGTH(flags) != TARVEX_NFLAGS) return false;
    int eltype = INTEGER(flags)[TARVEX_FLAG_ELTYPE];
    return eltype == TARVEX_FLOAT64 || eltype == TARVEX_INT32;
}

SEXP C_is_tarvex(SEXP x) { return Rf_ScalarLogical(tarvex_is_view(x)); }

SEXP C_tarvex_info(SEXP x)
{
    if (!tarvex_is_view(x)) Rf_error("not a tarvex object");
    int eltype = tarvex_flag(x, TARVEX_FLAG_ELTYPE);
    const char *type = eltype == TARVEX_FLOAT64 ? "Float64" : "Int32";
    static const char *names[] = {"type", "length", "writeable", "released", "materialized"};
    SEXP ans = PROTECT(Rf_allocVector(VECSXP, 5));
    SEXP nms = PROTECT(Rf_allocVector(STRSXP, 5));
    SET_VECTOR_ELT(ans, 0, Rf_mkString(type));
    SET_VECTOR_ELT(ans, 1, Rf_ScalarReal(static_cast<double>(tarvex_length(x))));
    SET_VECTOR_ELT(ans, 2, Rf_ScalarLogical(tarvex_flag(x, TARVEX_FLAG_WRITEABLE)));
    SET_VECTOR_ELT(ans, 3, Rf_ScalarLogical(tarvex_is_released(x)));
    SET_VECTOR_ELT(ans, 4, Rf_ScalarLogical(tarvex_materialized(x) != R_NilValue));
    for (int k = 0; k < 5; k++) SET_STRING_ELT(nms, k, Rf_mkChar(names[k]));
    Rf_setAttrib(ans, R_NamesSymbol, nms);
    UNPROTECT(2);
    return ans;
}

// ---- Package entry -------------------------------------------------------

// void (*)() is the generic function pointer type that casts from any other
// without a warning; R calls each routine with its registered arity.
template <typename F> static DL_FUNC tarvex_routine(F f)
{
    return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(f));
}

static const R_CallMethodDef tarvex_call_routines[] = {
    {"C_tarvex_init_runtime", tarvex_routine(C_tarvex_init_runtime), 0},
    {"C_tarvex_shutdown", tarvex_routine(C_tarvex_shutdown), 0},
    {"C_tarvex_create", tarvex_routine(C_tarvex_create), 4},
    {"C_tarvex_release", tarvex_routine(C_tarvex_release), 1},
    {"C_is_tarvex", tarvex_routine(C_is_tarvex), 1},
    {"C_tarvex_info", tarvex_routine(C_tarvex_info), 1},
    {"C_tarvex_set_gc_threshold", tarvex_routine(C_tarvex_set_gc_threshold), 1},
    {"C_tarvex_gc_pressure", tarvex_routine(C_tarvex_gc_pressure), 0},
    {nullptr, nullptr, 0}};

extern "C" void R_init_tarvex(DllInfo *dll)
{
    R_registerRoutines(dll, nullptr, tarvex_call_routines, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
    tarvex_init_real_class(dll);
    tarvex_init_integer_class(dll);
}
