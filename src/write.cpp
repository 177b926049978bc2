#include "write.h"

#include "conditions.h"
#include "eltypes.h"
#include "julia.h"
#include "record.h"
#include "views.h"
#include "writeable.h"

#include <cmath>

// The view x is or wraps, if a write into it reaches Julia's memory.
static SEXP tarvex_writeable_view(SEXP x)
{
    SEXP view = tarvex_find_view(x);
    if (view == nullptr) Rf_error("not a tarvex object");
    if (tarvex_is_forked_child())
        Rf_error("tarvex: cannot write into a view in a forked child process: the "
                 "child's writes would not reach Julia's memory. Write from the parent process.");
    if (tarvex_materialized(view) != R_NilValue)
        Rf_error("tarvex: cannot write into this view: it holds a private copy of the "
                 "data (it is materialized), so writes would not reach Julia. Make a new view "
                 "with tarvex(x, writeable = TRUE) to write into Julia.");
    const tarvex_view_record *s = tarvex_record_of(view);
    if (s->data == nullptr) tarvex_access_error();
    if (s->copied_in_julia)
        Rf_error("tarvex: cannot write into this column: it views Julia's copy of a table "
                 "column that tarvex could not view in place, so writes would not reach the "
                 "table. Assign into the table from Julia.");
    if (s->writeable != 0) return view;
    if (s->eltype == TARVEX_STRING)
        Rf_error("tarvex: cannot write into a view of Julia strings: R makes its own strings "
                 "from their bytes and never writes Julia's. x[i] <- value gives R a modified "
                 "copy; assign in Julia to change Julia's strings.");
    tarvex_write_block block = tarvex_write_block_of(s);
    if (block == TARVEX_BLOCK_INT64)
        Rf_error("tarvex: cannot write into a read-only view whose Int64 elements R reads "
                 "as doubles; a view made with tarvex(x, writeable = TRUE, int64 = "
                 "\"integer64\") writes them in place.");
    if (block != TARVEX_WRITES_IN_PLACE)
        Rf_error("tarvex: cannot write into a read-only view whose elements R reads "
                 "converted or through strides; no view of this array can be writeable. Write "
                 "into it from Julia, or view a copy Julia makes of it as an Array of "
                 "Float64, Int32, ComplexF64 or UInt8.");
    if (s->integer64)
        Rf_error("tarvex: cannot write into a read-only view; make it with "
                 "tarvex(x, writeable = TRUE, int64 = \"integer64\").");
    Rf_error("tarvex: cannot write into a read-only view; make it with "
             "tarvex(x, writeable = TRUE).");
}

[[noreturn]] static void tarvex_bad_position(double p, R_xlen_t len)
{
    if (ISNAN(p))
        Rf_error("tarvex: NA positions can only be written with a single value (they "
                 "are skipped then)");
    if (p < 0) Rf_error("tarvex: negative positions cannot be mixed with positive ones");
    if (!R_FINITE(p)) Rf_error("tarvex: position Inf lies outside the view; a view cannot grow");
    // Whole digits, as R prints them, up to 1e15; beyond, R's exponent form.
    Rf_error(p < 1e15 ? "tarvex: position %.0f lies outside the view (length %.0f); a view cannot grow"
                      : "tarvex: position %.15g lies outside the view (length %.0f); a view cannot grow",
             p, static_cast<double>(len));
}

// The element a 1-based position names (0-based), or -1 for none: 0, and
// NA when there is one value to write (skipped, as `[<-` skips them).
static inline R_xlen_t tarvex_position(int p, R_xlen_t len, bool skip_na)
{
    if (p == NA_INTEGER && skip_na) return -1;
    if (p == NA_INTEGER || p < 0 || p > len) tarvex_bad_position(p == NA_INTEGER ? NA_REAL : p, len);
    return static_cast<R_xlen_t>(p) - 1;
}

// Doubles are truncated toward zero, as R's own indexing does.
static inline R_xlen_t tarvex_position(double p, R_xlen_t len, bool skip_na)
{
    if (std::isnan(p) && skip_na) return -1; // R's ISNAN is a call in C++
    if (!(p >= 0 && p < static_cast<double>(len) + 1)) tarvex_bad_position(p, len);
    return static_cast<R_xlen_t>(p) - 1;
}

// Whether position p names an element or NA (0 names none).
static inline bool tarvex_names_something(int p) { return p != 0; }
static inline bool tarvex_names_something(double p) { return !(p > -1 && p < 1); }

// Writes the values, recycled, at the positions. Every position is
// checked before the first write, so a refused write changes nothing; the
// warning about recycling comes after the writes, since a handler of it
// may run R code that releases the view.
template <typename I, typename T>
static void tarvex_write(T *dst, R_xlen_t len, const I *pos, R_xlen_t npos,
                         const T *values, R_xlen_t nvalues)
{
    if (nvalues == 0) {
        for (R_xlen_t k = 0; k < npos; k++)
            if (tarvex_names_something(pos[k])) Rf_error("tarvex: replacement has length zero");
        return;
    }
    bool skip_na = nvalues == 1;
    R_xlen_t count = 0;
    for (R_xlen_t k = 0; k < npos; k++) count += tarvex_position(pos[k], len, skip_na) >= 0;
    if (count == 0) return;
    R_xlen_t v = 0;
    for (R_xlen_t k = 0; k < npos; k++) {
        R_xlen_t at = tarvex_position(pos[k], len, skip_na);
        if (at < 0) continue;
        dst[at] = values[v];
        if (++v == nvalues) v = 0;
    }
    if (count % nvalues != 0)
        Rf_warning("tarvex: number of items to replace is not a multiple of "
                   "replacement length");
}

// items, or a copy of them when they share memory with the n bytes at dst
// (the view itself, or another view of the same array): `[<-` reads its
// values and positions before it writes.
template <typename V>
static const V *tarvex_apart(const V *items, R_xlen_t count, const void *dst, size_t n)
{
    uintptr_t from = reinterpret_cast<uintptr_t>(items), to = reinterpret_cast<uintptr_t>(dst);
    if (count == 0 || from >= to + n || to >= from + count * sizeof(V)) return items;
    V *copy = reinterpret_cast<V *>(R_alloc(count, sizeof(V)));
    std::memcpy(copy, items, count * sizeof(V));
    return copy;
}

template <typename T>
static void tarvex_write_at(SEXP view, SEXP pos, const T *values, R_xlen_t nvalues)
{
    const tarvex_view_record *s = tarvex_record_of(view);
    T *dst = reinterpret_cast<T *>(s->data);
    R_xlen_t len = s->length;
    size_t bytes = len * sizeof(T);
    values = tarvex_apart(values, nvalues, dst, bytes);
    R_xlen_t npos = XLENGTH(pos);
    if (TYPEOF(pos) == INTSXP)
        tarvex_write(dst, len, tarvex_apart(INTEGER(pos), npos, dst, bytes), npos, values, nvalues);
    else
        tarvex_write(dst, len, tarvex_apart(REAL(pos), npos, dst, bytes), npos, values, nvalues);
}

// x, or a plain copy of it when it has no data of R's type to hand out
// (a converted view, which its data pointer would materialize).
static SEXP tarvex_readable(SEXP x)
{
    return ALTREP(x) && DATAPTR_OR_NULL(x) == nullptr ? Rf_duplicate(x) : x;
}

void tarvex_set(SEXP x, SEXP pos, SEXP value)
{
    SEXP view = tarvex_writeable_view(x);
    if (TYPEOF(pos) != INTSXP && TYPEOF(pos) != REALSXP)
        Rf_error("tarvex: positions must be numeric");
    if (TYPEOF(value) != TYPEOF(view))
        Rf_error("tarvex: the values must have the view's type, %s",
                 Rf_type2char(TYPEOF(view)));
    pos = PROTECT(tarvex_readable(pos));
    value = PROTECT(tarvex_readable(value));
    R_xlen_t n = XLENGTH(value);
    switch (TYPEOF(view)) {
    case REALSXP: tarvex_write_at(view, pos, REAL(value), n); break;
    case INTSXP: tarvex_write_at(view, pos, INTEGER(value), n); break;
    case CPLXSXP: tarvex_write_at(view, pos, COMPLEX(value), n); break;
    default: tarvex_write_at(view, pos, RAW(value), n); break;
    }
    UNPROTECT(2);
}
