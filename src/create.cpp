// Creation and release of views, the one path by which pins end, writes
// that always reach Julia, the pinned-bytes accounting, introspection, and
// the package entry.
#include "tarvex.h"

#include <cstdarg>
#include <cstdlib>

// ---- Pinned-memory accounting --------------------------------------------

// Bytes pinned in Julia on behalf of views: what each pin recorded in its
// cell, from its creation until it really ends in Julia.
static uint64_t tarvex_pinned_bytes = 0;
// Above this count, creating a view forces a full collection (10 GiB).
static uint64_t tarvex_gc_threshold = UINT64_C(10737418240);
// The threshold that never forces a collection (Inf); no double below
// 2^64 converts to it.
static const uint64_t TARVEX_NEVER = UINT64_MAX;
// Whether the warning that live views hold more than the threshold has
// been given since the count last fell below it.
static bool tarvex_threshold_warned = false;

static void tarvex_count_pin(uint64_t nbytes) { tarvex_pinned_bytes += nbytes; }

static void tarvex_uncount_pin(uint64_t nbytes)
{
    tarvex_pinned_bytes = tarvex_pinned_bytes < nbytes ? 0 : tarvex_pinned_bytes - nbytes;
    if (tarvex_pinned_bytes <= tarvex_gc_threshold) tarvex_threshold_warned = false;
}

// Past the threshold, a full collection runs the finalizers of views R no
// longer reaches. When live views still hold more, every creation pays a
// collection: say so once.
static void tarvex_collect_if_needed()
{
    if (tarvex_pinned_bytes <= tarvex_gc_threshold) return;
    R_gc();
    if (tarvex_pinned_bytes <= tarvex_gc_threshold) {
        tarvex_threshold_warned = false;
        return;
    }
    if (tarvex_threshold_warned) return;
    tarvex_threshold_warned = true;
    tarvex_warning("tarvex: live views pin %.0f bytes, more than the collection threshold of "
               "%.0f, even after a full collection; until they fall below it, every new "
               "view forces another one. Raise it with tarvex_set_gc_threshold().",
               static_cast<double>(tarvex_pinned_bytes),
               static_cast<double>(tarvex_gc_threshold));
}

SEXP C_tarvex_set_gc_threshold(SEXP bytes)
{
    double value = NA_REAL;
    if (Rf_xlength(bytes) > 0 && !Rf_isFactor(bytes)) {
        if (TYPEOF(bytes) == REALSXP) value = REAL(bytes)[0];
        else if (TYPEOF(bytes) == INTSXP && INTEGER(bytes)[0] != NA_INTEGER)
            value = INTEGER(bytes)[0];
    }
    if (value == R_PosInf) {
        tarvex_gc_threshold = TARVEX_NEVER;
        return R_NilValue;
    }
    // 2^64 and above, like NA and negatives, is no unsigned 64-bit count.
    if (ISNAN(value) || value < 0 || value >= 18446744073709551616.0)
        Rf_error("tarvex: the threshold must be a number of bytes "
                 "from 0 to below 2^64, or Inf");
    tarvex_gc_threshold = static_cast<uint64_t>(value);
    return R_NilValue;
}

// Shared bytes are R memory: they do not count toward the threshold.
SEXP C_tarvex_gc_pressure()
{
    tarvex_end_finished_shares();
    double threshold = tarvex_gc_threshold == TARVEX_NEVER
                           ? R_PosInf : static_cast<double>(tarvex_gc_threshold);
    SEXP ans = PROTECT(Rf_allocVector(VECSXP, 3));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_VECTOR_ELT(ans, 0, Rf_ScalarReal(static_cast<double>(tarvex_pinned_bytes)));
    SET_VECTOR_ELT(ans, 1, Rf_ScalarReal(threshold));
    SET_VECTOR_ELT(ans, 2, Rf_ScalarReal(tarvex_shared_bytes()));
    SET_STRING_ELT(names, 0, Rf_mkChar("pinned_bytes"));
    SET_STRING_ELT(names, 1, Rf_mkChar("threshold"));
    SET_STRING_ELT(names, 2, Rf_mkChar("shared_bytes"));
    Rf_setAttrib(ans, R_NamesSymbol, names);
    UNPROTECT(2);
    return ans;
}

// ---- Ending pins ---------------------------------------------------------
//
// A pin ends in Julia exactly once. When it cannot end at once (unbound,
// in a forked child, or Julia's unpin failed) it waits in a queue, still
// counted, and the next bind in this process ends it. Finalizers raise no
// R condition: what they could not do is reported at the next call.

static tarvex_pin_cell *tarvex_queue = nullptr;
static size_t tarvex_queued = 0, tarvex_queue_size = 0;

// Unpins that failed since the last report, and Julia's last reason.
static int tarvex_failed_unpins = 0;
static char tarvex_failed_reason[512];

static void tarvex_enqueue(tarvex_pin_cell cell)
{
    if (tarvex_queued == tarvex_queue_size) {
        size_t size = tarvex_queue_size ? 2 * tarvex_queue_size : 16;
        void *grown = std::realloc(tarvex_queue, size * sizeof *tarvex_queue);
        if (grown == nullptr) return;   // the pin stays, and stays counted
        tarvex_queue = static_cast<tarvex_pin_cell *>(grown);
        tarvex_queue_size = size;
    }
    tarvex_queue[tarvex_queued++] = cell;
}

// Ends one pin in Julia. An id that TarvexSupport does not hold (unpin
// answers -1) has ended too; only a throw leaves it pinned.
static tarvex_outcome tarvex_unpin(tarvex_pin_cell cell)
{
    jl_value_t *freed;
    tarvex_outcome outcome = tarvex_call_with_id(jl_unpin_func, cell.id, &freed);
    if (outcome == TARVEX_RETURNED) {
        tarvex_uncount_pin(cell.nbytes);
    } else {
        tarvex_failed_unpins++;
        std::snprintf(tarvex_failed_reason, sizeof tarvex_failed_reason, "%s",
                      tarvex_julia_reason());
    }
    return outcome;
}

static tarvex_outcome tarvex_end_or_queue(tarvex_pin_cell cell)
{
    if (!tarvex_may_call_julia()) {
        tarvex_enqueue(cell);
        return TARVEX_RETURNED;
    }
    tarvex_outcome outcome = tarvex_unpin(cell);
    if (outcome != TARVEX_RETURNED) tarvex_enqueue(cell);
    return outcome;
}

tarvex_outcome tarvex_end_pin(SEXP handle)
{
    tarvex_state *s = tarvex_state_of_handle(handle);
    if (s->ended) return TARVEX_RETURNED;
    s->ended = 1;
    R_ClearExternalPtr(handle);
    return tarvex_end_or_queue({s->id, s->nbytes});
}

void tarvex_pointer_finalizer(SEXP handle) { tarvex_end_pin(handle); }

void tarvex_end_queued_pins()
{
    size_t kept = 0;
    for (size_t i = 0; i < tarvex_queued; i++)
        if (tarvex_unpin(tarvex_queue[i]) != TARVEX_RETURNED) tarvex_queue[kept++] = tarvex_queue[i];
    tarvex_queued = kept;
}

void tarvex_report_deferred()
{
    if (tarvex_failed_unpins == 0) return;
    int n = tarvex_failed_unpins;
    tarvex_failed_unpins = 0;
    tarvex_warning("tarvex: Julia could not end %d pin%s (%s); %s pinned until the next "
               "tarvex_setup()", n, n == 1 ? "" : "s",
               tarvex_failed_reason[0] ? tarvex_failed_reason : "unpin failed",
               n == 1 ? "it stays" : "they stay");
}

// A materialized view has ended its pin already and needs no release.
SEXP C_tarvex_release(SEXP x)
{
    tarvex_report_deferred();
    SEXP view = tarvex_find_view(x);
    if (view == nullptr) Rf_error("not a tarvex object");
    if (tarvex_materialized(view) != R_NilValue) return R_NilValue;
    SEXP handle = R_altrep_data1(view);
    if (tarvex_state_of_handle(handle)->ended) {
        Rf_warning("tarvex_release: object was already released");
        return R_NilValue;
    }
    tarvex_outcome outcome = tarvex_end_pin(handle);
    tarvex_report_deferred();
    if (outcome == TARVEX_INTERRUPTED) tarvex_raise_interrupt();
    return R_NilValue;
}

// ---- View creation -------------------------------------------------------

// What creation reads from a PinInfo.
struct tarvex_pin {
    tarvex_pin_cell cell;
    void *ptr;
    int eltype;
    int ndims;
    const int64_t *dims;
    const int64_t *strides;   // null from a module that predates strides
};

// Reads the PinInfo fields in order, stopping at the first that does not
// come back; have_id tells whether the id was read. The strides come last:
// a module without them pins contiguous arrays only.
static bool tarvex_read_pin(jl_value_t *info, tarvex_pin *pin, bool *have_id)
{
    jl_value_t *v;
    if ((v = jl_get_field_ptr(info, "id")) == nullptr) return false;
    pin->cell.id = jl_unbox_uint64_ptr(v);
    *have_id = true;
    if ((v = jl_get_field_ptr(info, "ptr")) == nullptr) return false;
    pin->ptr = jl_unbox_voidpointer_ptr(v);
    if ((v = jl_get_field_ptr(info, "nbytes")) == nullptr) return false;
    pin->cell.nbytes = static_cast<uint64_t>(jl_unbox_int64_ptr(v));
    if ((v = jl_get_field_ptr(info, "eltype_code")) == nullptr) return false;
    pin->eltype = static_cast<int>(jl_unbox_int64_ptr(v));
    if ((v = jl_get_field_ptr(info, "ndims")) == nullptr) return false;
    pin->ndims = static_cast<int>(jl_unbox_int64_ptr(v));
    if ((v = jl_get_field_ptr(info, "dims")) == nullptr) return false;
    pin->dims = static_cast<const int64_t *>(jl_array_ptr_ptr(v));
    if (jl_exception_occurred_ptr() != nullptr) return false;
    v = jl_get_field_ptr(info, "strides");
    pin->strides = v ? static_cast<const int64_t *>(jl_array_ptr_ptr(v)) : nullptr;
    // Julia keeps the PinInfo only until the next call into it, which a
    // finalizer may make while R allocates: copy what is read later.
    int n = pin->ndims > 0 ? pin->ndims : 0;
    int64_t *copy = reinterpret_cast<int64_t *>(R_alloc(2 * n + 1, sizeof(int64_t)));
    std::memcpy(copy, pin->dims, n * sizeof(int64_t));
    if (pin->strides) std::memcpy(copy + n, pin->strides, n * sizeof(int64_t));
    pin->dims = copy;
    pin->strides = pin->strides ? copy + n : nullptr;
    return true;
}

// Refuses a view whose pin handle exists: ends the pin first, so that no
// refused creation leaves a pin behind, even until the next collection.
[[noreturn]] static void tarvex_refuse(SEXP handle, const char *fmt, ...)
{
    char msg[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, args);
    va_end(args);
    tarvex_end_pin(handle);
    Rf_error("%s", msg);
}

// Checks the dims and strides before anything is taken: a vector may be
// long, an array's dims must each fit R's integer dim; returns the element
// count and tells whether the elements are contiguous in column-major
// order.
static R_xlen_t tarvex_check_layout(SEXP handle, const tarvex_pin *pin, bool *contiguous)
{
    if (pin->ndims < 0)
        tarvex_refuse(handle, "tarvex: the Julia array has %d dimensions", pin->ndims);
    int64_t limit = pin->ndims == 1 ? R_XLEN_T_MAX : INT32_MAX;
    for (int k = 0; k < pin->ndims; k++) {
        int64_t d = pin->dims[k];
        if (d < 0 || d > limit)
            tarvex_refuse(handle, "tarvex: dimension %d of the Julia array has size %lld; "
                          "sizes must lie between 0 and %lld", k + 1,
                          static_cast<long long>(d), static_cast<long long>(limit));
    }
    R_xlen_t count = 1;
    for (int k = 0; k < pin->ndims; k++) {
        R_xlen_t d = static_cast<R_xlen_t>(pin->dims[k]);
        if (d > 0 && count > R_XLEN_T_MAX / d)
            tarvex_refuse(handle, "tarvex: the Julia array has too many elements "
                          "for an R vector");
        count *= d;
    }
    *contiguous = true;
    int64_t expected = 1;
    for (int k = 0; pin->strides && count > 0 && k < pin->ndims; k++) {
        if (pin->strides[k] == 0 && pin->dims[k] > 1)
            tarvex_refuse(handle, "tarvex: dimension %d of the Julia array has stride 0",
                          k + 1);
        if (pin->dims[k] != 1 && pin->strides[k] != expected) *contiguous = false;
        expected *= pin->dims[k];
    }
    return count;
}

// Everything about the arguments that can refuse a creation, checked
// before anything is pinned.
static void tarvex_check_can_create(SEXP ref, SEXP names, SEXP dimnames)
{
    tarvex_check_bound("create a view");
    if (TYPEOF(ref) != EXTPTRSXP)
        Rf_error("tarvex: the Julia reference must be an external pointer");
    jl_value_t **slot = static_cast<jl_value_t **>(R_ExternalPtrAddr(ref));
    if (slot == nullptr || *slot == nullptr) Rf_error("tarvex: NULL Julia object");
    if (names != R_NilValue && !Rf_isVectorAtomic(names))
        Rf_error("tarvex: 'names' must be NULL or an atomic vector");
    if (dimnames != R_NilValue && TYPEOF(dimnames) != VECSXP)
        Rf_error("tarvex: 'dimnames' must be NULL or a list");
}

// Pins the array; a refusal carries Julia's reason.
static jl_value_t *tarvex_pin_array(jl_value_t *array)
{
    jl_value_t *info;
    tarvex_outcome outcome = tarvex_call(jl_pin_func, array, &info);
    if (outcome == TARVEX_INTERRUPTED) tarvex_raise_interrupt();
    if (outcome == TARVEX_THREW) {
        const char *reason = tarvex_julia_reason();
        if (*reason) Rf_error("tarvex: Julia pin failed: %s", reason);
        Rf_error("tarvex: Julia pin failed");
    }
    return info;
}

// The pin handle, its state cell holding everything the view needs to
// know, dims and strides included; from here on the pin is counted, and
// ends with the handle.
static SEXP tarvex_make_handle(const tarvex_pin *pin, int writeable, bool integer64)
{
    int ndims = pin->ndims > 0 ? pin->ndims : 0;
    size_t size = sizeof(tarvex_state) + 2 * ndims * sizeof(int64_t);
    SEXP cell = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(size)));
    tarvex_state *s = reinterpret_cast<tarvex_state *>(RAW(cell));
    std::memset(s, 0, size);
    s->id = pin->cell.id;
    s->nbytes = pin->cell.nbytes;
    s->writeable = writeable;
    s->eltype = pin->eltype;
    s->ndims = ndims;
    s->integer64 = integer64;
    // Column-major strides when the module gives none; a count that
    // overflows belongs to an array the layout check refuses.
    int64_t *layout = reinterpret_cast<int64_t *>(s + 1);
    uint64_t stride = 1;
    for (int k = 0; k < ndims; k++) {
        layout[k] = pin->dims[k];
        layout[ndims + k] = pin->strides ? pin->strides[k] : static_cast<int64_t>(stride);
        stride *= static_cast<uint64_t>(pin->dims[k]);
    }
    SEXP handle = PROTECT(R_MakeExternalPtr(pin->ptr, cell, R_NilValue));
    R_RegisterCFinalizerEx(handle, tarvex_pointer_finalizer, TRUE);
    tarvex_count_pin(pin->cell.nbytes);
    UNPROTECT(2);
    return handle;
}

// The class of the new view, or a refusal: an unknown element type, and a
// writeable view of elements R cannot write in place.
static R_altrep_class_t tarvex_choose_class(SEXP handle, int writeable, bool integer64)
{
    tarvex_state *s = tarvex_state_of_handle(handle);
    const char *type = tarvex_eltype_name(s->eltype);
    if (type == nullptr)
        tarvex_refuse(handle, "tarvex: unsupported element type code %d", s->eltype);
    bool direct = tarvex_is_direct_type(s->eltype, integer64);
    if (writeable != 0 && !direct)
        tarvex_refuse(handle, "tarvex: a view of %s elements cannot be writeable: R reads "
                      "them converted to its own type. Make it with writeable = FALSE.", type);
    if (writeable != 0 && !s->contiguous)
        tarvex_refuse(handle, "tarvex: a view of a Julia array whose elements are not "
                      "contiguous cannot be writeable: R reads it through its strides. "
                      "Make it with writeable = FALSE.");
    return tarvex_view_class(s->eltype, direct && s->contiguous, integer64);
}

struct tarvex_names {
    SEXP view, names, dimnames;
};

static SEXP tarvex_set_names_body(void *data)
{
    tarvex_names *a = static_cast<tarvex_names *>(data);
    if (a->dimnames != R_NilValue) Rf_setAttrib(a->view, R_DimNamesSymbol, a->dimnames);
    if (a->names != R_NilValue) Rf_setAttrib(a->view, R_NamesSymbol, a->names);
    return R_NilValue;
}

static SEXP tarvex_set_names_failed(SEXP condition, void *) { return condition; }

// Sets names and dimnames as R's own setters do; what R refuses for the
// view's length and dims ends the pin and is raised with the prefix.
static void tarvex_set_names(SEXP view, SEXP handle, SEXP names, SEXP dimnames)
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
    tarvex_refuse(handle, "tarvex: %s", text);
}

// The dim attribute of an array of two or more dimensions.
static void tarvex_set_dim(SEXP view, const tarvex_state *s)
{
    if (s->ndims < 2) return;
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, s->ndims));
    for (int k = 0; k < s->ndims; k++) INTEGER(dim)[k] = static_cast<int>(tarvex_dims_of(s)[k]);
    Rf_setAttrib(view, R_DimSymbol, dim);
    UNPROTECT(1);
}

SEXP C_tarvex_create(SEXP ref, SEXP writeable, SEXP names, SEXP dimnames, SEXP int64)
{
    tarvex_report_deferred();
    tarvex_end_finished_shares();
    tarvex_check_can_create(ref, names, dimnames);
    int flag = Rf_asLogical(writeable);
    bool integer64 = Rf_asLogical(int64) == TRUE;
    jl_value_t *info = tarvex_pin_array(*static_cast<jl_value_t **>(R_ExternalPtrAddr(ref)));

    tarvex_pin pin;
    bool have_id = false;
    if (!tarvex_read_pin(info, &pin, &have_id)) {
        if (have_id) tarvex_end_or_queue({pin.cell.id, 0});
        Rf_error("tarvex: failed to extract PinInfo fields from Julia");
    }
    if (pin.ndims < 0) pin.ndims = 0;
    SEXP handle = PROTECT(tarvex_make_handle(&pin, flag, integer64));
    tarvex_state *s = tarvex_state_of_handle(handle);
    bool contiguous;
    s->length = tarvex_check_layout(handle, &pin, &contiguous);
    s->contiguous = contiguous;
    R_altrep_class_t cls = tarvex_choose_class(handle, flag, integer64);

    SEXP view = PROTECT(R_new_altrep(cls, handle, R_NilValue));
    tarvex_set_dim(view, s);
    tarvex_set_names(view, handle, names, dimnames);
    if (integer64) Rf_setAttrib(view, R_ClassSymbol, Rf_mkString("integer64"));
    if (flag == 0) MARK_NOT_MUTABLE(view);
    tarvex_collect_if_needed();
    UNPROTECT(2);
    return view;
}

// ---- Writing that always reaches Julia -------------------------------------

// The view x is or wraps, if a write into it reaches Julia's memory.
static SEXP tarvex_writeable_view(SEXP x)
{
    SEXP view = tarvex_find_view(x);
    if (view == nullptr) Rf_error("not a tarvex object");
    if (tarvex_is_forked_child())
        Rf_error("tarvex: cannot write into a view in a forked child process: the "
                 "child's writes would not reach Julia's memory.");
    if (tarvex_materialized(view) != R_NilValue)
        Rf_error("tarvex: cannot write into this view: it holds a private copy of the "
                 "data (it is materialized), so writes would not reach Julia.");
    if (tarvex_is_released(view)) tarvex_access_error();
    if (tarvex_state_of(view)->writeable == 0)
        Rf_error("tarvex: cannot write into a read-only view; make it with "
                 "tarvex(x, writeable = TRUE).");
    return view;
}

[[noreturn]] static void tarvex_bad_position(double p, R_xlen_t len)
{
    if (ISNAN(p)) Rf_error("tarvex: NA positions cannot be written with more than one value");
    if (p < 0) Rf_error("tarvex: negative positions cannot be mixed with positive ones");
    if (!R_FINITE(p))
        Rf_error("tarvex: position Inf lies outside the view; a view cannot grow");
    Rf_error("tarvex: position %.0f lies outside the view (length %.0f); a view cannot grow",
             p, static_cast<double>(len));
}

// The element a 1-based position names (0-based), or -1 for none: 0, and
// NA when there is one value to write (R skips those, as `[<-` does).
static inline R_xlen_t tarvex_position(int p, R_xlen_t len, bool skip_na)
{
    if (p == NA_INTEGER && skip_na) return -1;
    if (p == NA_INTEGER || p < 0 || p > len) tarvex_bad_position(p == NA_INTEGER ? NA_REAL : p, len);
    return static_cast<R_xlen_t>(p) - 1;
}

// Doubles are truncated toward zero, as R's own indexing does.
static inline R_xlen_t tarvex_position(double p, R_xlen_t len, bool skip_na)
{
    if (ISNAN(p) && skip_na) return -1;
    if (!(p >= 0 && p < static_cast<double>(len) + 1)) tarvex_bad_position(p, len);
    return static_cast<R_xlen_t>(p) - 1;
}

// Writes the values, recycled, at the positions; all are checked before
// the first write, so a refused write changes nothing.
template <typename I, typename T>
static void tarvex_write(T *dst, R_xlen_t len, const I *pos, R_xlen_t npos,
                         const T *values, R_xlen_t nvalues)
{
    bool skip_na = nvalues == 1;
    R_xlen_t count = 0;
    for (R_xlen_t k = 0; k < npos; k++) count += tarvex_position(pos[k], len, skip_na) >= 0;
    if (count == 0) return;
    if (nvalues == 0) Rf_error("tarvex: replacement has length zero");
    if (count % nvalues != 0)
        Rf_warning("tarvex: number of items to replace is not a multiple of "
                   "replacement length");
    R_xlen_t v = 0;
    for (R_xlen_t k = 0; k < npos; k++) {
        R_xlen_t at = tarvex_position(pos[k], len, skip_na);
        if (at < 0) continue;
        dst[at] = values[v];
        if (++v == nvalues) v = 0;
    }
}

template <typename T>
static void tarvex_write_at(SEXP view, SEXP pos, const T *values, R_xlen_t nvalues)
{
    T *dst = static_cast<T *>(R_ExternalPtrAddr(R_altrep_data1(view)));
    // Values that share memory with the view (the view itself, or another
    // view of the same array) are copied first, as `[<-` reads them first.
    uintptr_t from = reinterpret_cast<uintptr_t>(values), to = reinterpret_cast<uintptr_t>(dst);
    if (from < to + tarvex_length(view) * sizeof(T) && to < from + nvalues * sizeof(T)) {
        T *copy = reinterpret_cast<T *>(R_alloc(nvalues, sizeof(T)));
        std::memcpy(copy, values, nvalues * sizeof(T));
        values = copy;
    }
    R_xlen_t len = tarvex_length(view);
    if (TYPEOF(pos) == INTSXP)
        tarvex_write(dst, len, INTEGER(pos), XLENGTH(pos), values, nvalues);
    else
        tarvex_write(dst, len, REAL(pos), XLENGTH(pos), values, nvalues);
}

// x[pos] <- value into Julia's memory, whatever R's reference count says:
// pos holds 1-based positions (0 skipped), value has the view's type.
SEXP C_tarvex_set(SEXP x, SEXP pos, SEXP value)
{
    SEXP view = tarvex_writeable_view(x);
    if (TYPEOF(pos) != INTSXP && TYPEOF(pos) != REALSXP)
        Rf_error("tarvex: positions must be numeric");
    if (TYPEOF(value) != TYPEOF(view))
        Rf_error("tarvex: the values must have the view's type, %s",
                 Rf_type2char(TYPEOF(view)));
    R_xlen_t n = XLENGTH(value);
    switch (TYPEOF(view)) {
    case REALSXP: tarvex_write_at(view, pos, REAL(value), n); break;
    case INTSXP: tarvex_write_at(view, pos, INTEGER(value), n); break;
    case CPLXSXP: tarvex_write_at(view, pos, COMPLEX(value), n); break;
    default: tarvex_write_at(view, pos, RAW(value), n); break;
    }
    return R_NilValue;
}

// ---- Introspection -------------------------------------------------------

SEXP C_is_tarvex(SEXP x) { return Rf_ScalarLogical(tarvex_find_view(x) != nullptr); }

SEXP C_tarvex_info(SEXP x)
{
    x = tarvex_find_view(x);
    if (x == nullptr) Rf_error("not a tarvex object");
    const tarvex_state *s = tarvex_state_of(x);
    static const char *names[] = {"type", "length", "writeable", "released", "materialized"};
    SEXP ans = PROTECT(Rf_allocVector(VECSXP, 5));
    SEXP nms = PROTECT(Rf_allocVector(STRSXP, 5));
    SET_VECTOR_ELT(ans, 0, Rf_mkString(tarvex_eltype_name(s->eltype)));
    SET_VECTOR_ELT(ans, 1, Rf_ScalarReal(static_cast<double>(tarvex_length(x))));
    SET_VECTOR_ELT(ans, 2, Rf_ScalarLogical(s->writeable));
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
    {"C_tarvex_create", tarvex_routine(C_tarvex_create), 5},
    {"C_tarvex_release", tarvex_routine(C_tarvex_release), 1},
    {"C_is_tarvex", tarvex_routine(C_is_tarvex), 1},
    {"C_tarvex_info", tarvex_routine(C_tarvex_info), 1},
    {"C_tarvex_set_gc_threshold", tarvex_routine(C_tarvex_set_gc_threshold), 1},
    {"C_tarvex_gc_pressure", tarvex_routine(C_tarvex_gc_pressure), 0},
    {"C_tarvex_set", tarvex_routine(C_tarvex_set), 3},
    {"C_tarvex_share", tarvex_routine(C_tarvex_share), 3},
    {"C_tarvex_unroot", tarvex_routine(C_tarvex_unroot), 1},
    {"C_tarvex_shares", tarvex_routine(C_tarvex_shares), 0},
    {"C_tarvex_load_module", tarvex_routine(C_tarvex_load_module), 1},
    {nullptr, nullptr, 0}};

extern "C" void R_init_tarvex(DllInfo *dll)
{
    R_registerRoutines(dll, nullptr, tarvex_call_routines, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
    tarvex_init_classes(dll);
    tarvex_note_load();
}
