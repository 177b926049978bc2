// The view classes, and finding views inside R's wrappers. What a view
// holds is in record.h.
#ifndef TARVEX_VIEWS_H
#define TARVEX_VIEWS_H

#include "rapi.h"

// Whether x is a view: an object of one of the view classes.
bool tarvex_is_view(SEXP x);
// The view x is, or wraps in R's own wrapper classes; null if none.
SEXP tarvex_find_view(SEXP x);
// The class (by number) for a view of elements of type eltype: read in
// place when direct, else converted and through strides; integer64 shows
// Int64 elements as bit64's integer64.
int tarvex_view_class(int eltype, bool direct, bool integer64);
// A new view of the class over a record pointer, from the class's pool.
SEXP tarvex_new_view(int cls, SEXP ptr);

// Makes every view class; run at load.
void tarvex_init_classes(DllInfo *dll);

#endif
