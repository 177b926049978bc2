// R never moves a vector's memory while it lives, so tarvex keeps a shared
// vector alive, and marked not mutable so that R copies
// before changing it, until Julia has collected every object over that
// memory. Julia never calls R: its finalizer only sets a word in the
// share's record, and tarvex releases the vectors of finished shares at
// its next call and at R's collections, without calling Julia.
#include "share.h"

#include "conditions.h"
#include "eltypes.h"
#include "grow.h"
#include "layout.h"
#include "lists.h"
#include "pins.h"
#include "references.h"
#include "views.h"

#include <atomic>
#include <new>
#include <cstdlib>

// Words Julia's finalizers set, with plain 8-byte stores: done, then a
// fence, then signal.
using tarvex_word = std::atomic<uint64_t>;
static_assert(sizeof(tarvex_word) == 8, "an atomic word must be 8 bytes");

// A live share of R memory, as tarvex_shares() reports it. Records never
// move: Julia holds the address of done.
struct tarvex_share_record {
    tarvex_word done;  // 1 once no Julia object reaches the memory
    uint64_t id;
    SEXP vector;       // preserved: the vector (or materialized view) Julia reads
    double bytes;
    int eltype;
    bool copy;         // Julia got a private copy of what was shared
    char name[128];    // "" for none
    char dims[128];    // "100x3"
};

static tarvex_share_record **tarvex_records = nullptr;
static size_t tarvex_nrecords = 0, tarvex_records_size = 0;
// The records' vectors, slot for slot: a list R keeps (preserved), so that
// keeping or letting go of one costs the same however many there are.
static SEXP tarvex_kept = nullptr;
static double tarvex_shared_byte_count = 0;
// Set by every finalizer after its done: something may have finished.
static tarvex_word tarvex_share_signal(0);

double tarvex_shared_bytes() { return tarvex_shared_byte_count; }

static void tarvex_release_record(size_t k)
{
    tarvex_share_record *r = tarvex_records[k];
    tarvex_shared_byte_count -= r->bytes;
    size_t last = --tarvex_nrecords;
    tarvex_records[k] = tarvex_records[last];
    SET_VECTOR_ELT(tarvex_kept, static_cast<R_xlen_t>(k), VECTOR_ELT(tarvex_kept, static_cast<R_xlen_t>(last)));
    SET_VECTOR_ELT(tarvex_kept, static_cast<R_xlen_t>(last), R_NilValue);
    r->~tarvex_share_record();
    std::free(r);
}

static void tarvex_release_finished()
{
    if (tarvex_share_signal.exchange(0, std::memory_order_acq_rel) == 0) return;
    for (size_t k = tarvex_nrecords; k-- > 0;)
        if (tarvex_records[k]->done.load(std::memory_order_acquire)) tarvex_release_record(k);
}

// ---- Roots R holds ----------------------------------------------------------------

// Every share has a root in Julia that R drops once: when R collects the
// share's handle, or when R code with JuliaCall has its own reference.
// A root Julia cannot drop at once waits here, and is dropped at the next
// chance; the list has room for every root R holds, so dropping one never
// needs memory.
static uint64_t *tarvex_unroots = nullptr;
static size_t tarvex_nunroots = 0, tarvex_unroots_size = 0, tarvex_roots_held = 0;

// Room for one more root; before Julia is asked for it.
static void tarvex_reserve_unroot()
{
    tarvex_grow(&tarvex_unroots, &tarvex_unroots_size, tarvex_roots_held, 16);
}

// Drops the root in Julia; false when it has to wait. Only a root Julia
// says it held (unroot answers 1) leaves the count.
static bool tarvex_try_unroot(uint64_t id)
{
    if (!tarvex_may_call_julia()) return false;
    jl_value_t *dropped;
    bool failed = tarvex_call(TARVEX_FN_unroot, id, &dropped) != TARVEX_RETURNED;
    tarvex_note_call(TARVEX_FAILED_UNROOT, failed);
    if (!failed && jl_unbox_int64_ptr(dropped) == 1 && tarvex_roots_held > 0) tarvex_roots_held--;
    return !failed;
}

static void tarvex_drop_waiting_roots()
{
    size_t kept = 0;
    for (size_t k = 0; k < tarvex_nunroots; k++)
        if (!tarvex_try_unroot(tarvex_unroots[k])) tarvex_unroots[kept++] = tarvex_unroots[k];
    tarvex_nunroots = kept;
}

void tarvex_end_finished_shares()
{
    tarvex_release_finished();
    if (tarvex_nunroots > 0) tarvex_drop_waiting_roots();
}

// Drops a root R held, at once or at the next chance. The waiting list
// has room for every root held; an id beyond that was never held by R.
static void tarvex_drop_root(uint64_t id)
{
    if (tarvex_try_unroot(id)) return;
    if (tarvex_nunroots < tarvex_unroots_size) tarvex_unroots[tarvex_nunroots++] = id;
}

void tarvex_unroot(uint64_t id) { tarvex_drop_root(id); }

static void tarvex_share_handle_finalizer(SEXP handle)
{
    if (R_ExternalPtrAddr(handle) == nullptr) return;
    uint64_t id = static_cast<uint64_t>(REAL(R_ExternalPtrProtected(handle))[0]);
    R_ClearExternalPtr(handle);
    tarvex_drop_root(id);
}

// A handle for R code without JuliaCall: an external pointer to the Ref
// box TarvexSupport roots for the share until R collects the handle, in
// the form tarvex() takes. Made before Julia is called, address set after.
static SEXP tarvex_new_share_handle()
{
    SEXP id = PROTECT(Rf_ScalarReal(0));
    SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, tarvex_share_handle_tag(), id));
    R_RegisterCFinalizerEx(handle, tarvex_share_handle_finalizer, TRUE);
    UNPROTECT(2);
    return handle;
}

// ---- What Julia gets ---------------------------------------------------------------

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

// The shared record of x itself, if tarvex shares x already.
static tarvex_share_record *tarvex_share_record_of(SEXP x)
{
    for (size_t k = 0; k < tarvex_nrecords; k++)
        if (tarvex_records[k]->vector == x && !tarvex_records[k]->copy) return tarvex_records[k];
    return nullptr;
}

// Whether Julia gets a private copy of x rather than its memory: for what
// R would not let even a sole owner change in place, as far as R's API
// tells. R's own ALTREP vectors (compact sequences, R's wrappers) answer
// from more than their memory or swap it; a vector of one element may be
// R's TRUE or FALSE, or a literal of a function's body, which R shares
// without marking. Constant vectors that R's byte-code compiler folds
// (1:3 + 0.5 in a function) are marked not mutable, which R's API does not
// tell apart from a vector two variables hold: they are shared as they are.
static bool tarvex_needs_copy(SEXP x)
{
    return ALTREP(x) || XLENGTH(x) == 1;
}

// The vector Julia reads: x, or a private copy; set *copy.
static SEXP tarvex_vector_to_share(SEXP x, bool *copy)
{
    *copy = false;
    if (tarvex_share_record_of(x) != nullptr || !tarvex_needs_copy(x)) return x;
    *copy = true;
    return Rf_duplicate(x);
}

// Memory of R's type for a vector with data; Julia gets a fresh empty
// array for an empty one (R 4.5 and later answer (void *) 1 there, which
// Julia refuses as unaligned).
static void *tarvex_memory_of(SEXP v)
{
    if (XLENGTH(v) == 0) return nullptr;
    switch (TYPEOF(v)) {
    case REALSXP: return REAL(v);
    case INTSXP: return INTEGER(v);
    case LGLSXP: return LOGICAL(v);
    case CPLXSXP: return COMPLEX(v);
    default: return RAW(v);
    }
}

static void tarvex_describe_dims(char *out, size_t size, const int64_t *dims, int ndims)
{
    out[0] = '\0';
    for (int k = 0; k < ndims; k++) {
        size_t used = std::strlen(out);
        std::snprintf(out + used, size - used, "%s%lld", k ? "x" : "", static_cast<long long>(dims[k]));
    }
}

// Room for one more record, and its slot in the kept list. The table's
// size counts only once both have grown.
static void tarvex_reserve_record()
{
    if (tarvex_nrecords < tarvex_records_size) return;
    size_t size = tarvex_records_size;
    tarvex_grow(&tarvex_records, &size, tarvex_nrecords, 16);
    SEXP kept = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(size)));
    for (size_t k = 0; k < tarvex_nrecords; k++)
        SET_VECTOR_ELT(kept, static_cast<R_xlen_t>(k), VECTOR_ELT(tarvex_kept, static_cast<R_xlen_t>(k)));
    R_PreserveObject(kept);
    if (tarvex_kept != nullptr) R_ReleaseObject(tarvex_kept);
    tarvex_kept = kept;
    tarvex_records_size = size;
    UNPROTECT(1);
}

// A record, in the table, for a share of vector; made (and the vector
// preserved) before Julia is called, so nothing Julia holds is ever
// unpreserved.
static tarvex_share_record *tarvex_new_record(SEXP vector, int eltype, bool copy)
{
    tarvex_reserve_record();
    void *p = std::malloc(sizeof(tarvex_share_record));
    if (p == nullptr) Rf_error("tarvex: out of memory");
    tarvex_share_record *r = new (p) tarvex_share_record();
    r->vector = vector;
    r->eltype = eltype;
    r->copy = copy;
    r->bytes = static_cast<double>(XLENGTH(vector)) * tarvex_eltype_of(eltype).size;
    SET_VECTOR_ELT(tarvex_kept, static_cast<R_xlen_t>(tarvex_nrecords), vector);
    tarvex_records[tarvex_nrecords++] = r;
    tarvex_shared_byte_count += r->bytes;
    return r;
}

// ---- Sharing --------------------------------------------------------------------------

// After a share or share_table that threw: a root Julia registered (it
// answered the id) is dropped, and a record no finalizer in Julia will end
// (no id: nothing there reaches the memory) is released.
struct tarvex_failed_share {
    uint64_t id;
    tarvex_share_record *record;
};

static void tarvex_undo_share(void *data)
{
    const tarvex_failed_share *f = static_cast<const tarvex_failed_share *>(data);
    if (f->record != nullptr) f->record->id = f->id;
    if (f->id != 0) {
        tarvex_roots_held++;
        tarvex_drop_root(f->id);
    }
    if (f->record != nullptr && f->id == 0) {
        f->record->done.store(1);
        tarvex_share_signal.store(1);
        tarvex_release_finished();
    }
}

// Calls share; a throw is raised after the undoing above.
static void tarvex_call_share(tarvex_share_call *call, tarvex_share_record *record)
{
    jl_value_t *ignored;
    tarvex_outcome outcome = tarvex_call(TARVEX_FN_share, tarvex_address(call), &ignored);
    if (outcome == TARVEX_RETURNED) return;
    tarvex_failed_share failed = {call->id, record};
    tarvex_julia_failed(outcome, "Julia refused the share: ", tarvex_julia_reason(),
                        tarvex_undo_share, &failed);
}

// The dims of x: its dim attribute, or its length.
static int64_t *tarvex_dims_of(SEXP x, int *ndims)
{
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    *ndims = TYPEOF(dim) == INTSXP ? Rf_length(dim) : 1;
    int64_t *dims = reinterpret_cast<int64_t *>(R_alloc(*ndims, sizeof(int64_t)));
    for (int k = 0; k < *ndims; k++)
        dims[k] = TYPEOF(dim) == INTSXP ? INTEGER(dim)[k] : static_cast<int64_t>(XLENGTH(x));
    return dims;
}

// list(share id, handle), the handle (if any) now holding the box.
static SEXP tarvex_share_result(SEXP handle, uint64_t id, uint64_t box)
{
    if (handle != R_NilValue) {
        REAL(R_ExternalPtrProtected(handle))[0] = static_cast<double>(id);
        R_SetExternalPtrAddr(handle, reinterpret_cast<void *>(static_cast<uintptr_t>(box)));
    }
    SEXP ans = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(ans, 0, Rf_ScalarReal(static_cast<double>(id)));
    SET_VECTOR_ELT(ans, 1, handle);
    UNPROTECT(1);
    return ans;
}

SEXP tarvex_share(SEXP x, SEXP name, SEXP want_handle)
{
    tarvex_check_bound("share");
    SEXP view = tarvex_find_view(x);
    if (view != nullptr && tarvex_is_released(view)) tarvex_access_error();
    const char *jname = name == R_NilValue ? nullptr : Rf_translateCharUTF8(STRING_ELT(name, 0));
    tarvex_share_call call = {};
    call.name = tarvex_address(jname);
    call.signal = tarvex_address(&tarvex_share_signal);
    int ndims;
    call.dims = tarvex_address(tarvex_dims_of(x, &ndims));
    call.ndims = ndims;
    SEXP handle = PROTECT(Rf_asLogical(want_handle) == TRUE ? tarvex_new_share_handle() : R_NilValue);
    tarvex_share_record *record = nullptr;
    if (view != nullptr && tarvex_materialized(view) == R_NilValue) {
        // A live view: Julia gets the array the pin holds, a second root of it.
        call.pin = tarvex_record_of(view)->id;
    } else {
        // A materialized view is shared as the copy it holds, which the
        // share keeps whatever becomes of the view; the view is marked not
        // mutable as well, so that R copies it before changing it.
        bool copy = false;
        SEXP vector;
        if (view != nullptr) {
            vector = tarvex_materialized(view);
            MARK_NOT_MUTABLE(view);
        } else {
            vector = tarvex_vector_to_share(x, &copy);
        }
        PROTECT(vector);
        call.eltype = tarvex_share_eltype(vector);
        call.data = tarvex_address(tarvex_memory_of(vector));
        if (call.data != 0) {
            record = tarvex_new_record(vector, static_cast<int>(call.eltype), copy);
            MARK_NOT_MUTABLE(vector);
            call.done = tarvex_address(&record->done);
            std::snprintf(record->name, sizeof record->name, "%s", jname ? jname : "");
            tarvex_describe_dims(record->dims, sizeof record->dims,
                                 reinterpret_cast<const int64_t *>(static_cast<uintptr_t>(call.dims)), ndims);
        }
        UNPROTECT(1);
    }
    tarvex_reserve_unroot();
    tarvex_call_share(&call, record);
    tarvex_roots_held++;
    if (record != nullptr) record->id = call.id;
    if (jname != nullptr)
        for (size_t k = 0; k < tarvex_nrecords; k++)
            if (tarvex_records[k] != record && std::strcmp(tarvex_records[k]->name, jname) == 0)
                tarvex_records[k]->name[0] = '\0';
    SEXP ans = tarvex_share_result(handle, call.id, call.box);
    UNPROTECT(1);
    return ans;
}

// ---- Tables ---------------------------------------------------------------------------

// The names, NUL-terminated one after another, in UTF-8.
static const char *tarvex_names_buffer(SEXP names)
{
    size_t size = 1;
    for (R_xlen_t j = 0; j < XLENGTH(names); j++)
        size += std::strlen(Rf_translateCharUTF8(STRING_ELT(names, j))) + 1;
    char *out = R_alloc(size, 1), *p = out;
    for (R_xlen_t j = 0; j < XLENGTH(names); j++) {
        const char *name = Rf_translateCharUTF8(STRING_ELT(names, j));
        std::memcpy(p, name, std::strlen(name) + 1);
        p += std::strlen(name) + 1;
    }
    *p = '\0';
    return out;
}

// The character columns of strings (NULL for the others), into the call's
// bytes, ends and missings.
static void tarvex_strings_buffers(tarvex_table_call *call, SEXP strings)
{
    R_xlen_t nrow = static_cast<R_xlen_t>(call->nrow), nstr = 0;
    size_t size = 1;
    for (R_xlen_t j = 0; j < XLENGTH(strings); j++) {
        SEXP col = VECTOR_ELT(strings, j);
        if (col == R_NilValue) continue;
        nstr++;
        for (R_xlen_t i = 0; i < nrow; i++)
            if (STRING_ELT(col, i) != NA_STRING)
                size += std::strlen(Rf_translateCharUTF8(STRING_ELT(col, i)));
    }
    char *bytes = R_alloc(size, 1);
    int64_t *ends = reinterpret_cast<int64_t *>(R_alloc(nstr * nrow + 1, sizeof(int64_t)));
    uint8_t *missings = reinterpret_cast<uint8_t *>(R_alloc(nstr * nrow + 1, 1));
    int64_t used = 0, k = 0;
    for (R_xlen_t j = 0; j < XLENGTH(strings); j++) {
        SEXP col = VECTOR_ELT(strings, j);
        if (col == R_NilValue) continue;
        for (R_xlen_t i = 0; i < nrow; i++, k++) {
            missings[k] = STRING_ELT(col, i) == NA_STRING;
            if (!missings[k]) {
                const char *s = Rf_translateCharUTF8(STRING_ELT(col, i));
                std::memcpy(bytes + used, s, std::strlen(s));
                used += static_cast<int64_t>(std::strlen(s));
            }
            ends[k] = used;
        }
    }
    call->bytes = tarvex_address(bytes);
    call->ends = tarvex_address(ends);
    call->missings = tarvex_address(missings);
}

// Lists the shared columns of a named table as name.column.
static void tarvex_name_columns(SEXP ids, SEXP names, const char *name)
{
    for (R_xlen_t j = 0; j < XLENGTH(ids); j++) {
        uint64_t id = static_cast<uint64_t>(REAL(ids)[j]);
        for (size_t k = 0; id != 0 && k < tarvex_nrecords; k++)
            if (tarvex_records[k]->id == id)
                std::snprintf(tarvex_records[k]->name, sizeof tarvex_records[k]->name, "%s.%s",
                              name, Rf_translateCharUTF8(STRING_ELT(names, j)));
    }
}

SEXP tarvex_share_table(SEXP ids, SEXP strings, SEXP names, SEXP nrow, SEXP name,
                        SEXP want_handle)
{
    tarvex_check_bound("share");
    const char *jname = name == R_NilValue ? nullptr : Rf_translateCharUTF8(STRING_ELT(name, 0));
    tarvex_table_call call = {};
    call.ncol = XLENGTH(ids);
    call.nrow = Rf_asInteger(nrow);
    call.names = tarvex_address(tarvex_names_buffer(names));
    call.ids = tarvex_address(reinterpret_cast<uint64_t *>(R_alloc(XLENGTH(ids) + 1, sizeof(uint64_t))));
    for (R_xlen_t j = 0; j < XLENGTH(ids); j++)
        reinterpret_cast<uint64_t *>(static_cast<uintptr_t>(call.ids))[j] = static_cast<uint64_t>(REAL(ids)[j]);
    tarvex_strings_buffers(&call, strings);
    call.name = tarvex_address(jname);
    SEXP handle = PROTECT(Rf_asLogical(want_handle) == TRUE ? tarvex_new_share_handle() : R_NilValue);
    tarvex_reserve_unroot();
    jl_value_t *ignored;
    tarvex_outcome outcome = tarvex_call(TARVEX_FN_share_table, tarvex_address(&call), &ignored);
    if (outcome != TARVEX_RETURNED) {
        tarvex_failed_share failed = {call.id, nullptr};
        tarvex_julia_failed(outcome, "Julia refused the table: ", tarvex_julia_reason(),
                            tarvex_undo_share, &failed);
    }
    tarvex_roots_held++;
    if (jname != nullptr) tarvex_name_columns(ids, names, jname);
    SEXP ans = tarvex_share_result(handle, call.id, call.box);
    UNPROTECT(1);
    return ans;
}

// Whether Main still binds the record's name to its array.
static bool tarvex_name_bound(const tarvex_share_record *r)
{
    if (r->name[0] == '\0' || !tarvex_may_call_julia()) return false;
    jl_value_t *bound;
    return tarvex_call(TARVEX_FN_bound, r->id, &bound) == TARVEX_RETURNED &&
           jl_unbox_int64_ptr(bound) == 1;
}

SEXP tarvex_shares()
{
    R_xlen_t n = static_cast<R_xlen_t>(tarvex_nrecords);
    static const char *const names[] = {"name", "type", "dims", "bytes", "copy"};
    SEXP ans = PROTECT(tarvex_named_list(5, names));
    SEXPTYPE types[] = {STRSXP, STRSXP, STRSXP, REALSXP, LGLSXP};
    for (int c = 0; c < 5; c++) SET_VECTOR_ELT(ans, c, Rf_allocVector(types[c], n));
    for (R_xlen_t k = 0; k < n; k++) {
        const tarvex_share_record *r = tarvex_records[k];
        SET_STRING_ELT(VECTOR_ELT(ans, 0), k, tarvex_name_bound(r) ? Rf_mkChar(r->name) : NA_STRING);
        SET_STRING_ELT(VECTOR_ELT(ans, 1), k, Rf_mkChar(tarvex_eltype_of(r->eltype).name));
        SET_STRING_ELT(VECTOR_ELT(ans, 2), k, Rf_mkChar(r->dims));
        REAL(VECTOR_ELT(ans, 3))[k] = r->bytes;
        LOGICAL(VECTOR_ELT(ans, 4))[k] = r->copy;
    }
    UNPROTECT(1);
    return ans;
}
