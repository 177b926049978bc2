// The element types a view can hold: the one table of their codes, which
// TarvexSupport uses as well (the bind compares the module's codes and
// sizes with these), their Julia names and sizes, and the R vector each is
// shown as.
#ifndef TARVEX_ELTYPES_H
#define TARVEX_ELTYPES_H

#include "rapi.h"

// X(code name, code, Julia name, bytes of an array's element, R vector
// type, read in place by R). An array of String holds the address of each
// element's String. Dates are Julia's Int64 instants. A BitArray's elements
// are bits of its UInt64 chunks (bytes: a chunk's); a range's are computed
// from the parameters at its data (bytes: theirs); a categorical array's
// from its reference codes (of the integer type named) through the pool,
// as the parameters at its data (a tarvex_levels) say.
#define TARVEX_ELTYPES(X)                                                  \
    X(TARVEX_FLOAT64, 1, "Float64", 8, REALSXP, true)                      \
    X(TARVEX_INT32, 2, "Int32", 4, INTSXP, true)                           \
    X(TARVEX_FLOAT32, 3, "Float32", 4, REALSXP, false)                     \
    X(TARVEX_INT64, 4, "Int64", 8, REALSXP, false)                         \
    X(TARVEX_COMPLEXF64, 5, "ComplexF64", 16, CPLXSXP, true)               \
    X(TARVEX_UINT8, 6, "UInt8", 1, RAWSXP, true)                           \
    X(TARVEX_BOOL, 7, "Bool", 1, LGLSXP, false)                            \
    X(TARVEX_INT8, 8, "Int8", 1, INTSXP, false)                            \
    X(TARVEX_INT16, 9, "Int16", 2, INTSXP, false)                          \
    X(TARVEX_UINT16, 10, "UInt16", 2, INTSXP, false)                       \
    X(TARVEX_UINT32, 11, "UInt32", 4, REALSXP, false)                      \
    X(TARVEX_COMPLEXF32, 12, "ComplexF32", 8, CPLXSXP, false)              \
    X(TARVEX_STRING, 13, "String", 8, STRSXP, false)                       \
    X(TARVEX_DATE, 14, "Date", 8, REALSXP, false)                          \
    X(TARVEX_DATETIME, 15, "DateTime", 8, REALSXP, false)                  \
    X(TARVEX_TIME, 16, "Time", 8, REALSXP, false)                          \
    X(TARVEX_BITARRAY, 17, "BitArray", 8, LGLSXP, false)                   \
    X(TARVEX_INT64_RANGE, 18, "Int64 range", 16, REALSXP, false)           \
    X(TARVEX_INT32_RANGE, 19, "Int32 range", 16, INTSXP, false)            \
    X(TARVEX_FLOAT64_RANGE, 20, "Float64 range", 40, REALSXP, false)       \
    X(TARVEX_FLOAT64_LINRANGE, 21, "Float64 LinRange", 24, REALSXP, false) \
    X(TARVEX_POOLED_UINT8, 22, "pooled UInt8", 64, INTSXP, false)          \
    X(TARVEX_POOLED_UINT16, 23, "pooled UInt16", 64, INTSXP, false)        \
    X(TARVEX_POOLED_UINT32, 24, "pooled UInt32", 64, INTSXP, false)        \
    X(TARVEX_POOLED_UINT64, 25, "pooled UInt64", 64, INTSXP, false)        \
    X(TARVEX_POOLED_INT8, 26, "pooled Int8", 64, INTSXP, false)            \
    X(TARVEX_POOLED_INT16, 27, "pooled Int16", 64, INTSXP, false)          \
    X(TARVEX_POOLED_INT32, 28, "pooled Int32", 64, INTSXP, false)          \
    X(TARVEX_POOLED_INT64, 29, "pooled Int64", 64, INTSXP, false)

enum tarvex_eltype {
#define TARVEX_ELTYPE_ENUM(sym, code, name, size, rtype, direct) sym = code,
    TARVEX_ELTYPES(TARVEX_ELTYPE_ENUM)
#undef TARVEX_ELTYPE_ENUM
    TARVEX_NTYPES
};

// The table below is read by position: the codes must run 1, 2, 3, ...
constexpr int tarvex_eltype_codes[] = {
    0,
#define TARVEX_ELTYPE_CODE(sym, code, name, size, rtype, direct) code,
    TARVEX_ELTYPES(TARVEX_ELTYPE_CODE)
#undef TARVEX_ELTYPE_CODE
};
constexpr bool tarvex_eltype_codes_in_order()
{
    for (int k = 0; k < TARVEX_NTYPES; k++)
        if (tarvex_eltype_codes[k] != k) return false;
    return true;
}
static_assert(tarvex_eltype_codes_in_order(), "element type codes out of order");

// The element types whose values are computed, not stored one by one.
inline bool tarvex_eltype_computed(int code)
{
    return code >= TARVEX_INT64_RANGE && code <= TARVEX_FLOAT64_LINRANGE;
}

inline bool tarvex_eltype_categorical(int code)
{
    return code >= TARVEX_POOLED_UINT8 && code <= TARVEX_POOLED_INT64;
}

// What a categorical view's data holds: where its reference codes are,
// R's code (or NA) for each entry of the pool, and the levels.
struct tarvex_levels {
    uint64_t refs;       // the reference codes, one after another
    int64_t first;       // the pool's first index
    int64_t length;      // entries in the pool
    uint64_t codes;      // length int32: R's code of each entry, or NA_INTEGER
    int64_t count;       // the levels
    int64_t ordered;     // 1 for an ordered factor
    uint64_t bytes;      // the levels' UTF-8 bytes, one after another
    uint64_t ends;       // count int64: where each level ends in bytes
};
static_assert(sizeof(tarvex_levels) == 64, "tarvex_levels has padding");

struct tarvex_eltype_info {
    const char *name;   // null for a code no type has
    int size;
    SEXPTYPE rtype;
    bool direct;        // R reads the Julia elements in place as its own
};

inline const tarvex_eltype_info &tarvex_eltype_of(int code)
{
    static const tarvex_eltype_info none = {nullptr, 0, NILSXP, false};
    static const tarvex_eltype_info table[TARVEX_NTYPES] = {
        none,
#define TARVEX_ELTYPE_INFO(sym, code, name, size, rtype, direct) {name, size, rtype, direct},
        TARVEX_ELTYPES(TARVEX_ELTYPE_INFO)
#undef TARVEX_ELTYPE_INFO
    };
    return code > 0 && code < TARVEX_NTYPES ? table[code] : none;
}

#endif
