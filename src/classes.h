// The table of view classes: each class with the pool its views are made
// in, making a view of a class, and recognising a view inside R's wrappers.
// The classes themselves are made by views.cpp and strings.cpp.
#ifndef TARVEX_CLASSES_H
#define TARVEX_CLASSES_H

#include "rapi.h"

#include "eltypes.h"

// The four direct classes, the converted class of each element type by
// its code, then Int64 ranges shown as integer64.
enum {
    TARVEX_DIRECT_CLASSES = 4,
    TARVEX_INT64_RANGE_BITS_CLASS = TARVEX_DIRECT_CLASSES + TARVEX_NTYPES - 1,
    TARVEX_NCLASSES
};

// Puts the class R made into the table as class number, with a pool of its
// own: tarvex_new_view() makes its views and tarvex_is_view() knows them.
void tarvex_register_class(int number, R_altrep_class_t cls);
// Takes the class that another unit makes for views of elements of type
// eltype (views of strings, strings.h) into the table, as its converted
// class.
void tarvex_adopt_class(int eltype, R_altrep_class_t cls);
// A new view of the class over a record pointer, from the class's pool.
SEXP tarvex_new_view(int cls, SEXP ptr);

// Whether x is a view: an object of one of the view classes.
bool tarvex_is_view(SEXP x);
// The view x is, or wraps in R's own wrapper classes; null if none.
SEXP tarvex_find_view(SEXP x);

#endif
