// The reductions of real views: sum() in C, as R sums; min() and max()
// answered in Julia.
#ifndef TARVEX_REDUCE_H
#define TARVEX_REDUCE_H

#include "rapi.h"

// Installs the reductions a class of views of eltype has (direct or
// converted): Min and Max for Float64 and Float32, Sum for converted
// Float64, Float32, Int64 and UInt32. Run at load, for every class.
void tarvex_install_reductions(R_altrep_class_t cls, int eltype, bool direct);

#endif
