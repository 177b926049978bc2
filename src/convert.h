// Elements: R's vector types as the view classes use them (C element type,
// data accessor, class maker, method setters), what R reads for NA, the
// Julia element types without a C type of their own, and the conversion of
// each Julia element type to R's.
#ifndef TARVEX_CONVERT_H
#define TARVEX_CONVERT_H

#include "rapi.h"

#include <type_traits>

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

// Element types whose values never convert to NA or NaN.
template <typename J> constexpr bool tarvex_never_na()
{
    return std::is_same<J, int8_t>::value || std::is_same<J, int16_t>::value ||
           std::is_same<J, uint16_t>::value || std::is_same<J, tarvex_bool>::value ||
           std::is_same<J, int64_t>::value || std::is_same<J, uint32_t>::value;
}

#endif
