#include "pins.h"

#include "collections.h"
#include "conditions.h"
#include "grow.h"
#include "layout.h"
#include "pool.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

tarvex_record_cache tarvex_cache = {nullptr, nullptr};

// ---- Pinned-memory accounting ----------------------------------------------

// Bytes pinned in Julia on behalf of views: what each pin recorded, from
// its creation until it really ends in Julia.
static uint64_t tarvex_pinned = 0;
// Above this count, creating a view forces a full collection (10 GiB);
// UINT64_MAX, which no double below 2^64 converts to, is never.
static uint64_t tarvex_threshold = UINT64_C(10737418240);
// Whether the warning that live views hold more than the threshold has
// been given since the count last fell below it.
static bool tarvex_threshold_warned = false;

uint64_t tarvex_pinned_bytes() { return tarvex_pinned; }
uint64_t tarvex_gc_threshold() { return tarvex_threshold; }
void tarvex_set_threshold(uint64_t bytes) { tarvex_threshold = bytes; }

static size_t tarvex_live_pins = 0;

static void tarvex_count_pin(const tarvex_view_record *s)
{
    tarvex_pinned += s->nbytes;
    tarvex_live_pins++;
}

static void tarvex_uncount_pin(uint64_t nbytes)
{
    tarvex_pinned = tarvex_pinned < nbytes ? 0 : tarvex_pinned - nbytes;
    if (tarvex_pinned <= tarvex_threshold) tarvex_threshold_warned = false;
}

void tarvex_collect_if_needed()
{
    // A call from a finalizer this collection runs still counts the pins
    // the collection is ending, and R would run no finalizers in another.
    static bool collecting = false;
    if (collecting || tarvex_pinned <= tarvex_threshold) return;
    collecting = true;
    R_gc();
    collecting = false;
    // The pins of a frame's views that the collection queued end now.
    tarvex_end_queued_pins();
    tarvex_drop_young_batches();
    if (tarvex_pinned <= tarvex_threshold) {
        tarvex_threshold_warned = false;
        return;
    }
    if (tarvex_threshold_warned) return;
    tarvex_threshold_warned = true;
    tarvex_warning("tarvex: live views pin %.0f bytes, more than the collection threshold of "
                   "%.0f, even after a full collection; until they fall below it, every new "
                   "view forces another one. Raise it with tarvex_set_gc_threshold().",
                   static_cast<double>(tarvex_pinned), static_cast<double>(tarvex_threshold));
}

// ---- Failures reported later --------------------------------------------------

struct tarvex_failures {
    bool failed;        // since the last report
    bool reported;      // warned, and no call of the kind succeeded since
    char reason[512];
};
static tarvex_failures tarvex_failed[TARVEX_NFAILURES];

void tarvex_note_call(tarvex_failure kind, bool failed)
{
    tarvex_failures &f = tarvex_failed[kind];
    if (!failed) {
        f.reported = false;
        return;
    }
    f.failed = true;
    std::snprintf(f.reason, sizeof f.reason, "%s", tarvex_julia_reason());
}

void tarvex_report_failures()
{
    static const char *const what[TARVEX_NFAILURES] = {
        "end a pin (%s); pins it refuses stay pinned, and counted, and tarvex tries again "
        "at its next calls",
        "drop the root of a shared array that R no longer holds (%s); such arrays, and the R "
        "memory under them, stay alive, and tarvex tries again at its next calls"};
    for (int k = 0; k < TARVEX_NFAILURES; k++) {
        tarvex_failures &f = tarvex_failed[k];
        if (!f.failed) continue;
        f.failed = false;
        if (f.reported) continue;
        f.reported = true;
        char msg[900];
        std::snprintf(msg, sizeof msg, what[k], f.reason[0] ? f.reason : "the call failed");
        tarvex_warning("tarvex: Julia could not %s", msg);
    }
}

// ---- Beginning pins ------------------------------------------------------------------

// Dimensions a new record has room for before it is grown.
static const int tarvex_usual_ndims = 2;

const char *tarvex_refused_column = nullptr;

void tarvex_refuse_pin(tarvex_view_record *s, const char *fmt, ...)
{
    char msg[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, args);
    va_end(args);
    tarvex_end_pin(s);
    static const char prefix[] = "tarvex: ";
    const char *text = std::strncmp(msg, prefix, sizeof prefix - 1) == 0 ? msg + sizeof prefix - 1 : msg;
    if (tarvex_refused_column != nullptr)
        Rf_error("tarvex: column %s of the table: %s", tarvex_refused_column, text);
    Rf_error("%s", msg);
}

// Takes what pin answered (a tarvex_pin_call, or a tarvex_frame_column of
// frame_of) into the record: from here on the pin is counted, and ends
// with the record pointer.
template <typename Answer>
static void tarvex_take_pin(SEXP ptr, const Answer &call, bool integer64)
{
    tarvex_view_record *s = tarvex_record_at(ptr);
    s->id = call.id;
    s->nbytes = static_cast<uint64_t>(call.nbytes);
    s->data = reinterpret_cast<char *>(static_cast<uintptr_t>(call.data));
    s->eltype = static_cast<int32_t>(call.eltype);
    s->tags = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(call.tags));
    s->missing_tag = static_cast<uint8_t>(call.missing_tag);
    s->missing = reinterpret_cast<const char *>(static_cast<uintptr_t>(call.missing));
    // integer64 is for Int64 elements (and Int64 ranges): any other array is
    // viewed as without it.
    s->integer64 = integer64 && (s->eltype == TARVEX_INT64 || s->eltype == TARVEX_INT64_RANGE);
    tarvex_count_pin(s);
    const int64_t answered_ndims = call.ndims;
    if (answered_ndims < 0 || answered_ndims > INT32_MAX)
        tarvex_refuse_pin(s, "tarvex: the Julia array has %lld dimensions",
                          static_cast<long long>(answered_ndims));
    // The layout is Julia's until the next pin: copied before anything else.
    int ndims = static_cast<int>(answered_ndims);
    if (ndims > tarvex_usual_ndims) s = tarvex_grow_record(ptr, ndims);
    s->ndims = ndims;
    const int64_t *layout = reinterpret_cast<const int64_t *>(static_cast<uintptr_t>(call.layout));
    if (ndims > 0) std::memcpy(s->dims, layout, 2 * ndims * sizeof(int64_t));
}

SEXP tarvex_begin_pin(void *box, SEXP ref, bool integer64)
{
    SEXP ptr = PROTECT(tarvex_new_record_ptr(tarvex_usual_ndims));
    tarvex_pin_call call = {};
    call.box = tarvex_address(box);
    call.extptr = ref == R_NilValue ? 0 : tarvex_address(ref);
    call.integer64 = integer64;
    jl_value_t *result;
    tarvex_outcome outcome = tarvex_call(TARVEX_FN_pin, tarvex_address(&call), &result);
    if (outcome != TARVEX_RETURNED) {
        const char *reason = tarvex_julia_reason();
        tarvex_julia_failed(outcome, *reason ? "Julia pin failed: " : "Julia pin failed", reason);
    }
    tarvex_take_pin(ptr, call, integer64);
    UNPROTECT(1);
    return ptr;
}

tarvex_frame_group *tarvex_new_group()
{
    tarvex_frame_group *g = static_cast<tarvex_frame_group *>(std::malloc(sizeof *g));
    if (g == nullptr) Rf_error("tarvex: out of memory");
    g->record_ptrs = 0;
    return g;
}

void tarvex_free_group_if_empty(tarvex_frame_group *g)
{
    if (g != nullptr && g->record_ptrs == 0) std::free(g);
}

SEXP tarvex_begin_frame_pin(const tarvex_frame_column &column, tarvex_frame_group *group,
                            bool integer64, int64_t *taken)
{
    SEXP ptr = PROTECT(tarvex_new_record_ptr(tarvex_usual_ndims));
    // Taken before anything can refuse it: a refusal ends it.
    (*taken)++;
    tarvex_view_record *s = tarvex_record_at(ptr);
    s->group = group;
    group->record_ptrs++;
    tarvex_take_pin(ptr, column, integer64);
    UNPROTECT(1);
    return ptr;
}

// ---- Ending pins -------------------------------------------------------------------
//
// A pin ends in Julia exactly once. One that cannot end at once (unbound,
// in a forked child, Julia refused, or R may still read its memory) waits
// in a queue, still counted, and the next tarvex call or R collection in
// the binding process ends it. Finalizers raise no R condition.

struct tarvex_queued_pin {
    uint64_t id;
    uint64_t nbytes;
};

static tarvex_queued_pin *tarvex_queue = nullptr;
static size_t tarvex_queued = 0, tarvex_queue_size = 0;
// The queue always has room for every pin taken and not yet ended
// (tarvex_live_pins).


// Grows the queue to hold every live pin and one more; before a pin is taken.
static void tarvex_reserve_queue()
{
    tarvex_grow(&tarvex_queue, &tarvex_queue_size, tarvex_live_pins, 64);
}

// Unpins in Julia. An id that TarvexSupport does not hold (unpin answers
// -1) has ended too; only a throw leaves it pinned.
static tarvex_outcome tarvex_unpin(tarvex_queued_pin pin)
{
    jl_value_t *freed;
    tarvex_outcome outcome = tarvex_call(TARVEX_FN_unpin, pin.id, &freed);
    tarvex_note_call(TARVEX_FAILED_UNPIN, outcome != TARVEX_RETURNED);
    if (outcome == TARVEX_RETURNED) {
        tarvex_uncount_pin(pin.nbytes);
        tarvex_live_pins--;
    }
    return outcome;
}

// Unpins the first n pins of the queue's storage in one call, in order;
// *done tells how many ended (all of them unless the call threw), and
// those are uncounted.
static tarvex_outcome tarvex_unpin_batch(size_t n, size_t *done)
{
    tarvex_unpin_call call = {tarvex_address(&tarvex_queue[0].id),
                              static_cast<int64_t>(sizeof(tarvex_queued_pin)),
                              static_cast<int64_t>(n), 0};
    jl_value_t *ignored;
    tarvex_outcome outcome = tarvex_call(TARVEX_FN_unpin_all, tarvex_address(&call), &ignored);
    tarvex_note_call(TARVEX_FAILED_UNPIN, outcome != TARVEX_RETURNED);
    *done = n;
    if (outcome != TARVEX_RETURNED)
        *done = call.done < 0 ? 0 : std::min(n, static_cast<size_t>(call.done));
    for (size_t i = 0; i < *done; i++) tarvex_uncount_pin(tarvex_queue[i].nbytes);
    tarvex_live_pins -= *done;
    return outcome;
}

// Drops the first n entries of the queue's storage; the entries from n to
// end move to the front.
static void tarvex_drop_front(size_t n, size_t end)
{
    if (n > 0 && end > n) std::memmove(tarvex_queue, tarvex_queue + n, (end - n) * sizeof *tarvex_queue);
}

void tarvex_end_queued_pins()
{
    if (tarvex_queued == 0 || !tarvex_may_call_julia()) return;
    size_t done;
    tarvex_unpin_batch(tarvex_queued, &done);
    tarvex_drop_front(done, tarvex_queued);
    tarvex_queued -= done;
}

static void tarvex_enqueue(tarvex_queued_pin pin)
{
    tarvex_queue[tarvex_queued++] = pin;
}

// Marks the record ended; returns whether it held a pin to end.
static bool tarvex_mark_ended(tarvex_view_record *s)
{
    if (s->ended) return false;
    s->ended = true;
    s->data = nullptr;
    return s->id != 0;
}

tarvex_outcome tarvex_end_pin(tarvex_view_record *s)
{
    if (!tarvex_mark_ended(s)) return TARVEX_RETURNED;
    tarvex_queued_pin pin = {s->id, s->nbytes};
    if (!tarvex_may_call_julia()) {
        tarvex_enqueue(pin);
        return TARVEX_RETURNED;
    }
    tarvex_outcome outcome = tarvex_unpin(pin);
    if (outcome != TARVEX_RETURNED) tarvex_enqueue(pin);
    return outcome;
}

void tarvex_end_pin_soon(tarvex_view_record *s)
{
    if (!tarvex_mark_ended(s)) return;
    tarvex_enqueue({s->id, s->nbytes});
    tarvex_arm_collections();
}

tarvex_view_record **tarvex_records_room(size_t n)
{
    static tarvex_view_record **room = nullptr;
    static size_t size = 0;
    tarvex_grow(&room, &size, n, 64);
    return room;
}

tarvex_outcome tarvex_end_pins(tarvex_view_record *const *records, size_t n)
{
    // The queue has room for every live pin: the pins to end go after the
    // queued ones, and one call ends them all. A record listed twice is
    // in the batch once.
    const size_t queued = tarvex_queued;
    size_t count = queued;
    for (size_t k = 0; k < n; k++) {
        tarvex_view_record *s = records[k];
        if (s->ended || s->batched) continue;
        if (s->id == 0) {
            tarvex_mark_ended(s);
            continue;
        }
        s->batched = true;
        tarvex_queue[count++] = {s->id, s->nbytes};
    }
    if (count == queued) return TARVEX_RETURNED;
    size_t done = 0;
    tarvex_outcome outcome = TARVEX_THREW;
    if (tarvex_may_call_julia()) outcome = tarvex_unpin_batch(count, &done);
    // Those that ended read as released. After an interrupt, the one Julia
    // was ending waits in the queue and those after it are left live;
    // after a throw, or without Julia, all wait.
    size_t kept = queued > done ? queued - done : 0;
    tarvex_drop_front(std::min(done, queued), queued);
    for (size_t k = 0, at = queued; k < n; k++) {
        tarvex_view_record *s = records[k];
        if (!s->batched) continue;
        s->batched = false;
        bool ended = at < done, waits = !ended && (outcome != TARVEX_INTERRUPTED || at == done);
        at++;
        if (!ended && !waits) continue;
        tarvex_mark_ended(s);
        if (waits) tarvex_queue[kept++] = {s->id, s->nbytes};
    }
    tarvex_queued = kept;
    return tarvex_may_call_julia() ? outcome : TARVEX_RETURNED;
}

// ---- Record pointers ------------------------------------------------------------------

// The records of live record pointers, newest first.
static tarvex_view_record *tarvex_live = nullptr;

static void tarvex_link(tarvex_view_record *s)
{
    s->prev = nullptr;
    s->next = tarvex_live;
    if (tarvex_live) tarvex_live->prev = s;
    tarvex_live = s;
}

static void tarvex_unlink(tarvex_view_record *s)
{
    if (s->prev) s->prev->next = s->next;
    else tarvex_live = s->next;
    if (s->next) s->next->prev = s->prev;
}

// R may reach a record pointer after its finalizer ran: R keeps alive all
// that the objects whose finalizers run in the same pass reach (a view held
// by an environment with an R finalizer), and such a finalizer may store it
// anywhere. So the record, ended, moves into R memory the record pointer keeps,
// and its views read as released, with their length, as long as
// R has them. Should that allocation fail, the record stays in C memory.
static void tarvex_record_finalizer(SEXP ptr)
{
    tarvex_view_record *s = tarvex_record_at(ptr);
    if (s == nullptr) return;
    tarvex_frame_group *g = s->group;
    if (g == nullptr) {
        tarvex_end_pin(s);
    } else {
        if (tarvex_mark_ended(s)) tarvex_enqueue({s->id, s->nbytes});
        s->group = nullptr;
        if (--g->record_ptrs == 0) {
            std::free(g);
            tarvex_end_queued_pins();
        }
    }
    if (tarvex_cache.record == s) tarvex_clear_cache();
    size_t size = sizeof *s + 2 * static_cast<size_t>(s->ndims) * sizeof(int64_t);
    SEXP kept = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(size));
    R_SetExternalPtrProtected(ptr, kept);
    tarvex_view_record *ended = reinterpret_cast<tarvex_view_record *>(RAW(kept));
    std::memcpy(ended, s, size);
    ended->dims = reinterpret_cast<int64_t *>(ended + 1);
    ended->prev = ended->next = nullptr;
    R_SetExternalPtrAddr(ptr, ended);
    tarvex_unlink(s);
    std::free(s);
}

// At R's exit: every pin ends; the records stay, released.
static void tarvex_exit_finalizer(SEXP)
{
    for (tarvex_view_record *s = tarvex_live; s != nullptr; s = s->next) tarvex_end_pin(s);
}

// Registered with the first record pointer: R's exit runs the newest exit
// finalizers first, so it runs after those registered since, and views
// stay readable for them.
static void tarvex_register_exit()
{
    static bool registered = false;
    if (registered) return;
    SEXP sentinel = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
    R_PreserveObject(sentinel);
    R_RegisterCFinalizerEx(sentinel, tarvex_exit_finalizer, TRUE);
    registered = true;
    UNPROTECT(1);
}

static tarvex_view_record *tarvex_alloc_record(void *old, int ndims)
{
    size_t n = ndims > 0 ? static_cast<size_t>(ndims) : 0;
    void *p = std::realloc(old, sizeof(tarvex_view_record) + 2 * n * sizeof(int64_t));
    if (p == nullptr) return nullptr;
    tarvex_view_record *s = static_cast<tarvex_view_record *>(p);
    s->dims = reinterpret_cast<int64_t *>(s + 1);
    return s;
}

// A record pointer without a record yet, its finalizer registered:
// registered as the batch is made, the finalizers lie together in R's memory, which a
// full collection walks, all of them, at each pass. (R can lose
// finalizers registered while it runs finalizers: a batch made by a view
// made in a finalizer may leave the pins of the views that take its
// record pointers to R's exit.)
static SEXP tarvex_make_record_ptr(void *)
{
    SEXP ptr = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(ptr, tarvex_record_finalizer, FALSE);
    UNPROTECT(1);
    return ptr;
}

static tarvex_pool tarvex_record_ptrs = tarvex_new_pool(tarvex_make_record_ptr, nullptr, false);

SEXP tarvex_new_record_ptr(int ndims)
{
    tarvex_register_exit();
    tarvex_reserve_queue();
    SEXP ptr = PROTECT(tarvex_pool_take(&tarvex_record_ptrs));
    tarvex_view_record *s = tarvex_alloc_record(nullptr, ndims);
    if (s == nullptr) Rf_error("tarvex: out of memory");
    std::memset(s, 0, sizeof *s);
    s->dims = reinterpret_cast<int64_t *>(s + 1);
    tarvex_link(s);
    R_SetExternalPtrAddr(ptr, s);
    UNPROTECT(1);
    return ptr;
}

// The record moves: the list of live records follows it.
tarvex_view_record *tarvex_grow_record(SEXP ptr, int ndims)
{
    tarvex_view_record *old = tarvex_record_at(ptr);
    tarvex_unlink(old);
    tarvex_view_record *s = tarvex_alloc_record(old, ndims);
    if (s == nullptr) {
        tarvex_link(old);
        tarvex_end_pin(old);
        Rf_error("tarvex: out of memory");
    }
    tarvex_link(s);
    R_SetExternalPtrAddr(ptr, s);
    return s;
}
