// Work done at R's collections, without a tarvex call: pins that wait to
// end, shares Julia has finished, the end of a save.
#ifndef TARVEX_COLLECTIONS_H
#define TARVEX_COLLECTIONS_H

#include "rapi.h"

// Runs fn at the collections after each arming; registered at load, and
// once however often the library is loaded.
void tarvex_at_collections(void (*fn)());
// Makes sure that the next collections run the work. Called from R's
// finalizer run (a user's finalizer calling tarvex), a registration may be
// lost; a call made 64 calls after one that fired none makes up for it.
void tarvex_arm_collections();

#endif
