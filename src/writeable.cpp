/*
 * Tests a view's record against the possible blocks in a fixed order, so the first that applies is
 * returned, and validates R's flag.
 */
#include "writeable.h"

#include "eltypes.h"

tarvex_write_block tarvex_write_block_of(const tarvex_view_record *s)
{
    if (s->tags != nullptr) return TARVEX_BLOCK_MISSING;
    bool in_place = tarvex_eltype_of(s->eltype).direct ||
                    (s->integer64 && s->eltype == TARVEX_INT64);
    // Strided Int64 fails this test and falls through to the later blocks; integer64 Int64 counts
    // as in place.
    if (!in_place && s->eltype == TARVEX_INT64 && s->contiguous) return TARVEX_BLOCK_INT64;
    if (tarvex_eltype_computed(s->eltype)) return TARVEX_BLOCK_COMPUTED;
    if (!in_place) return TARVEX_BLOCK_CONVERTED;
    if (!s->contiguous) return TARVEX_BLOCK_STRIDED;
    return TARVEX_WRITES_IN_PLACE;
}

bool tarvex_writeable_arg(SEXP writeable)
{
    if (TYPEOF(writeable) != LGLSXP || XLENGTH(writeable) != 1 || LOGICAL(writeable)[0] == NA_LOGICAL)
        Rf_error("tarvex: 'writeable' must be TRUE or FALSE");
    return LOGICAL(writeable)[0] == TRUE;
}
