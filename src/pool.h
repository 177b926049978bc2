// R objects made in batches: the objects of views made one after another
// lie together in R's memory, so that a collection walks them in order,
// whatever else was allocated in between.
#ifndef TARVEX_POOL_H
#define TARVEX_POOL_H

#include "rapi.h"

struct tarvex_pool {
    SEXP (*make)(void *arg);   // makes one object
    void *arg;
    int slot;                  // where its batch is kept; -1 before the first take
    R_xlen_t next;             // the next object of the batch to hand out
};

// The next object of the pool, made in a batch with others when none is
// left. Unprotected: the caller protects it before anything allocates.
SEXP tarvex_pool_take(tarvex_pool *pool);

#endif
