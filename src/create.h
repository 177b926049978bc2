// Making views: a Julia reference to a pinned array, to an R vector over
// its memory.
#ifndef TARVEX_CREATE_H
#define TARVEX_CREATE_H

#include "rapi.h"

// The tag of tarvex's own external pointers to Ref boxes that hold Julia
// arrays (tarvex_share() without JuliaCall).
SEXP tarvex_handle_tag();

// The address of the Ref box an external pointer holds, if it can be told
// to be a Julia reference (the bridge's layout, or a tarvex handle); else
// an R error that says what it is. own tells a tarvex handle.
void *tarvex_reference_box(SEXP ref, bool *own);

struct tarvex_view_state;

// Whether R reads the view's elements in place, as its own type (direct
// element types, integer64, no type tags), and one after another: the
// view's class is a direct one, and a view of them can be writeable.
bool tarvex_reads_directly(const tarvex_view_state *s);

// writeable for a view that is writeable if R can write its elements in
// place, and read-only otherwise.
constexpr int tarvex_writeable_if_able = 2;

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
// columns): the handle of the pin, its layout and class checked, their
// refusals raised (unprotected); then the view over it, names and
// dimnames set.
SEXP tarvex_pin_at(void *box, SEXP ref, int writeable, bool integer64);
SEXP tarvex_view_at(SEXP handle, SEXP names, SEXP dimnames);

// A view of the array the reference ref holds: writeable, names and
// dimnames as tarvex() takes them.
SEXP tarvex_create(SEXP ref, SEXP writeable, SEXP names, SEXP dimnames, bool integer64);

// The external pointer of a JuliaObject (an environment of that class
// whose id is it), or x itself if it is one; else an R error.
SEXP tarvex_julia_reference(SEXP x);

// 'writeable' checked to be TRUE or FALSE.
bool tarvex_writeable_arg(SEXP writeable);

// tarvex(): the Julia reference of x and writeable, checked; then
// tarvex_create.
SEXP tarvex_create_checked(SEXP x, SEXP writeable, SEXP names, SEXP dimnames, bool integer64);

#endif
