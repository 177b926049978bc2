// Sharing R vectors with Julia: Julia gets an Array over an R vector's own
// memory, without a copy.
#ifndef TARVEX_SHARE_H
#define TARVEX_SHARE_H

#include "rapi.h"

// Shares x (a view shares the Julia array it views) with Julia; binds it
// to name in Main unless name is R_NilValue. Returns list(share id,
// handle): the handle, an external pointer to a Ref box holding the array,
// only when handle is TRUE; R code with JuliaCall fetches the array by id
// instead and then calls tarvex_unroot(id).
SEXP tarvex_share(SEXP x, SEXP name, SEXP handle);
// Shares a data frame with Julia as a NamedTuple: ids, for each column, the
// share (from tarvex_share) of a shared column, or 0 for a column of
// strings, which strings holds (NULL for the others); the columns' names;
// the number of rows; name and handle as for tarvex_share. The column
// shares' roots stay R's to drop.
SEXP tarvex_share_table(SEXP ids, SEXP strings, SEXP names, SEXP nrow, SEXP name,
                        SEXP want_handle);
// Drops the root that R's side holds on a share's array.
void tarvex_unroot(uint64_t id);
// The live shares of R memory: name (while Julia's Main still binds it to
// the share), Julia element type, dims, bytes, and whether Julia got a copy.
SEXP tarvex_shares();
// Releases the R vectors of shares whose memory Julia no longer reaches,
// and drops the roots R's collected handles held; at tarvex's calls.
void tarvex_end_finished_shares();
// Bytes of R memory shared with Julia.
double tarvex_shared_bytes();

#endif
