// Making views: a Julia reference to a pinned array, to an R vector over
// its memory.
#ifndef TARVEX_CREATE_H
#define TARVEX_CREATE_H

#include "rapi.h"

// A view of the array in the Ref box at box: ref is the bridge's external
// pointer to the box, or R_NilValue for a box of TarvexSupport's own;
// writeable 1, 0 (NA refuses as 1 does) or tarvex_writeable_if_able;
// names and dimnames as tarvex() takes them, already checked; integer64
// shows Int64 elements as bit64's integer64. Pins, collects if the
// pinned bytes are over the threshold, then makes the view: a view made
// before would live through the collection and be old, and what R gives
// it later (its private copy) would outlast it until R collects the old
// generation.
SEXP tarvex_create_at(void *box, SEXP ref, int writeable, SEXP names, SEXP dimnames,
                      bool integer64);

// tarvex_create_at() in two steps, for views made together (a frame's
// columns): the record pointer of the pin, its layout and class checked,
// their refusals raised (unprotected); then the view over it, names and
// dimnames set.
SEXP tarvex_pin_at(void *box, SEXP ref, int writeable, bool integer64);
SEXP tarvex_view_at(SEXP ptr, SEXP names, SEXP dimnames);

// tarvex_pin_at() for a pin frame_of made for a column, in the frame's
// group; *taken grows by one once the pin is the record's (and ends with
// it).
struct tarvex_frame_column;
struct tarvex_frame_group;
SEXP tarvex_frame_pin_at(const tarvex_frame_column &column, tarvex_frame_group *group,
                         int writeable, bool integer64, int64_t *taken);

// A view of the array the reference ref holds: writeable, names and
// dimnames as tarvex() takes them.
SEXP tarvex_create(SEXP ref, SEXP writeable, SEXP names, SEXP dimnames, bool integer64);

// tarvex(): the Julia reference of x and writeable, checked; then
// tarvex_create.
SEXP tarvex_create_checked(SEXP x, SEXP writeable, SEXP names, SEXP dimnames, bool integer64);

#endif
