// Sharing R vectors with Julia: Julia gets an Array over the R vector's own
// memory, without a copy. R never moves a vector's memory while it lives,
// so tarvex keeps the vector alive, and marked not mutable (so that R
// copies before changing it), until Julia has collected every object over
// that memory. Julia never calls R: its finalizer only records the share
// as finished in TarvexSupport, and tarvex releases the vectors of finished
// shares at its next call into Julia and at R's collections.
#include "tarvex.h"

#include <cstdlib>

// A live share of R memory, as tarvex_shares() reports it.
struct tarvex_share {
    uint64_t id;
    SEXP vector;     // preserved until Julia no longer reaches its memory
    double bytes;
    int eltype;
    char name[128];  // "" for none
    char dims[128];  // "100x3"
};

static tarvex_share *tarvex_shares = nullptr;
static size_t tarvex_nshares = 0, tarvex_shares_size = 0;
static double tarvex_shared_byte_count = 0;

double tarvex_shared_bytes() { return tarvex_shared_byte_count; }

static void tarvex_forget_share(uint64_t id)
{
    for (size_t k = 0; k < tarvex_nshares; k++) {
        if (tarvex_shares[k].id != id) continue;
        R_ReleaseObject(tarvex_shares[k].vector);
        tarvex_shared_byte_count -= tarvex_shares[k].bytes;
        tarvex_shares[k] = tarvex_shares[--tarvex_nshares];
        return;
    }
}

// What TarvexSupport.drain_finished fills: a capacity, then the ids.
struct tarvex_finished {
    int64_t capacity;
    uint64_t ids[64];
};

void tarvex_end_finished_shares()
{
    if (tarvex_nshares == 0 || jl_drain_finished_func == nullptr || !tarvex_may_call_julia())
        return;
    tarvex_finished finished;
    for (;;) {
        finished.capacity = 64;
        jl_value_t *count;
        uint64_t address = reinterpret_cast<uintptr_t>(&finished);
        if (tarvex_call_with_id(jl_drain_finished_func, address, &count) != TARVEX_RETURNED)
            return;
        int64_t n = jl_unbox_int64_ptr(count);
        for (int64_t k = 0; k < n && k < 64; k++) tarvex_forget_share(finished.ids[k]);
        if (n < 64) return;
    }
}

// A sentinel that R collects at its next collection, whose finalizer
// releases finished shares and arms the next one while shares live.
static bool tarvex_sentinel_armed = false;

static void tarvex_arm_sentinel();

static void tarvex_sentinel_finalizer(SEXP)
{
    tarvex_sentinel_armed = false;
    tarvex_end_finished_shares();
    if (tarvex_nshares > 0) tarvex_arm_sentinel();
}

static void tarvex_arm_sentinel()
{
    if (tarvex_sentinel_armed) return;
    SEXP sentinel = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
    R_RegisterCFinalizer(sentinel, tarvex_sentinel_finalizer);
    tarvex_sentinel_armed = true;
    UNPROTECT(1);
}

// ---- Sharing ------------------------------------------------------------------

// What TarvexSupport.share reads at the address it is given.
struct tarvex_share_request {
    uint64_t data;
    int64_t eltype;
    int64_t ndims;
    uint64_t name;
    // int64_t dims[ndims] follow.
};

static int tarvex_share_eltype(SEXP x)
{
    switch (TYPEOF(x)) {
    case REALSXP: return TARVEX_FLOAT64;
    case INTSXP: case LGLSXP: return TARVEX_INT32;   // R's logical is stored as Int32
    case CPLXSXP: return TARVEX_COMPLEXF64;
    case RAWSXP: return TARVEX_UINT8;
    default:
        Rf_error("tarvex: only double, integer, logical, complex and raw vectors can be "
                 "shared (got %s)", Rf_type2char(TYPEOF(x)));
    }
}

// The vector's memory, as R gives it for writing (R expands an ALTREP
// vector of its own here).
static void *tarvex_writeable_data(SEXP x)
{
    switch (TYPEOF(x)) {
    case REALSXP: return REAL(x);
    case INTSXP: return INTEGER(x);
    case LGLSXP: return LOGICAL(x);
    case CPLXSXP: return COMPLEX(x);
    default: return RAW(x);
    }
}

static void tarvex_check_can_share()
{
    tarvex_check_bound("share");
    const char *missing = jl_share_func == nullptr ? "share"
                          : jl_share_pinned_func == nullptr ? "share_pinned"
                          : jl_shared_func == nullptr ? "shared"
                          : jl_unroot_func == nullptr ? "unroot"
                          : jl_drain_finished_func == nullptr ? "drain_finished" : nullptr;
    if (missing != nullptr)
        Rf_error("tarvex: the TarvexSupport module in Julia cannot share R vectors: it has "
                 "no TarvexSupport.%s. Load the one shipped with tarvex.", missing);
}

static uint64_t tarvex_call_for_id(jl_value_t *f, uint64_t arg)
{
    jl_value_t *id;
    tarvex_outcome outcome = tarvex_call_with_id(f, arg, &id);
    if (outcome == TARVEX_INTERRUPTED) tarvex_raise_interrupt();
    if (outcome == TARVEX_THREW) Rf_error("tarvex: Julia refused the share: %s", tarvex_julia_reason());
    return jl_unbox_uint64_ptr(id);
}

// Shares the memory of the R vector x; returns the share id.
static uint64_t tarvex_share_vector(SEXP x, SEXP name)
{
    int eltype = tarvex_share_eltype(x);
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    int ndims = TYPEOF(dim) == INTSXP ? Rf_length(dim) : 1;
    size_t size = sizeof(tarvex_share_request) + ndims * sizeof(int64_t);
    tarvex_share_request *req = reinterpret_cast<tarvex_share_request *>(R_alloc(size, 1));
    int64_t *dims = reinterpret_cast<int64_t *>(req + 1);
    for (int k = 0; k < ndims; k++)
        dims[k] = TYPEOF(dim) == INTSXP ? INTEGER(dim)[k] : static_cast<int64_t>(XLENGTH(x));
    req->data = reinterpret_cast<uintptr_t>(tarvex_writeable_data(x));
    req->eltype = eltype;
    req->ndims = ndims;
    req->name = name == R_NilValue ? 0 : reinterpret_cast<uintptr_t>(CHAR(STRING_ELT(name, 0)));
    uint64_t id = tarvex_call_for_id(jl_share_func, reinterpret_cast<uintptr_t>(req));

    if (tarvex_nshares == tarvex_shares_size) {
        size_t grown = tarvex_shares_size ? 2 * tarvex_shares_size : 16;
        void *p = std::realloc(tarvex_shares, grown * sizeof *tarvex_shares);
        if (p == nullptr) Rf_error("tarvex: out of memory");
        tarvex_shares = static_cast<tarvex_share *>(p);
        tarvex_shares_size = grown;
    }
    R_PreserveObject(x);
    MARK_NOT_MUTABLE(x);
    tarvex_share *s = &tarvex_shares[tarvex_nshares++];
    s->id = id;
    s->vector = x;
    s->eltype = eltype;
    s->bytes = static_cast<double>(XLENGTH(x)) *
               (eltype == TARVEX_FLOAT64 ? 8 : eltype == TARVEX_INT32 ? 4
                : eltype == TARVEX_COMPLEXF64 ? 16 : 1);
    std::snprintf(s->name, sizeof s->name, "%s", name == R_NilValue ? "" : CHAR(STRING_ELT(name, 0)));
    s->dims[0] = '\0';
    for (int k = 0; k < ndims; k++) {
        size_t used = std::strlen(s->dims);
        std::snprintf(s->dims + used, sizeof s->dims - used, "%s%lld", k ? "x" : "",
                      static_cast<long long>(dims[k]));
    }
    tarvex_shared_byte_count += s->bytes;
    tarvex_arm_sentinel();
    return id;
}

// The handle of a share for R code without JuliaCall: an external pointer
// whose address is a slot holding the array, as tarvex() takes it. The
// module roots the array until R collects the handle.
static void tarvex_handle_finalizer(SEXP handle)
{
    jl_value_t **slot = static_cast<jl_value_t **>(R_ExternalPtrAddr(handle));
    if (slot == nullptr) return;
    if (tarvex_may_call_julia() && jl_unroot_func != nullptr) {
        jl_value_t *ignored;
        tarvex_call_with_id(jl_unroot_func, static_cast<uint64_t>(REAL(R_ExternalPtrTag(handle))[0]),
                            &ignored);
    }
    std::free(slot);
    R_ClearExternalPtr(handle);
}

static SEXP tarvex_make_share_handle(uint64_t id)
{
    jl_value_t *array;
    tarvex_outcome outcome = tarvex_call_with_id(jl_shared_func, id, &array);
    if (outcome != TARVEX_RETURNED) Rf_error("tarvex: Julia lost the share: %s", tarvex_julia_reason());
    jl_value_t **slot = static_cast<jl_value_t **>(std::malloc(sizeof *slot));
    if (slot == nullptr) Rf_error("tarvex: out of memory");
    *slot = array;
    SEXP tag = PROTECT(Rf_ScalarReal(static_cast<double>(id)));
    SEXP handle = PROTECT(R_MakeExternalPtr(slot, tag, R_NilValue));
    R_RegisterCFinalizerEx(handle, tarvex_handle_finalizer, TRUE);
    UNPROTECT(2);
    return handle;
}

// tarvex_share(): shares x (a view shares the Julia array it views, a
// materialized one its copy); with handle TRUE also returns the external
// pointer, else R fetches the array through JuliaCall and unroots it.
SEXP C_tarvex_share(SEXP x, SEXP name, SEXP handle)
{
    tarvex_report_deferred();
    tarvex_check_can_share();
    tarvex_end_finished_shares();
    SEXP view = tarvex_find_view(x);
    uint64_t id;
    if (view != nullptr && tarvex_materialized(view) == R_NilValue) {
        if (tarvex_is_released(view)) tarvex_access_error();
        id = tarvex_call_for_id(jl_share_pinned_func, tarvex_state_of(view)->id);
    } else {
        id = tarvex_share_vector(view != nullptr ? tarvex_materialized(view) : x, name);
    }
    SEXP ans = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(ans, 0, Rf_ScalarReal(static_cast<double>(id)));
    if (Rf_asLogical(handle) == TRUE) SET_VECTOR_ELT(ans, 1, tarvex_make_share_handle(id));
    UNPROTECT(1);
    return ans;
}

SEXP C_tarvex_unroot(SEXP id)
{
    if (!tarvex_may_call_julia() || jl_unroot_func == nullptr) return R_NilValue;
    jl_value_t *ignored;
    tarvex_call_with_id(jl_unroot_func, static_cast<uint64_t>(Rf_asReal(id)), &ignored);
    return R_NilValue;
}

// The live shares of R memory: name, Julia element type, dims and bytes.
SEXP C_tarvex_shares()
{
    tarvex_end_finished_shares();
    R_xlen_t n = static_cast<R_xlen_t>(tarvex_nshares);
    SEXP ans = PROTECT(Rf_allocVector(VECSXP, 4));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
    SEXP types = PROTECT(Rf_allocVector(STRSXP, n));
    SEXP dims = PROTECT(Rf_allocVector(STRSXP, n));
    SEXP bytes = PROTECT(Rf_allocVector(REALSXP, n));
    for (R_xlen_t k = 0; k < n; k++) {
        const tarvex_share *s = &tarvex_shares[k];
        SET_STRING_ELT(names, k, s->name[0] ? Rf_mkChar(s->name) : NA_STRING);
        SET_STRING_ELT(types, k, Rf_mkChar(tarvex_eltype_name(s->eltype)));
        SET_STRING_ELT(dims, k, Rf_mkChar(s->dims));
        REAL(bytes)[k] = s->bytes;
    }
    SET_VECTOR_ELT(ans, 0, names);
    SET_VECTOR_ELT(ans, 1, types);
    SET_VECTOR_ELT(ans, 2, dims);
    SET_VECTOR_ELT(ans, 3, bytes);
    UNPROTECT(5);
    return ans;
}
