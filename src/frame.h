// Julia tables as R data frames.
#ifndef TARVEX_FRAME_H
#define TARVEX_FRAME_H

#include "rapi.h"

// What frame_of does with a column whose elements R has no type for
// (FrameCall.others).
enum tarvex_others {
    TARVEX_OTHERS_ERROR = 0,   // refuses the table, naming the column and what to do
    TARVEX_OTHERS_COPY = 1,    // a character column of string(x) per element
    TARVEX_OTHERS_DROP = 2     // leaves the column out
};

// The Julia table x (a JuliaObject or its external pointer) as a data
// frame with compact row names. A column tarvex can view
// is a view, writeable where R can write it in place when writeable is
// TRUE; a column of an Array of String is a view of strings, one of
// other strings, Symbols or Chars a character vector copied from Julia.
// A column R has no type for is as others (a tarvex_others) says.
// Refuses the whole table, pinning nothing, when a column cannot be read.
SEXP tarvex_frame(SEXP x, SEXP writeable, bool integer64, int others);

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
