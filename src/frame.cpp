// Julia tables as R data frames. TarvexSupport reads the table (frame_of):
// the names of its columns, and for each a Ref box of its own holding a
// column to view, or nothing for a column of strings, whose text it hands
// over column by column (strings_of). What it holds for R lives until
// frame_done, which every frame ends with, whatever happened.
#include "frame.h"

#include "conditions.h"
#include "create.h"
#include "eltypes.h"
#include "layout.h"
#include "pins.h"
#include "references.h"
#include "save.h"
#include "views.h"
#include "writeable.h"

#include <climits>
#include <cstring>

struct tarvex_frame_build {
    tarvex_frame_call call;
    SEXP made;          // protected by the caller: names, parts, columns, refusal
    SEXP parts;         // per column, as read from Julia: the record pointer of its pin, a
                        // column of strings, or R_NilValue before; null before the list
    SEXP columns;       // the list of columns, or null before it is made
    int writeable;      // 0 or tarvex_writeable_if_able
    bool integer64;
    int64_t column;     // the column being read or made, from 0; -1 between
};

static void tarvex_check_can_frame()
{
    tarvex_check_bound("read a table");
    if (!tarvex_has(TARVEX_FN_frame_of) || !tarvex_has(TARVEX_FN_strings_of) ||
        !tarvex_has(TARVEX_FN_frame_done))
        Rf_error("tarvex: the TarvexSupport module in Julia cannot read tables: it has no "
                 "TarvexSupport.frame_of. Load the one shipped with tarvex.");
}

static void tarvex_frame_done()
{
    jl_value_t *ignored;
    if (tarvex_may_call_julia()) tarvex_call(TARVEX_FN_frame_done, 0, &ignored);
}

// Julia's text for a refusal of its own (an ArgumentError), without the
// type; any other exception's with it.
static const char *tarvex_frame_reason()
{
    static const char own[] = "ArgumentError: ";
    const char *reason = tarvex_julia_reason();
    return std::strncmp(reason, own, sizeof own - 1) == 0 ? reason + sizeof own - 1 : reason;
}

// Calls frame_of or strings_of; a throw raises an R error, an interrupt an
// interrupt, after frame_done.
static void tarvex_call_frame(tarvex_function f, void *call)
{
    jl_value_t *ignored;
    tarvex_outcome outcome = tarvex_call(f, tarvex_address(call), &ignored);
    if (outcome == TARVEX_RETURNED) return;
    char reason[1024];
    std::snprintf(reason, sizeof reason, "%s", tarvex_frame_reason());
    tarvex_frame_done();
    if (outcome == TARVEX_INTERRUPTED) tarvex_raise_interrupt();
    Rf_error("tarvex: %s", reason);
}

static SEXP tarvex_frame_names(const tarvex_frame_call &call)
{
    SEXP names = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(call.ncol)));
    const char *name = reinterpret_cast<const char *>(static_cast<uintptr_t>(call.names));
    for (int64_t j = 0; j < call.ncol; j++, name += std::strlen(name) + 1)
        SET_STRING_ELT(names, static_cast<R_xlen_t>(j), Rf_mkCharCE(name, CE_UTF8));
    UNPROTECT(1);
    return names;
}

// The strings of column j, copied into a character vector: missing is NA.
static SEXP tarvex_strings_column(int64_t j, int64_t nrow)
{
    tarvex_strings_call call = {};
    call.column = j + 1;
    tarvex_call_frame(TARVEX_FN_strings_of, &call);
    const char *bytes = reinterpret_cast<const char *>(static_cast<uintptr_t>(call.bytes));
    const int64_t *ends = reinterpret_cast<const int64_t *>(static_cast<uintptr_t>(call.ends));
    const uint8_t *missings = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(call.missings));
    SEXP out = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(nrow)));
    int64_t start = 0;
    for (int64_t i = 0; i < nrow; start = ends[i], i++) {
        if (missings[i]) {
            SET_STRING_ELT(out, static_cast<R_xlen_t>(i), NA_STRING);
            continue;
        }
        int64_t n = ends[i] - start;
        if (n > INT_MAX) Rf_error("tarvex: row %lld holds a string of more than 2^31 - 1 bytes",
                                  static_cast<long long>(i + 1));
        SET_STRING_ELT(out, static_cast<R_xlen_t>(i),
                       Rf_mkCharLenCE(bytes + start, static_cast<int>(n), CE_UTF8));
    }
    UNPROTECT(1);
    return out;
}

// Column j as read from Julia: the record pointer of its pin, or its strings.
static SEXP tarvex_frame_part(tarvex_frame_build *b, int64_t j)
{
    const uint64_t *boxes = reinterpret_cast<const uint64_t *>(static_cast<uintptr_t>(b->call.boxes));
    int64_t code = reinterpret_cast<const int64_t *>(static_cast<uintptr_t>(b->call.codes))[j];
    if (code == 0) return tarvex_strings_column(j, b->call.nrow);
    void *box = reinterpret_cast<void *>(static_cast<uintptr_t>(boxes[j]));
    return tarvex_pin_at(box, R_NilValue, b->writeable, b->integer64 && code == TARVEX_INT64);
}

// Reads the table and every column with no R code run in between (R may
// run finalizers whenever it evaluates, a finalizer may read another table,
// and TarvexSupport holds one at a time), collects once if the pinned
// bytes are over the threshold, and only then makes the list and the
// views, so that none of them lives through the collection (see
// tarvex_create_at).
static SEXP tarvex_frame_body(void *data)
{
    tarvex_frame_build *b = static_cast<tarvex_frame_build *>(data);
    tarvex_call_frame(TARVEX_FN_frame_of, &b->call);
    if (b->call.nrow > INT_MAX || b->call.ncol > INT_MAX)
        Rf_error("tarvex: the table has %lld rows and %lld columns; an R data frame holds "
                 "at most 2^31 - 1 of each", static_cast<long long>(b->call.nrow),
                 static_cast<long long>(b->call.ncol));
    SET_VECTOR_ELT(b->made, 0, tarvex_frame_names(b->call));
    b->parts = Rf_allocVector(VECSXP, static_cast<R_xlen_t>(b->call.ncol));
    SET_VECTOR_ELT(b->made, 1, b->parts);
    for (b->column = 0; b->column < b->call.ncol; b->column++)
        SET_VECTOR_ELT(b->parts, static_cast<R_xlen_t>(b->column), tarvex_frame_part(b, b->column));
    b->column = -1;
    tarvex_collect_if_needed();
    b->columns = Rf_allocVector(VECSXP, static_cast<R_xlen_t>(b->call.ncol));
    SET_VECTOR_ELT(b->made, 2, b->columns);
    for (b->column = 0; b->column < b->call.ncol; b->column++) {
        SEXP part = VECTOR_ELT(b->parts, static_cast<R_xlen_t>(b->column));
        SEXP column = TYPEOF(part) == EXTPTRSXP ? tarvex_view_at(part, R_NilValue, R_NilValue) : part;
        SET_VECTOR_ELT(b->columns, static_cast<R_xlen_t>(b->column), column);
    }
    return R_NilValue;
}

static SEXP tarvex_frame_failed(SEXP condition, void *) { return condition; }

// Every pin made for the frame ends now.
static void tarvex_end_columns(const tarvex_frame_build &b)
{
    if (b.parts == nullptr) return;
    for (R_xlen_t j = 0; j < XLENGTH(b.parts); j++) {
        SEXP part = VECTOR_ELT(b.parts, j);
        if (TYPEOF(part) != EXTPTRSXP) continue;
        tarvex_view_record *s = tarvex_record_at(part);
        if (!s->ended) tarvex_end_pin(s);
    }
}

// Reads the table and makes the names and the columns, into b->made; an R
// error on the way is caught there as the refusal.
static SEXP tarvex_frame_make(void *data)
{
    tarvex_frame_build *b = static_cast<tarvex_frame_build *>(data);
    SET_VECTOR_ELT(b->made, 3, R_tryCatchError(tarvex_frame_body, b, tarvex_frame_failed, nullptr));
    return R_NilValue;
}

// When anything else leaves the making (an interrupt from Julia, an
// allocation failing), no pin and nothing Julia holds for the frame stays.
static void tarvex_frame_unwound(void *data, Rboolean jump)
{
    if (!jump) return;
    const tarvex_frame_build *b = static_cast<const tarvex_frame_build *>(data);
    tarvex_end_columns(*b);
    tarvex_frame_done();
}

// A column that could not be read or made refuses the table, and so does
// any other error on the way (an allocation): every pin made for the
// frame ends now.
[[noreturn]] static void tarvex_refuse_frame(const tarvex_frame_build &b, SEXP names, SEXP failed)
{
    tarvex_end_columns(b);
    SEXP msg = TYPEOF(failed) == VECSXP && XLENGTH(failed) > 0 ? VECTOR_ELT(failed, 0) : R_NilValue;
    const char *text = TYPEOF(msg) == STRSXP && XLENGTH(msg) > 0 ? CHAR(STRING_ELT(msg, 0)) : "";
    static const char prefix[] = "tarvex: ";
    if (std::strncmp(text, prefix, sizeof prefix - 1) == 0) text += sizeof prefix - 1;
    if (b.column < 0) Rf_error("tarvex: %s", text);
    Rf_error("tarvex: column %s of the table: %s",
             CHAR(STRING_ELT(names, static_cast<R_xlen_t>(b.column))), text);
}

// Makes the list a data frame: names, compact row names, class.
static void tarvex_make_data_frame(SEXP columns, SEXP names, int nrow)
{
    Rf_setAttrib(columns, R_NamesSymbol, names);
    SEXP rownames = PROTECT(Rf_allocVector(INTSXP, nrow > 0 ? 2 : 0));
    if (nrow > 0) {
        INTEGER(rownames)[0] = NA_INTEGER;
        INTEGER(rownames)[1] = -nrow;
    }
    Rf_setAttrib(columns, R_RowNamesSymbol, rownames);
    Rf_setAttrib(columns, R_ClassSymbol, Rf_mkString("data.frame"));
    UNPROTECT(1);
}

SEXP tarvex_frame(SEXP x, SEXP writeable, bool integer64)
{
    SEXP ref = tarvex_julia_reference(x);
    bool want_writeable = tarvex_writeable_arg(writeable);
    tarvex_check_can_frame();
    bool own;
    void *box = tarvex_reference_box(ref, &own);

    tarvex_frame_build b = {};
    b.made = PROTECT(Rf_allocVector(VECSXP, 4));
    b.call.box = tarvex_address(box);
    b.call.extptr = own ? 0 : tarvex_address(ref);
    b.writeable = want_writeable ? tarvex_writeable_if_able : 0;
    b.integer64 = integer64;
    b.column = -1;
    SEXP cont = PROTECT(R_MakeUnwindCont());
    R_UnwindProtect(tarvex_frame_make, &b, tarvex_frame_unwound, &b, cont);
    tarvex_frame_done();
    SEXP names = VECTOR_ELT(b.made, 0), failed = VECTOR_ELT(b.made, 3);
    if (failed != R_NilValue) tarvex_refuse_frame(b, names, failed);
    // made may have lived through the collection, and be old: it lets the
    // columns go, so that it does not keep them once the frame is dropped.
    SEXP columns = PROTECT(b.columns);
    SET_VECTOR_ELT(b.made, 2, R_NilValue);
    tarvex_make_data_frame(columns, names, static_cast<int>(b.call.nrow));
    UNPROTECT(3);
    return columns;
}

static const char *tarvex_kind_of(SEXP column)
{
    SEXP view = tarvex_find_view(column);
    if (view == nullptr) return "copy";
    const tarvex_view_record *s = tarvex_record_of(view);
    if (s->writeable == 1) return "writeable view";
    return tarvex_reads_directly(s) ? "view" : "converted view";
}

SEXP tarvex_frame_kinds(SEXP x)
{
    if (TYPEOF(x) != VECSXP) Rf_error("tarvex: a data frame is needed");
    R_xlen_t n = XLENGTH(x);
    SEXP kinds = PROTECT(Rf_allocVector(STRSXP, n));
    for (R_xlen_t j = 0; j < n; j++)
        SET_STRING_ELT(kinds, j, Rf_mkChar(tarvex_kind_of(VECTOR_ELT(x, j))));
    UNPROTECT(1);
    return kinds;
}

bool tarvex_release_columns(SEXP x)
{
    for (R_xlen_t j = 0; j < XLENGTH(x); j++) {
        SEXP view = tarvex_find_view(VECTOR_ELT(x, j));
        if (view == nullptr) continue;
        tarvex_drop_save_copy(view);
        if (tarvex_record_of(view)->ended) continue;
        if (tarvex_end_pin(tarvex_record_of(view)) == TARVEX_INTERRUPTED) return false;
    }
    return true;
}
