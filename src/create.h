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

// A view of the array the reference ref holds: writeable, names and
// dimnames as tarvex() takes them; integer64 shows Int64 elements as
// bit64's integer64.
SEXP tarvex_create(SEXP ref, SEXP writeable, SEXP names, SEXP dimnames, bool integer64);

// tarvex(): the Julia reference of x (a JuliaObject, or its external
// pointer), and writeable TRUE or FALSE, checked; then tarvex_create.
SEXP tarvex_create_checked(SEXP x, SEXP writeable, SEXP names, SEXP dimnames, bool integer64);

#endif
