// Tables in C memory that grow by doubling, before the step that needs the
// room, so that the step itself never allocates.
#ifndef TARVEX_GROW_H
#define TARVEX_GROW_H

#include "rapi.h"

#include <cstdlib>

// Makes *items (room for *size) hold more than used, doubling from first;
// an R error, with nothing changed, when memory runs out.
template <typename T>
void tarvex_grow(T **items, size_t *size, size_t used, size_t first)
{
    if (used < *size) return;
    size_t grown_size = *size ? *size : first;
    while (grown_size <= used) grown_size *= 2;
    void *grown = std::realloc(*items, grown_size * sizeof(T));
    if (grown == nullptr) Rf_error("tarvex: out of memory");
    *items = static_cast<T *>(grown);
    *size = grown_size;
}

#endif
