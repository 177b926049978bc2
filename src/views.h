// The view classes. What a view holds is in record.h; the table of classes,
// making views and recognising them, in classes.h.
#ifndef TARVEX_VIEWS_H
#define TARVEX_VIEWS_H

#include "rapi.h"

#include "classes.h"

// The class (by number) for a view of elements of type eltype: read in
// place when direct, else converted and through strides; integer64 shows
// Int64 elements as bit64's integer64.
int tarvex_view_class(int eltype, bool direct, bool integer64);

// Makes every view class of this unit; run at load, before the classes of
// the units that tarvex_adopt_class().
void tarvex_init_classes(DllInfo *dll);

#endif
