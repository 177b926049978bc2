// R's only hook into a collection is a finalizer, and a finalizer that R
// runs may not register another: R drops it from its list when the next
// one in the list is finalized in the same pass. So the sentinels are made
// beforehand, outside finalizers, and kept in a list; each one that fires
// lets the next go, so that one fires at each collection.
#include "sweep.h"

static const int tarvex_chain_length = 8;
static void (*tarvex_work[4])();
static int tarvex_nwork = 0;
// The sentinels not let go yet (preserved), the next to let go, and how
// many have not fired.
static SEXP tarvex_chain = nullptr;
static int tarvex_chain_next = 0;
static int tarvex_chain_left = 0;

void tarvex_at_collections(void (*fn)())
{
    tarvex_work[tarvex_nwork++] = fn;
}

static void tarvex_sentinel_fired(SEXP)
{
    tarvex_chain_left--;
    if (tarvex_chain_next < tarvex_chain_length)
        SET_VECTOR_ELT(tarvex_chain, tarvex_chain_next++, R_NilValue);
    for (int k = 0; k < tarvex_nwork; k++) tarvex_work[k]();
}

void tarvex_arm_collections()
{
    if (tarvex_chain_left > 0) return;
    if (tarvex_chain == nullptr) {
        tarvex_chain = Rf_allocVector(VECSXP, tarvex_chain_length);
        R_PreserveObject(tarvex_chain);
    }
    for (int k = 0; k < tarvex_chain_length; k++) {
        SEXP sentinel = R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue);
        SET_VECTOR_ELT(tarvex_chain, k, sentinel);
        R_RegisterCFinalizer(sentinel, tarvex_sentinel_fired);
    }
    SET_VECTOR_ELT(tarvex_chain, 0, R_NilValue);
    tarvex_chain_next = 1;
    tarvex_chain_left = tarvex_chain_length;
}
