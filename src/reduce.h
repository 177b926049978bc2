// min() and max() of Float64 and Float32 views, answered in Julia.
#ifndef TARVEX_REDUCE_H
#define TARVEX_REDUCE_H

#include "rapi.h"

// The Min and Max methods of the real view classes. When R asks: min(x)
// and max(x) of a view alone (with or without na.rm); null leaves the
// answer to R.
SEXP tarvex_min(SEXP x, Rboolean narm);
SEXP tarvex_max(SEXP x, Rboolean narm);

#endif
