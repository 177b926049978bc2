// Pins, from beginning to end: the one call that pins an array in Julia
// for a view's record, the one path by which a pin ends there, the queue
// of pins that wait to end, the pinned-bytes count and its collection
// threshold, and the failures that finalizers cannot report at once.
#ifndef TARVEX_PINS_H
#define TARVEX_PINS_H

#include "julia.h"
#include "record.h"

// A record pointer with a record of up to ndims dimensions and no pin yet;
// the queue has room to end its pin, so ending never fails for lack of
// memory. R's collection of the record pointer ends the pin and frees the
// C record; R's exit ends every pin and frees nothing, since R's other
// exit finalizers may still use views.
SEXP tarvex_new_record_ptr(int ndims);
// Gives a record pointer's record room for ndims dimensions, or ends the
// pin and raises an error.
tarvex_view_record *tarvex_grow_record(SEXP ptr, int ndims);

// A new record pointer whose record pins the object in the Ref box at box
// (ref is the bridge's external pointer to the box, or R_NilValue for a
// box of TarvexSupport's own): its address, element type, type tags, dims
// and strides; unprotected. From here on the pin is counted, and ends with
// the record pointer. Julia's refusal is raised as an R error, a Ctrl-C
// that reached Julia as an interrupt.
SEXP tarvex_begin_pin(void *box, SEXP ref, bool integer64);

// The views of a frame's columns are a group: each record pointer R
// collects queues its pin, and the last one of the group ends all queued
// pins in one call into Julia. Pins of views collected while others of
// the frame live wait in the queue until then, or until the next tarvex
// call or collection work. A group is freed with the last of its record
// pointers.
tarvex_frame_group *tarvex_new_group();   // an R error when memory runs out
// Frees a group no record pointer joined.
void tarvex_free_group_if_empty(tarvex_frame_group *g);

// As tarvex_begin_pin, for a pin frame_of made (the column's answer), in
// the frame's group; *taken grows by one once the pin is the record's.
struct tarvex_frame_column;
SEXP tarvex_begin_frame_pin(const tarvex_frame_column &column, tarvex_frame_group *group,
                            bool integer64, int64_t *taken);
// Refuses a view whose pin is taken: ends the pin first, so that no
// refused creation leaves a pin behind, even until the next collection;
// then raises the message (printf-style).
[[noreturn]] void tarvex_refuse_pin(tarvex_view_record *s, const char *fmt, ...);
// While set, the column of a table whose pins are being taken: refusals
// name it ("tarvex: column x of the table: ...").
extern const char *tarvex_refused_column;

// Past the threshold, a full collection lets the finalizers of views R no
// longer reaches end their pins; warns once when live views stay above it.
void tarvex_collect_if_needed();

// The one path by which a pin ends, once: the view reads as released from
// here on, and the pin ends in Julia now, or waits in the queue when Julia
// cannot be called or refuses (counted until it really ends). Returns how
// the call into Julia ended.
tarvex_outcome tarvex_end_pin(tarvex_view_record *s);
// As tarvex_end_pin, but the pin ends at the next tarvex call or R
// collection: R may still hold a pointer into the memory that it took
// before this call (a materialized temporary).
void tarvex_end_pin_soon(tarvex_view_record *s);
// Ends the pins of n records at once, in one call into Julia (with the
// queued ones), in order; records already ended are skipped. After an
// interrupt, the pin Julia was ending waits in the queue and the records
// after it are left live; after a throw, every pin not ended waits.
tarvex_outcome tarvex_end_pins(tarvex_view_record *const *records, size_t n);
// Room for n records to pass to tarvex_end_pins(), valid until the next
// call; an R error when memory runs out.
tarvex_view_record **tarvex_records_room(size_t n);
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
