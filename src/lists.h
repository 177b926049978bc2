// R lists tarvex returns.
#ifndef TARVEX_LISTS_H
#define TARVEX_LISTS_H

#include "rapi.h"

// A list of n elements (R_NilValue each) named names; unprotected.
SEXP tarvex_named_list(int n, const char *const *names);

#endif
