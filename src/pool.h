// R objects made in batches: the objects of views made one after another
// lie together in R's memory, so that a collection walks them in order,
// whatever else was allocated in between.
#ifndef TARVEX_POOL_H
#define TARVEX_POOL_H

#include "rapi.h"

struct tarvex_pool {
    SEXP (*make)(void *arg);   // makes one object
    void *arg;
    // Its batch is dropped when tarvex's work runs after a collection (see
    // collections.h), and after the collections tarvex forces, so that objects
    // are handed out young, like any new R object, and what R attaches to
    // one (a view's private copy, its attributes) goes at the next
    // collection that finds it unreachable, not only at a full one. Until
    // then the rest of the batch is handed out aged. Otherwise the batch is
    // kept until used up.
    bool young;
    int slot;                  // where its batch is kept; -1 before the first take
    R_xlen_t size;             // of the batch
    R_xlen_t next;             // the next object of the batch to hand out
};

inline tarvex_pool tarvex_new_pool(SEXP (*make)(void *), void *arg, bool young)
{
    return {make, arg, young, -1, 0, 0};
}

// The next object of the pool, made in a batch with others when none is
// left. Unprotected: the caller protects it before anything allocates.
SEXP tarvex_pool_take(tarvex_pool *pool);

// Drops the pool's idle objects; the next take makes a new batch.
void tarvex_empty_pool(tarvex_pool *pool);

// After a collection: drops the young pools' batches, whose idle objects
// lived through it. Allocates nothing.
void tarvex_drop_young_batches();

#endif
