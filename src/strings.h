// Views of Julia's strings: the "tarvex_string" class, a read-only ALTREP
// character vector over a pinned Array of String or of
// Union{Missing, String}.
//
// The pin holds the address of each element's String (null for #undef);
// a String is a length word followed by its bytes (julia.h; the bind
// checks both with TarvexSupport's measure). Making a view reads no
// string. R's string for element i is made from the String's bytes, one
// copy into R's string cache, when R first asks for that element, and kept
// in a list in data2 (R_NilValue for the elements not read yet), so that
// the view shows what R read even after Julia assigns a new String to the
// element. missing and #undef elements read as NA. When R asks for the
// whole vector (its data pointer), the view makes every string it has not
// read, keeps the character vector as its materialized copy in data2 and
// ends its pin.
//
// Bytes that are valid UTF-8 are marked UTF-8 (plain ASCII as ASCII);
// others are marked "bytes", kept as they are: R prints them with \x
// escapes and never reads them in a wrong encoding. A String that holds a
// NUL byte, which no R string can, is refused with an error when R reads
// that element.
#ifndef TARVEX_STRINGS_H
#define TARVEX_STRINGS_H

#include "rapi.h"

// Makes the class and takes it into the table of view classes; run at load.
void tarvex_init_string_class(DllInfo *dll);

// R's string for len bytes at bytes, marked as above; refuses a NUL byte
// and strings too long for R, naming the element (1-based) of what.
SEXP tarvex_make_string(const char *bytes, uint64_t len, R_xlen_t element, const char *what);

#endif
