// The "tarvex_integer" class: views of Julia Int32 arrays as R integer
// vectors, served by the methods the two classes share (tarvex_view<int>).
#include "tarvex.h"

R_altrep_class_t tarvex_integer_class;

void tarvex_init_integer_class(DllInfo *dll)
{
    tarvex_integer_class = R_make_altinteger_class("tarvex_integer", "tarvex", dll);
    tarvex_view<int>::install(tarvex_integer_class);
}
