// Elements: R's vector types as the view classes use them (C element type,
// data accessor, class maker, method setters), what R reads for NA, the
// Julia element types without a C type of their own, and the conversion of
// each Julia element type to R's.
#ifndef TARVEX_CONVERT_H
#define TARVEX_CONVERT_H

#include "eltypes.h"
#include "rapi.h"

#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

// ---- R vector types -----------------------------------------------------------

// An R vector type: its C element type, SEXPTYPE, data accessor, class
// maker and method setters. Complex and raw vectors have no No_NA method.
template <typename T> using tarvex_elt_method = T (*)(SEXP, R_xlen_t);
template <typename T> using tarvex_region_method = R_xlen_t (*)(SEXP, R_xlen_t, R_xlen_t, T *);
using tarvex_no_na_method = int (*)(SEXP);

template <typename T, SEXPTYPE Type, T *(*Data)(SEXP),
          R_altrep_class_t (*Make)(const char *, const char *, DllInfo *),
          void (*SetElt)(R_altrep_class_t, tarvex_elt_method<T>),
          void (*SetRegion)(R_altrep_class_t, tarvex_region_method<T>),
          void (*SetNoNA)(R_altrep_class_t, tarvex_no_na_method)>
struct tarvex_rtype {
    using C = T;
    static constexpr SEXPTYPE type = Type;
    static C *data(SEXP v) { return Data(v); }
    static R_altrep_class_t make(const char *name, DllInfo *dll) { return Make(name, "tarvex", dll); }
    static void set_elt(R_altrep_class_t cls, tarvex_elt_method<T> elt,
                        tarvex_region_method<T> region, tarvex_no_na_method no_na)
    {
        SetElt(cls, elt);
        SetRegion(cls, region);
        if (SetNoNA != nullptr) SetNoNA(cls, no_na);
    }
};

inline Rbyte *tarvex_raw_data(SEXP v) { return RAW(v); }

using tarvex_r_real = tarvex_rtype<double, REALSXP, REAL, R_make_altreal_class,
                                   R_set_altreal_Elt_method, R_set_altreal_Get_region_method,
                                   R_set_altreal_No_NA_method>;
using tarvex_r_integer = tarvex_rtype<int, INTSXP, INTEGER, R_make_altinteger_class,
                                      R_set_altinteger_Elt_method,
                                      R_set_altinteger_Get_region_method,
                                      R_set_altinteger_No_NA_method>;
using tarvex_r_logical = tarvex_rtype<int, LGLSXP, LOGICAL, R_make_altlogical_class,
                                      R_set_altlogical_Elt_method,
                                      R_set_altlogical_Get_region_method,
                                      R_set_altlogical_No_NA_method>;
using tarvex_r_complex = tarvex_rtype<Rcomplex, CPLXSXP, COMPLEX, R_make_altcomplex_class,
                                      R_set_altcomplex_Elt_method,
                                      R_set_altcomplex_Get_region_method, nullptr>;
using tarvex_r_raw = tarvex_rtype<Rbyte, RAWSXP, tarvex_raw_data, R_make_altraw_class,
                                  R_set_altraw_Elt_method, R_set_altraw_Get_region_method,
                                  nullptr>;

// What R gives for an index out of range (raw vectors have no NA).
inline void tarvex_na(double *v) { *v = NA_REAL; }
inline void tarvex_na(int *v) { *v = NA_INTEGER; }   // NA_LOGICAL too
inline void tarvex_na(Rcomplex *v) { v->r = v->i = NA_REAL; }
inline void tarvex_na(Rbyte *v) { *v = 0; }

// ---- Julia element types and their conversion ---------------------------------

// Bool: one byte, 0 or 1. ComplexF32: two Float32s.
struct tarvex_bool { uint8_t v; };
struct tarvex_complexf32 { float re, im; };

inline double tarvex_convert(double v) { return v; }
inline double tarvex_convert(float v) { return v; }
inline double tarvex_convert(int64_t v) { return static_cast<double>(v); }   // exact to 2^53
inline double tarvex_convert(uint32_t v) { return v; }
inline int tarvex_convert(int32_t v) { return v; }   // typemin(Int32) is R's NA
inline int tarvex_convert(int8_t v) { return v; }
inline int tarvex_convert(int16_t v) { return v; }
inline int tarvex_convert(uint16_t v) { return v; }
inline int tarvex_convert(tarvex_bool v) { return v.v != 0; }
inline Rcomplex tarvex_convert(Rcomplex v) { return v; }
inline Rcomplex tarvex_convert(tarvex_complexf32 v)
{
    Rcomplex z;
    z.r = v.re;
    z.i = v.im;
    return z;
}
inline Rbyte tarvex_convert(uint8_t v) { return v; }

// Dates: Julia's Date counts days and DateTime milliseconds from
// 0000-12-31 (Rata Die), Time nanoseconds from midnight, each an Int64;
// R's Date counts days and POSIXct seconds from 1970-01-01, difftime here
// seconds.
struct tarvex_date { int64_t v; };
struct tarvex_datetime { int64_t v; };
struct tarvex_time { int64_t v; };

constexpr uint64_t tarvex_unix_days = 719163;
constexpr uint64_t tarvex_unix_ms = UINT64_C(62135683200000);

// v - epoch, rounded once to the nearest double: exact within 2^53.
inline double tarvex_since(int64_t v, uint64_t epoch)
{
    const uint64_t u = static_cast<uint64_t>(v);
    if (v >= static_cast<int64_t>(epoch)) return static_cast<double>(u - epoch);
    return -static_cast<double>(epoch - u);
}

inline double tarvex_convert(tarvex_date v) { return tarvex_since(v.v, tarvex_unix_days); }

// Seconds: the nearest double to ms / 1000, ms the nearest double to the
// count. Within 2^51 ms of 1970 R's round(x * 1000) gives the count back;
// between 2^51 and 2^52 no double does for about one count in a hundred.
inline double tarvex_convert(tarvex_datetime v)
{
    return tarvex_since(v.v, tarvex_unix_ms) / 1000;
}

inline double tarvex_convert(tarvex_time v) { return static_cast<double>(v.v) / 1e9; }

// Element types whose R value is computed from the element's index and the
// Julia memory at the view's data (parameters, or packed bits) rather than
// read from an element of their own: value(data, i).
template <typename J> struct tarvex_computed : std::false_type {};
#define TARVEX_COMPUTED(J) template <> struct tarvex_computed<J> : std::true_type {}

// BitArray: element i is bit i % 64 of the UInt64 chunk i / 64.
struct tarvex_bits {
    static int value(const char *data, R_xlen_t i)
    {
        uint64_t chunk;
        std::memcpy(&chunk, data + (i >> 6) * 8, sizeof chunk);
        return static_cast<int>((chunk >> (i & 63)) & 1);
    }
};
TARVEX_COMPUTED(tarvex_bits);

// An integer range: its first element and its step, as Int64s (wrapping
// arithmetic: every element of the range lies within the type).
inline int64_t tarvex_range_at(const char *data, R_xlen_t i)
{
    int64_t p[2];
    std::memcpy(p, data, sizeof p);
    return static_cast<int64_t>(static_cast<uint64_t>(p[0]) +
                                static_cast<uint64_t>(i) * static_cast<uint64_t>(p[1]));
}
struct tarvex_int64_range {
    static double value(const char *data, R_xlen_t i)
    {
        return static_cast<double>(tarvex_range_at(data, i));
    }
};
// The same shown as integer64: the Int64's bits.
struct tarvex_int64_range_bits {
    static double value(const char *data, R_xlen_t i)
    {
        const int64_t v = tarvex_range_at(data, i);
        double d;
        std::memcpy(&d, &v, sizeof d);
        return d;
    }
};
struct tarvex_int32_range {
    static int value(const char *data, R_xlen_t i)
    {
        return static_cast<int>(tarvex_range_at(data, i));
    }
};
TARVEX_COMPUTED(tarvex_int64_range);
TARVEX_COMPUTED(tarvex_int64_range_bits);
TARVEX_COMPUTED(tarvex_int32_range);

// A StepRangeLen{Float64} of Julia's twice-precision reference and step
// (what 0:0.1:1 and range(a, b, length = n) make): ref.hi, ref.lo,
// step.hi, step.lo, then the offset as an Int64. Element i (from 0) as
// Julia's unsafe_getindex computes it (base/twiceprecision.jl).
struct tarvex_float64_range {
    static double value(const char *data, R_xlen_t i)
    {
        double p[4];
        int64_t offset;
        std::memcpy(p, data, sizeof p);
        std::memcpy(&offset, data + sizeof p, sizeof offset);
        const double u = static_cast<double>(static_cast<int64_t>(i) + 1 - offset);
        // Each operation rounded on its own, as Julia's are: volatile
        // keeps the compiler from fusing a product into a sum.
        const volatile double shift_hi = u * p[2], shift_lo = u * p[3];
        // add12(ref.hi, shift_hi): the larger first, then canonicalize2.
        double big = p[0], little = shift_hi;
        if (std::fabs(little) > std::fabs(big)) std::swap(big, little);
        const double x_hi = big + little;
        const double x_lo = (big - x_hi) + little;
        return x_hi + (x_lo + (shift_lo + p[1]));
    }
};
// A LinRange{Float64}: start, stop, then lendiv as an Int64; Julia's lerpi
// (base/range.jl).
struct tarvex_float64_linrange {
    static double value(const char *data, R_xlen_t i)
    {
        double p[2];
        int64_t lendiv;
        std::memcpy(p, data, sizeof p);
        std::memcpy(&lendiv, data + sizeof p, sizeof lendiv);
        const double t = static_cast<double>(i) / static_cast<double>(lendiv);
        const volatile double a = (1 - t) * p[0], b = t * p[1];
        return a + b;
    }
};
TARVEX_COMPUTED(tarvex_float64_range);
TARVEX_COMPUTED(tarvex_float64_linrange);

// A categorical array: R's code of element i is that of its reference
// code's pool entry (NA for a missing entry, and for a code outside the
// pool).
template <typename I> struct tarvex_pooled {
    static int value(const char *data, R_xlen_t i)
    {
        tarvex_levels p;
        std::memcpy(&p, data, sizeof p);
        I ref;
        std::memcpy(&ref, reinterpret_cast<const char *>(static_cast<uintptr_t>(p.refs)) +
                              i * static_cast<R_xlen_t>(sizeof(I)), sizeof ref);
        const uint64_t at = static_cast<uint64_t>(static_cast<int64_t>(ref) - p.first);
        if (at >= static_cast<uint64_t>(p.length)) return NA_INTEGER;
        int32_t code;
        std::memcpy(&code, reinterpret_cast<const char *>(static_cast<uintptr_t>(p.codes)) +
                               at * sizeof code, sizeof code);
        return code;
    }
};
template <typename I> struct tarvex_computed<tarvex_pooled<I>> : std::true_type {};

// Element types whose values never convert to NA or NaN.
template <typename J> constexpr bool tarvex_never_na()
{
    return std::is_same<J, int8_t>::value || std::is_same<J, int16_t>::value ||
           std::is_same<J, uint16_t>::value || std::is_same<J, tarvex_bool>::value ||
           std::is_same<J, int64_t>::value || std::is_same<J, uint32_t>::value ||
           std::is_same<J, tarvex_date>::value || std::is_same<J, tarvex_datetime>::value ||
           std::is_same<J, tarvex_time>::value || std::is_same<J, tarvex_bits>::value ||
           std::is_same<J, tarvex_int64_range>::value || std::is_same<J, tarvex_int32_range>::value;
}

#endif
