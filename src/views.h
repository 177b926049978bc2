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

// Takes the class that another unit makes for views of elements of type
// eltype (views of strings, strings.h) into the table of classes, with a
// pool of its own: tarvex_view_class() names it, tarvex_new_view() makes
// its views and tarvex_is_view() knows them.
void tarvex_adopt_class(int eltype, R_altrep_class_t cls);

// Makes every view class of this unit; run at load, before the classes of
// the units that tarvex_adopt_class().
void tarvex_init_classes(DllInfo *dll);

#endif
