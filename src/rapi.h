// R's C API as every source here includes it.
//
// R errors are longjmps: no function in this library keeps a C++ object
// with a destructor alive across a call that can raise an R error or
// allocate, and no C++ exception is ever thrown.
#ifndef TARVEX_RAPI_H
#define TARVEX_RAPI_H

#define R_NO_REMAP
// Without R's legacy macros (Realloc, Free, ...), which break windows.h.
#define STRICT_R_HEADERS
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Altrep.h>
#include <R_ext/Rdynload.h>
#include <Rversion.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#endif
