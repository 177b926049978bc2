// The Julia references R code hands to tarvex: the bridge's external
// pointers to Ref boxes, JuliaObjects that hold them, and the share
// handles tarvex_share() makes (tarvex's own external pointers to Ref
// boxes that TarvexSupport roots, for R code without JuliaCall).
#ifndef TARVEX_REFERENCES_H
#define TARVEX_REFERENCES_H

#include "rapi.h"

// The tag of a share handle.
SEXP tarvex_share_handle_tag();

// The address of the Ref box an external pointer holds, if it can be told
// to be a Julia reference (the bridge's layout, or a share handle); else
// an R error that says what it is. own tells a share handle.
void *tarvex_reference_box(SEXP ref, bool *own);

// The external pointer of a JuliaObject (an environment of that class
// whose id is it), or x itself if it is one; else an R error.
SEXP tarvex_julia_reference(SEXP x);

#endif
