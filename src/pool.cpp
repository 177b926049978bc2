#include "pool.h"

// Objects made per batch: idle ones wait in their batch, reachable.
static const R_xlen_t tarvex_batch_size = 256;
// One slot per pool; the list is preserved once.
static const int tarvex_max_pools = 32;
static SEXP tarvex_batches = nullptr;
static int tarvex_npools = 0;

static void tarvex_refill(tarvex_pool *pool)
{
    if (tarvex_batches == nullptr) {
        tarvex_batches = Rf_allocVector(VECSXP, tarvex_max_pools);
        R_PreserveObject(tarvex_batches);
    }
    if (pool->slot < 0) {
        if (tarvex_npools == tarvex_max_pools) Rf_error("tarvex: too many pools");
        pool->slot = tarvex_npools++;
    }
    SEXP batch = PROTECT(Rf_allocVector(VECSXP, tarvex_batch_size));
    for (R_xlen_t k = 0; k < tarvex_batch_size; k++) SET_VECTOR_ELT(batch, k, pool->make(pool->arg));
    SET_VECTOR_ELT(tarvex_batches, pool->slot, batch);
    pool->next = 0;
    UNPROTECT(1);
}

SEXP tarvex_pool_take(tarvex_pool *pool)
{
    if (pool->slot < 0 || pool->next == tarvex_batch_size) tarvex_refill(pool);
    SEXP batch = VECTOR_ELT(tarvex_batches, pool->slot);
    SEXP x = VECTOR_ELT(batch, pool->next);
    SET_VECTOR_ELT(batch, pool->next++, R_NilValue);
    return x;
}
