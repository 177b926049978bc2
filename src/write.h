// tarvex_set(): writes that always reach Julia's memory.
#ifndef TARVEX_WRITE_H
#define TARVEX_WRITE_H

#include "rapi.h"

// x[pos] <- value into the Julia memory of the view x is or wraps,
// whatever R's reference count says: pos holds 1-based positions (0 and,
// with one value, NA skipped), value has the view's type.
void tarvex_set(SEXP x, SEXP pos, SEXP value);

#endif
