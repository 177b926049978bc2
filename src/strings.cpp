#include "strings.h"

#include "conditions.h"
#include "eltypes.h"
#include "layout.h"
#include "pins.h"
#include "views.h"

#include <climits>

// ---- R's strings from Julia's bytes ------------------------------------------------

enum tarvex_text { TARVEX_TEXT_UTF8, TARVEX_TEXT_OTHER, TARVEX_TEXT_NUL };

// Whether n bytes are valid UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF, as R's own check), and whether one is
// NUL, in one pass; ASCII eight bytes at a time.
static tarvex_text tarvex_scan_text(const unsigned char *p, size_t n)
{
    const uint64_t high = UINT64_C(0x8080808080808080), low = UINT64_C(0x0101010101010101);
    bool valid = true;
    size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            // No byte above 0x7f and none zero: eight ASCII characters.
            if (((w | ((w - low) & ~w)) & high) == 0) {
                i += 8;
                continue;
            }
        }
        unsigned char c = p[i];
        if (c < 0x80) {
            if (c == 0) return TARVEX_TEXT_NUL;
            i++;
            continue;
        }
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) len = 3, lo = 0xA0;
        else if (c == 0xED) len = 3, hi = 0x9F;
        else if (c >= 0xE1 && c <= 0xEF) len = 3;
        else if (c == 0xF0) len = 4, lo = 0x90;
        else if (c == 0xF4) len = 4, hi = 0x8F;
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        size_t k = 1;
        if (len > 0 && i + len <= n && p[i + 1] >= lo && p[i + 1] <= hi)
            for (k = 2; k < len && p[i + k] >= 0x80 && p[i + k] <= 0xBF; k++) {}
        if (len == 0 || k < len) {
            // Not a character: its bytes are kept; the rest is still
            // looked at for NUL (continuation bytes are never zero).
            valid = false;
            i++;
            continue;
        }
        i += len;
    }
    return valid ? TARVEX_TEXT_UTF8 : TARVEX_TEXT_OTHER;
}

SEXP tarvex_make_string(const char *bytes, uint64_t len, R_xlen_t element, const char *what)
{
    if (len > static_cast<uint64_t>(INT_MAX))
        Rf_error("tarvex: element %lld of %s is a string of %.0f bytes; an R string holds at "
                 "most 2^31 - 1. Split it in Julia first.", static_cast<long long>(element),
                 what, static_cast<double>(len));
    tarvex_text text = tarvex_scan_text(reinterpret_cast<const unsigned char *>(bytes), len);
    if (text == TARVEX_TEXT_NUL)
        Rf_error("tarvex: element %lld of %s holds a NUL byte, which no R string can hold. "
                 "Remove it in Julia first, e.g. replace(s, '\\0' => \"\"), or read the bytes "
                 "as a UInt8 vector (codeunits(s)).", static_cast<long long>(element), what);
    return Rf_mkCharLenCE(bytes, static_cast<int>(len),
                          text == TARVEX_TEXT_UTF8 ? CE_UTF8 : CE_BYTES);
}

// ---- The class -------------------------------------------------------------------------

static int tarvex_string_class_number;

static const char tarvex_string_what[] = "the Julia strings";

static tarvex_view_record *tarvex_string_state(SEXP x)
{
    if (tarvex_cache.view == x) return tarvex_cache.record;
    tarvex_view_record *s = tarvex_record_of(x);
    tarvex_cache.view = x;
    tarvex_cache.record = s;
    return s;
}

// Element i of the pinned array, as a new R string: NA for missing and
// #undef.
static SEXP tarvex_julia_string(const tarvex_view_record *s, R_xlen_t i)
{
    const char *obj;
    std::memcpy(&obj, s->data + i * static_cast<R_xlen_t>(sizeof obj), sizeof obj);
    if (obj == nullptr || obj == s->missing) return NA_STRING;
    size_t len;
    std::memcpy(&len, obj, sizeof len);
    return tarvex_make_string(obj + tarvex_string_data_offset, len, i + 1, tarvex_string_what);
}

static const tarvex_view_record *tarvex_live_strings(SEXP x)
{
    const tarvex_view_record *s = tarvex_string_state(x);
    if (s->data == nullptr) tarvex_access_error();
    return s;
}

// Every element as a new character vector: those R has read as it read
// them, the others made now (and kept as read, in the list read if there
// is one).
static SEXP tarvex_all_strings(SEXP x)
{
    const tarvex_view_record *s = tarvex_live_strings(x);
    SEXP read = R_altrep_data2(x);
    SEXP out = PROTECT(Rf_allocVector(STRSXP, s->length));
    for (R_xlen_t i = 0; i < s->length; i++) {
        SEXP c = read == R_NilValue ? R_NilValue : VECTOR_ELT(read, i);
        if (c == R_NilValue) {
            c = tarvex_julia_string(s, i);
            if (read != R_NilValue) SET_VECTOR_ELT(read, i, c);
        }
        SET_STRING_ELT(out, i, c);
    }
    UNPROTECT(1);
    return out;
}

// The character vector in place of the Julia strings from now on; the pin
// ends at the next tarvex call or R collection (the caller may still hold
// a pointer taken before).
static SEXP tarvex_materialize_strings(SEXP x)
{
    SEXP copy = PROTECT(tarvex_all_strings(x));
    tarvex_set_materialized(x, copy, const_cast<SEXP *>(STRING_PTR_RO(copy)));
    UNPROTECT(1);
    tarvex_end_pin_soon(tarvex_string_state(x));
    return copy;
}

static R_xlen_t tarvex_string_Length(SEXP x) { return tarvex_string_state(x)->length; }

// When R asks: x[i], and every element of R's loops over x.
static SEXP tarvex_string_Elt(SEXP x, R_xlen_t i)
{
    SEXP read = R_altrep_data2(x);
    if (TYPEOF(read) == STRSXP) return STRING_ELT(read, i);
    const tarvex_view_record *s = tarvex_live_strings(x);
    if (read == R_NilValue) {
        read = Rf_allocVector(VECSXP, s->length);
        R_set_altrep_data2(x, read);
    } else {
        SEXP c = VECTOR_ELT(read, i);
        if (c != R_NilValue) return c;
    }
    SEXP c = tarvex_julia_string(s, i);
    SET_VECTOR_ELT(read, i, c);
    return c;
}

// When R asks: STRING_PTR_RO() and the like, for the whole vector.
static void *tarvex_string_Dataptr(SEXP x, Rboolean)
{
    SEXP copy = R_altrep_data2(x);
    if (TYPEOF(copy) != STRSXP) copy = tarvex_materialize_strings(x);
    return const_cast<SEXP *>(STRING_PTR_RO(copy));
}

// Before R falls back to elements; never raises.
static const void *tarvex_string_Dataptr_or_null(SEXP x)
{
    SEXP copy = R_altrep_data2(x);
    return TYPEOF(copy) == STRSXP ? STRING_PTR_RO(copy) : nullptr;
}

// When C code sets an element (SET_STRING_ELT): never into Julia; the view
// materializes and its copy takes the value.
static void tarvex_string_Set_elt(SEXP x, R_xlen_t i, SEXP v)
{
    PROTECT(v);
    SEXP copy = R_altrep_data2(x);
    if (TYPEOF(copy) != STRSXP) copy = tarvex_materialize_strings(x);
    SET_STRING_ELT(copy, i, v);
    UNPROTECT(1);
}

// When R asks: duplicate(), and R's copy before an assignment into the
// view (it is read-only): a plain character vector; the view stays as it
// is.
static SEXP tarvex_string_Duplicate(SEXP x, Rboolean)
{
    SEXP copy = R_altrep_data2(x);
    if (TYPEOF(copy) == STRSXP) return Rf_duplicate(copy);
    if (tarvex_string_state(x)->data == nullptr) tarvex_copy_error();
    return tarvex_all_strings(x);
}

// When R asks: saveRDS(), save(), serialize() (version 3). A view with data
// has no state: R writes it as the plain character vector, element by
// element, readable by any R. A released one is saved as what it is (its
// length), and reads back as a released view of that length.
static SEXP tarvex_string_Serialized_state(SEXP x)
{
    const tarvex_view_record *s = tarvex_string_state(x);
    if (s->data != nullptr || TYPEOF(R_altrep_data2(x)) == STRSXP) return nullptr;
    tarvex_warning("tarvex: a released view was saved; it reads back as a released "
                   "view, and as an empty vector in an R without tarvex");
    SEXP state = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(state, 0, Rf_ScalarReal(static_cast<double>(s->length)));
    SET_VECTOR_ELT(state, 1, Rf_ScalarInteger(s->eltype));
    SET_VECTOR_ELT(state, 2, Rf_ScalarInteger(0));
    UNPROTECT(1);
    return state;
}

static SEXP tarvex_released_strings(R_xlen_t length, SEXP attr)
{
    SEXP handle = PROTECT(tarvex_new_record_ptr(0));
    tarvex_view_record *s = tarvex_record_at(handle);
    s->length = length;
    s->eltype = TARVEX_STRING;
    s->contiguous = true;
    s->ended = true;
    SEXP view = PROTECT(tarvex_new_view(tarvex_string_class_number, handle));
    for (SEXP p = attr; TYPEOF(p) == LISTSXP; p = CDR(p)) Rf_setAttrib(view, TAG(p), CAR(p));
    MARK_NOT_MUTABLE(view);
    UNPROTECT(2);
    return view;
}

static SEXP tarvex_string_UnserializeEX(SEXP, SEXP state, SEXP attr, int, int)
{
    if (TYPEOF(state) == VECSXP && XLENGTH(state) == 3 && TYPEOF(VECTOR_ELT(state, 0)) == REALSXP &&
        XLENGTH(VECTOR_ELT(state, 0)) == 1) {
        double length = REAL(VECTOR_ELT(state, 0))[0];
        if (length >= 0 && length <= static_cast<double>(R_XLEN_T_MAX) &&
            length == static_cast<double>(static_cast<R_xlen_t>(length)))
            return tarvex_released_strings(static_cast<R_xlen_t>(length), attr);
    }
    tarvex_warning("tarvex: a saved tarvex_string view is damaged; it reads back as an empty "
                   "released view");
    return tarvex_released_strings(0, R_NilValue);
}

// When R asks: .Internal(inspect(x)).
static Rboolean tarvex_string_Inspect(SEXP x, int, int, int, void (*)(SEXP, int, int, int))
{
    const tarvex_view_record *s = tarvex_string_state(x);
    Rprintf("tarvex_string (len=%lld, read-only, %s%s)\n", static_cast<long long>(s->length),
            s->data != nullptr ? "pinned in Julia" : "released",
            TYPEOF(R_altrep_data2(x)) == STRSXP ? ", materialized" : "");
    return TRUE;
}

void tarvex_init_string_class(DllInfo *dll)
{
    R_altrep_class_t c = R_make_altstring_class("tarvex_string", "tarvex", dll);
    tarvex_string_class_number = tarvex_view_class(TARVEX_STRING, false, false);
    R_set_altrep_Length_method(c, tarvex_string_Length);
    R_set_altrep_Inspect_method(c, tarvex_string_Inspect);
    R_set_altrep_Duplicate_method(c, tarvex_string_Duplicate);
    R_set_altrep_Serialized_state_method(c, tarvex_string_Serialized_state);
    R_set_altrep_UnserializeEX_method(c, tarvex_string_UnserializeEX);
    R_set_altvec_Dataptr_method(c, tarvex_string_Dataptr);
    R_set_altvec_Dataptr_or_null_method(c, tarvex_string_Dataptr_or_null);
    R_set_altstring_Elt_method(c, tarvex_string_Elt);
    R_set_altstring_Set_elt_method(c, tarvex_string_Set_elt);
    tarvex_adopt_class(TARVEX_STRING, c);
}
