// Whether R can write a view's elements in place: the one set of rules
// that creation (which refuses a writeable view R cannot write) and
// tarvex_set() (which refuses to write into a read-only one) both follow.
#ifndef TARVEX_WRITEABLE_H
#define TARVEX_WRITEABLE_H

#include "record.h"

// writeable for a view that is writeable if R can write its elements in
// place, and read-only otherwise.
constexpr int tarvex_writeable_if_able = 2;

// Why R cannot write a view's elements in place, first reason first.
enum tarvex_write_block {
    TARVEX_WRITES_IN_PLACE,   // nothing blocks: R reads them in place, one after another
    TARVEX_BLOCK_MISSING,     // Union{Missing, T}: R reads missing values through type tags
    TARVEX_BLOCK_INT64,       // contiguous Int64 elements R reads converted to doubles
    TARVEX_BLOCK_COMPUTED,    // a range: R computes its elements
    TARVEX_BLOCK_CONVERTED,   // any other element type R reads converted
    TARVEX_BLOCK_STRIDED,     // elements not contiguous: R reads them through strides
};
tarvex_write_block tarvex_write_block_of(const tarvex_view_record *s);

// Whether R reads the view's elements in place, as its own type (direct
// element types, integer64, no type tags), and one after another: the
// view's class is a direct one, and a view of them can be writeable.
inline bool tarvex_reads_directly(const tarvex_view_record *s)
{
    return tarvex_write_block_of(s) == TARVEX_WRITES_IN_PLACE;
}

// 'writeable' checked to be TRUE or FALSE.
bool tarvex_writeable_arg(SEXP writeable);

#endif
