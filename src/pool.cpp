#include "pool.h"

#include <algorithm>

// Objects made per batch: idle ones wait in their batch. A young pool
// starts small, doubles its batch each time one is used up and otherwise
// makes twice what the dropped batch handed out, so that code making a
// view now and then between collections does not make a full batch each
// time.
static const R_xlen_t tarvex_batch_size = 256;
static const R_xlen_t tarvex_first_young_batch = 16;
// One slot per pool; the list is preserved once.
static const int tarvex_max_pools = 32;
static SEXP tarvex_batches = nullptr;
static tarvex_pool *tarvex_pools[tarvex_max_pools];
static int tarvex_npools = 0;

// The pool's batch; R_NilValue before the first, and once a young pool's
// batch is dropped or its refill failed.
static SEXP tarvex_batch(const tarvex_pool *pool)
{
    return pool->slot < 0 ? R_NilValue : VECTOR_ELT(tarvex_batches, pool->slot);
}

static R_xlen_t tarvex_next_size(const tarvex_pool *pool, bool used_up)
{
    if (!pool->young) return tarvex_batch_size;
    R_xlen_t wanted = used_up ? 2 * pool->size : 2 * pool->next;
    return std::max(tarvex_first_young_batch, std::min(tarvex_batch_size, wanted));
}

static SEXP tarvex_refill(tarvex_pool *pool, bool used_up)
{
    if (tarvex_batches == nullptr) {
        tarvex_batches = Rf_allocVector(VECSXP, tarvex_max_pools);
        R_PreserveObject(tarvex_batches);
    }
    if (pool->slot < 0) {
        if (tarvex_npools == tarvex_max_pools) Rf_error("tarvex: too many pools");
        tarvex_pools[tarvex_npools] = pool;
        pool->slot = tarvex_npools++;
    }
    R_xlen_t size = tarvex_next_size(pool, used_up);
    SEXP batch = PROTECT(Rf_allocVector(VECSXP, size));
    for (R_xlen_t k = 0; k < size; k++) SET_VECTOR_ELT(batch, k, pool->make(pool->arg));
    SET_VECTOR_ELT(tarvex_batches, pool->slot, batch);
    pool->size = size;
    pool->next = 0;
    UNPROTECT(1);
    return batch;
}

SEXP tarvex_pool_take(tarvex_pool *pool)
{
    SEXP batch = tarvex_batch(pool);
    if (batch == R_NilValue) batch = tarvex_refill(pool, false);
    else if (pool->next == pool->size) batch = tarvex_refill(pool, true);
    SEXP x = VECTOR_ELT(batch, pool->next);
    SET_VECTOR_ELT(batch, pool->next++, R_NilValue);
    return x;
}

void tarvex_empty_pool(tarvex_pool *pool)
{
    if (pool->slot >= 0) SET_VECTOR_ELT(tarvex_batches, pool->slot, R_NilValue);
}

void tarvex_drop_young_batches()
{
    for (int k = 0; k < tarvex_npools; k++)
        if (tarvex_pools[k]->young) SET_VECTOR_ELT(tarvex_batches, k, R_NilValue);
}
