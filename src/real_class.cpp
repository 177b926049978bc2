// The "tarvex_real" class: views of Julia Float64 arrays as R double
// vectors, served by the methods the two classes share
// (tarvex_view<double>).
#include "tarvex.h"

R_altrep_class_t tarvex_real_class;

void tarvex_init_real_class(DllInfo *dll)
{
    tarvex_real_class = R_make_altreal_class("tarvex_real", "tarvex", dll);
    tarvex_view<double>::install(tarvex_real_class);
}
