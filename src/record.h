// What tarvex keeps of a view, and where a view keeps it.
//
// A view is an ALTREP vector of one of the view classes (views.h):
// data1, the record pointer: an external pointer to the view's record
//   (tarvex_view_record, below), whose finalizer ends the pin (pins.h);
//   tag R_NilValue, or after a save a weak reference from the record
//   pointer to the save's copy, which R may still read (save.h);
//   protected value R_NilValue, and after the finalizer the raw vector
//   that holds the ended record.
// data2, the materialized copy: R_NilValue, or an R vector of the view's
//   type and length that stands in for the Julia memory from then on; for
//   a view of strings, before that, the list of the strings R has read.
// Creation (create.cpp, and reading a released view back: views.cpp) sets
// data1; materialization sets data2 and release clears it; a save sets,
// and its end or a release clears, data1's tag; the finalizer sets data1's
// protected value.
#ifndef TARVEX_RECORD_H
#define TARVEX_RECORD_H

#include "rapi.h"

// The views of one frame's columns, whose pins R's collector ends
// together (pins.h).
struct tarvex_frame_group {
    size_t record_ptrs;  // record pointers not yet collected
};

// What tarvex keeps of a view, in C memory owned by the view's record
// pointer. The record pointer's finalizer ends the pin and moves the
// record, ended, into R memory the record pointer keeps.
struct tarvex_view_record {
    char *data;          // the first element in Julia's memory; null once the pin ended
    R_xlen_t length;
    uint64_t id;         // the pin in TarvexSupport; 0 before pin
    uint64_t nbytes;     // what the pin added to the pinned-bytes count
    int64_t *dims;       // ndims sizes, then ndims strides in elements
    const uint8_t *tags; // Union{Missing, T}: one type tag per element; else null
    const char *missing; // Strings with missing values: where Julia's missing is; else null
    int32_t eltype;      // a tarvex_eltype
    int32_t writeable;   // 1, 0 or NA, as Rf_asLogical gave it
    int32_t ndims;
    bool contiguous;     // the elements lie one after another, column-major
    bool integer64;      // Int64 elements shown as bit64's integer64
    bool ended;          // the pin ended or waits in the queue; never pinned again
    uint8_t missing_tag; // the type tag of missing
    bool batched;        // in the batch tarvex_end_pins() is ending
    bool copied_in_julia;   // a frame's column Julia copied to pin it: read-only
    void *copy;          // the materialized copy's elements (data2's), or null
    tarvex_frame_group *group;   // a frame's column: its group; else null
    tarvex_view_record *prev, *next;   // the records of live record pointers
};

inline const int64_t *tarvex_strides_of(const tarvex_view_record *s) { return s->dims + s->ndims; }

// A record pointer's record; null only for an idle one of the pool.
inline tarvex_view_record *tarvex_record_at(SEXP ptr)
{
    return static_cast<tarvex_view_record *>(R_ExternalPtrAddr(ptr));
}
// The record of a view (data1 is its record pointer).
inline tarvex_view_record *tarvex_record_of(SEXP view)
{
    return tarvex_record_at(R_altrep_data1(view));
}

// A view of strings keeps the strings R has read so far in a list in data2
// (strings.h) until it materializes: that list is no materialized copy.
inline SEXP tarvex_materialized(SEXP view)
{
    SEXP copy = R_altrep_data2(view);
    return TYPEOF(copy) == VECSXP ? R_NilValue : copy;
}

// Gives the view its materialized copy (data2), whose elements are at
// data, or takes it away (R_NilValue, nullptr): the record keeps the
// address, which the view's methods hand out without asking R.
inline void tarvex_set_materialized(SEXP view, SEXP copy, void *data)
{
    R_set_altrep_data2(view, copy);
    tarvex_record_of(view)->copy = data;
}

// A view without data: its pin ended and it holds no copy.
inline bool tarvex_is_released(SEXP view)
{
    return tarvex_record_of(view)->data == nullptr && tarvex_materialized(view) == R_NilValue;
}

// The last record a view's methods looked up, by view; cleared whenever a
// record is freed or a view made, since a new view may reuse the address.
struct tarvex_record_cache {
    SEXP view;
    tarvex_view_record *record;
};
extern tarvex_record_cache tarvex_cache;
inline void tarvex_clear_cache() { tarvex_cache.view = nullptr; }

#endif
