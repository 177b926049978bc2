// Pins: what tarvex keeps of each view (the state record), the one path by
// which a pin ends in Julia, the queue of pins that wait to end, the
// pinned-bytes count and its collection threshold, and the failures that
// finalizers cannot report at once.
#ifndef TARVEX_PINS_H
#define TARVEX_PINS_H

#include "julia.h"

// What tarvex keeps of a view, in C memory owned by the view's handle
// (an external pointer to it, data1 of the view). The handle's finalizer
// ends the pin and moves the record, ended, into R memory the handle keeps.
struct tarvex_view_state {
    char *data;          // the first element in Julia's memory; null once the pin ended
    R_xlen_t length;
    uint64_t id;         // the pin in TarvexSupport; 0 before pin
    uint64_t nbytes;     // what the pin added to the pinned-bytes count
    int64_t *dims;       // ndims sizes, then ndims strides in elements
    const uint8_t *tags; // Union{Missing, T}: one type tag per element; else null
    int32_t eltype;      // a tarvex_eltype
    int32_t writeable;   // 1, 0 or NA, as Rf_asLogical gave it
    int32_t ndims;
    bool contiguous;     // the elements lie one after another, column-major
    bool integer64;      // Int64 elements shown as bit64's integer64
    bool ended;          // the pin ended or waits in the queue; never pinned again
    uint8_t missing_tag; // the type tag of missing
    tarvex_view_state *prev, *next;   // the records of live handles
};

inline const int64_t *tarvex_strides_of(const tarvex_view_state *s) { return s->dims + s->ndims; }

// A handle with a record of up to ndims dimensions and no pin yet; the
// queue has room to end its pin, so ending never fails for lack of memory.
// R's collection of the handle ends the pin and frees the C record; R's exit
// ends every pin and frees nothing, since R's other exit finalizers may
// still use views.
SEXP tarvex_new_handle(int ndims);
// A handle's record; null only for an idle handle of the pool.
inline tarvex_view_state *tarvex_state_of_handle(SEXP handle)
{
    return static_cast<tarvex_view_state *>(R_ExternalPtrAddr(handle));
}
// The record of a view (data1 is its handle).
inline tarvex_view_state *tarvex_state_of(SEXP view)
{
    return tarvex_state_of_handle(R_altrep_data1(view));
}
// Gives a handle's record room for ndims dimensions, or ends the pin and
// raises an error.
tarvex_view_state *tarvex_grow_state(SEXP handle, int ndims);

// The last record a view's methods looked up, by view; cleared whenever a
// record is freed or a view made, since a new view may reuse the address.
struct tarvex_state_cache {
    SEXP view;
    tarvex_view_state *state;
};
extern tarvex_state_cache tarvex_cache;
inline void tarvex_clear_cache() { tarvex_cache.view = nullptr; }

// Counts the bytes of a new pin.
void tarvex_count_pin(const tarvex_view_state *s);
// Past the threshold, a full collection lets the finalizers of views R no
// longer reaches end their pins; warns once when live views stay above it.
void tarvex_collect_if_needed();

// The one path by which a pin ends, once: the view reads as released from
// here on, and the pin ends in Julia now, or waits in the queue when Julia
// cannot be called or refuses (counted until it really ends). Returns how
// the call into Julia ended.
tarvex_outcome tarvex_end_pin(tarvex_view_state *s);
// As tarvex_end_pin, but the pin ends at the next tarvex call or R
// collection: R may still hold a pointer into the memory that it took
// before this call (a materialized temporary).
void tarvex_end_pin_soon(tarvex_view_state *s);
// Ends the queued pins that Julia lets end; run at tarvex's calls, its
// binds and R's collections.
void tarvex_end_queued_pins();

// Failures of calls into Julia that no one could be told of at once.
enum tarvex_failure { TARVEX_FAILED_UNPIN, TARVEX_FAILED_UNROOT, TARVEX_NFAILURES };
// Records a failure (with tarvex_julia_reason()) or a success of that kind.
void tarvex_note_call(tarvex_failure kind, bool failed);
// Warns once per kind of failure until a call of that kind succeeds.
void tarvex_report_failures();

// Bytes pinned for views, and the threshold (UINT64_MAX for never).
uint64_t tarvex_pinned_bytes();
uint64_t tarvex_gc_threshold();
void tarvex_set_threshold(uint64_t bytes);

#endif
