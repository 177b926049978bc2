// R's only hook into a collection is a finalizer, and a finalizer that R
// runs may not register another: R drops it from its list when the next
// one in the list is finalized in the same pass. So the sentinels are made
// beforehand, outside finalizers, and kept in a list; each one that fires
// lets the next go, so that one fires at each collection.
#include "sweep.h"

static const int tarvex_chain_length = 8;
static void (*tarvex_work[4])();
static int tarvex_nwork = 0;
// The sentinels: those from tarvex_chain_next on are preserved, those
// before it let go; tarvex_chain_left counts every one not fired yet.
static SEXP tarvex_chain = nullptr;
static int tarvex_chain_next = tarvex_chain_length;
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

// Called at tarvex's calls: when half the chain or more has been let go,
// a new chain takes its place, so that the next collections fire at least
// half a chain of sentinels, whenever the last call was. Sentinels of the
// old chain not let go yet become garbage: they fire too, and each lets a
// new one go; with none in flight, the first is let go at once.
void tarvex_arm_collections()
{
    if (tarvex_chain_length - tarvex_chain_next > tarvex_chain_length / 2) return;
    if (tarvex_chain == nullptr) {
        tarvex_chain = Rf_allocVector(VECSXP, tarvex_chain_length);
        R_PreserveObject(tarvex_chain);
    }
    bool in_flight = tarvex_chain_left > 0;
    for (int k = 0; k < tarvex_chain_length; k++) {
        SEXP sentinel = R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue);
        SET_VECTOR_ELT(tarvex_chain, k, sentinel);
        R_RegisterCFinalizer(sentinel, tarvex_sentinel_fired);
    }
    tarvex_chain_left += tarvex_chain_length;
    tarvex_chain_next = 0;
    if (!in_flight) SET_VECTOR_ELT(tarvex_chain, tarvex_chain_next++, R_NilValue);
}
