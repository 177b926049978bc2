// Julia tables as R data frames.
#ifndef TARVEX_FRAME_H
#define TARVEX_FRAME_H

#include "rapi.h"

// The Julia table x (a JuliaObject or its external pointer) as a data
// frame with compact row names. A column tarvex can view
// is a view, writeable where R can write it in place when writeable is
// TRUE; a column of strings is a character vector copied from Julia.
// Refuses the whole table, pinning nothing, when a column cannot be read.
SEXP tarvex_frame(SEXP x, SEXP writeable, bool integer64);

// Ends the pins of the views among the elements of the list x; the
// others (and views whose pins ended, materialized or not) stay as they
// are. False when a Ctrl-C reached Julia during an unpin: that pin waits
// in the queue, and the columns after it are left.
bool tarvex_release_columns(SEXP x);

// What each element of the list x is: "writeable view", "view",
// "converted view" (R reads the Julia elements converted), or "copy" (an
// R vector of its own).
SEXP tarvex_frame_kinds(SEXP x);

#endif
