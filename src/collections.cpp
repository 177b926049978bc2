// R's only hook into a collection is a finalizer, and a finalizer that R
// runs may not register another: R can drop it from its list when the next
// one in the list is finalized in the same pass. So sentinels are made at
// tarvex's calls and kept in a list; each one that fires lets the next go,
// so that collections keep doing the work without a tarvex call. A
// sentinel let go as soon as it is made fires at the next collection of
// any kind; one that has aged in the list fires at a full collection.
#include "collections.h"

static const int tarvex_chain_length = 8;
// After this many calls with a young sentinel out and none fired, its
// registration is taken as lost (made by a call inside R's finalizer run)
// and another is let go.
static const int tarvex_calls_before_retry = 64;
static const int tarvex_max_work = 8;
static void (*tarvex_work[tarvex_max_work])();
static int tarvex_nwork = 0;
// The list: sentinels from tarvex_chain_next on are kept, those before it
// let go. Whether a young sentinel is out, and the calls since.
static SEXP tarvex_chain = nullptr;
static int tarvex_chain_next = tarvex_chain_length;
static bool tarvex_young_out = false;
static int tarvex_calls_since = 0;

void tarvex_at_collections(void (*fn)())
{
    for (int k = 0; k < tarvex_nwork; k++)
        if (tarvex_work[k] == fn) return;
    if (tarvex_nwork == tarvex_max_work) Rf_error("tarvex: too much work at collections");
    tarvex_work[tarvex_nwork++] = fn;
}

static void tarvex_sentinel_fired(SEXP)
{
    tarvex_young_out = false;
    if (tarvex_chain_next < tarvex_chain_length)
        SET_VECTOR_ELT(tarvex_chain, tarvex_chain_next++, R_NilValue);
    for (int k = 0; k < tarvex_nwork; k++) tarvex_work[k]();
}

static SEXP tarvex_new_sentinel()
{
    SEXP sentinel = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
    R_RegisterCFinalizer(sentinel, tarvex_sentinel_fired);
    UNPROTECT(1);
    return sentinel;
}

// At tarvex's calls: a young sentinel out for the next collection, and the
// list renewed once half of it has been let go.
void tarvex_arm_collections()
{
    if (!tarvex_young_out || ++tarvex_calls_since >= tarvex_calls_before_retry) {
        tarvex_new_sentinel();
        tarvex_young_out = true;
        tarvex_calls_since = 0;
    }
    if (tarvex_chain_length - tarvex_chain_next > tarvex_chain_length / 2) return;
    if (tarvex_chain == nullptr) {
        SEXP chain = PROTECT(Rf_allocVector(VECSXP, tarvex_chain_length));
        R_PreserveObject(chain);
        UNPROTECT(1);
        tarvex_chain = chain;
    }
    for (int k = 0; k < tarvex_chain_length; k++) SET_VECTOR_ELT(tarvex_chain, k, tarvex_new_sentinel());
    tarvex_chain_next = 0;
}
