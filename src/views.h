// The view classes, and finding views inside R's wrappers.
//
// A view is an ALTREP vector of one of the classes below:
// data1, the handle: an external pointer to the view's record
//   (tarvex_view_state, pins.h), whose finalizer ends the pin; tag
//   R_NilValue, or after a save a weak reference from the handle to the
//   save's converted copy, which R may still read (views.cpp); protected
//   value R_NilValue, and after the finalizer the raw vector that holds
//   the ended record.
// data2, the materialized copy: R_NilValue, or an R vector of the view's
//   type and length that stands in for the Julia memory from then on.
// Only creation (create.cpp), materialization and release change them.
#ifndef TARVEX_VIEWS_H
#define TARVEX_VIEWS_H

#include "pins.h"

inline SEXP tarvex_materialized(SEXP view) { return R_altrep_data2(view); }

// A view without data: its pin ended and it holds no copy.
inline bool tarvex_is_released(SEXP view)
{
    return tarvex_state_of(view)->data == nullptr && tarvex_materialized(view) == R_NilValue;
}

// Whether x is a view: an object of one of the view classes.
bool tarvex_is_view(SEXP x);
// The view x is, or wraps in R's own wrapper classes; null if none.
SEXP tarvex_find_view(SEXP x);
// The class (by number) for a view of elements of type eltype: read in
// place when direct, else converted and through strides; integer64 shows
// Int64 elements as bit64's integer64.
int tarvex_view_class(int eltype, bool direct, bool integer64);
// A new view of the class over a handle, from the class's pool.
SEXP tarvex_new_view(int cls, SEXP handle);
// Ends the last save of a view: its converted copy goes, unless R may
// still read it (then it goes with the view).
void tarvex_drop_snapshot();
// Drops the converted copy a view kept from its last save.
void tarvex_drop_saved_copy(SEXP view);

// Makes every view class; run at load.
void tarvex_init_classes(DllInfo *dll);

#endif
