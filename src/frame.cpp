// Julia tables as R data frames.
//
// The frame contract: two calls into Julia make a frame, whatever its
// columns, and one ends the pins of its views.
// - frame_of reads the table into a FrameCall: the names, and for each
//   column a FrameColumn (layout.h) of its kind: a pin frame_of made
//   itself (TARVEX_COLUMN_PIN, answered as pin answers one), the column's
//   strings copied (TARVEX_COLUMN_STRINGS), or a pin of Julia's copy of a
//   column it cannot pin in place (TARVEX_COLUMN_COPY_PIN, viewed read-only).
//   A column of another kind is a new tarvex_column_kind, answered in new
//   FrameColumn fields and read in tarvex_frame_part() below; frame_of
//   refuses the whole table, pinning nothing that stays, when a column
//   cannot be read.
// - R reads every answer with no R code run in between (R may run
//   finalizers whenever it evaluates, a finalizer may read another table,
//   and TarvexSupport holds one at a time): each pin goes into a record pointer
//   of its own as it is read, counting FrameCall.taken.
// - frame_done, which every frame ends with whatever happened, forgets the
//   answers and ends the pins R did not take (all of them when frame_of
//   threw part way).
// - The views are made only then, after any collection; a refusal ends
//   the pins taken in one batch (tarvex_end_pins), as tarvex_release() of
//   the frame does, and views R collects one by one end theirs through the
//   queue.
#include "frame.h"

#include "conditions.h"
#include "create.h"
#include "eltypes.h"
#include "layout.h"
#include "pins.h"
#include "references.h"
#include "save.h"
#include "strings.h"
#include "views.h"
#include "writeable.h"

#include <climits>
#include <cstring>

struct tarvex_frame_build {
    tarvex_frame_call call;
    SEXP made;          // protected by the caller: names, parts, columns
    SEXP parts;         // per column, as read from Julia: the record pointer of its pin, a
                        // column of strings, or R_NilValue before; null before the list
    SEXP columns;       // the list of columns, or null before it is made
    int writeable;      // 0 or tarvex_writeable_if_able
    bool integer64;
    bool done;          // frame_done was called
    tarvex_frame_group *group;   // of the columns' views
    int64_t column;     // the column being read or made, from 0; -1 between
};

// Once per frame: the pins R did not take end in Julia.
static void tarvex_frame_done(tarvex_frame_build *b)
{
    // Without a group nothing was read.
    if (b->done || b->group == nullptr) return;
    b->done = true;
    jl_value_t *ignored;
    if (tarvex_may_call_julia()) tarvex_call(TARVEX_FN_frame_done, tarvex_address(&b->call), &ignored);
}

static void tarvex_frame_done_undo(void *b) { tarvex_frame_done(static_cast<tarvex_frame_build *>(b)); }

// Calls frame_of; a throw raises an R error, an interrupt an interrupt,
// after frame_done.
static void tarvex_call_frame_of(tarvex_frame_build *b)
{
    jl_value_t *ignored;
    tarvex_outcome outcome = tarvex_call(TARVEX_FN_frame_of, tarvex_address(&b->call), &ignored);
    if (outcome == TARVEX_RETURNED) return;
    b->call.taken = 0;
    tarvex_julia_failed(outcome, "", tarvex_julia_refusal(), tarvex_frame_done_undo, b);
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

// The strings frame_of copied, into a character vector: missing is NA.
static SEXP tarvex_strings_column(const tarvex_frame_column &column, int64_t nrow)
{
    const char *bytes = reinterpret_cast<const char *>(static_cast<uintptr_t>(column.bytes));
    const int64_t *ends = reinterpret_cast<const int64_t *>(static_cast<uintptr_t>(column.ends));
    const uint8_t *missings = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(column.missings));
    SEXP out = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(nrow)));
    char what[256];
    std::snprintf(what, sizeof what, "column %s of the table",
                  tarvex_refused_column != nullptr ? tarvex_refused_column : "?");
    int64_t start = 0;
    for (int64_t i = 0; i < nrow; start = ends[i], i++) {
        if (missings[i]) {
            SET_STRING_ELT(out, static_cast<R_xlen_t>(i), NA_STRING);
            continue;
        }
        int64_t n = ends[i] - start;
        if (n > INT_MAX) Rf_error("tarvex: column %s of the table: row %lld holds a string of "
                                  "more than 2^31 - 1 bytes, which R cannot hold; split it in Julia "
                                  "first", tarvex_refused_column,
                                  static_cast<long long>(i + 1));
        // Marked as a view's strings are: bytes that are not UTF-8 as bytes.
        SET_STRING_ELT(out, static_cast<R_xlen_t>(i),
                       tarvex_make_string(bytes + start, static_cast<uint64_t>(n),
                                          static_cast<R_xlen_t>(i + 1), what));
    }
    UNPROTECT(1);
    return out;
}

// Column j as read from Julia: the record pointer of its pin, or its strings.
static SEXP tarvex_frame_part(tarvex_frame_build *b, int64_t j)
{
    const tarvex_frame_column &column =
        reinterpret_cast<const tarvex_frame_column *>(static_cast<uintptr_t>(b->call.columns))[j];
    switch (column.kind) {
    case TARVEX_COLUMN_PIN:
    case TARVEX_COLUMN_COPY_PIN: {
        // Writes into Julia's copy would never reach the table.
        bool copied = column.kind == TARVEX_COLUMN_COPY_PIN;
        SEXP ptr = tarvex_frame_pin_at(column, b->group, copied ? 0 : b->writeable,
                                       b->integer64 && column.eltype == TARVEX_INT64, &b->call.taken);
        tarvex_record_at(ptr)->copied_in_julia = copied;
        return ptr;
    }
    case TARVEX_COLUMN_STRINGS:
        return tarvex_strings_column(column, b->call.nrow);
    default:
        Rf_error("tarvex: column %s of the table: TarvexSupport answered a column of kind "
                 "%lld, which this tarvex does not know. Load the TarvexSupport shipped with "
                 "tarvex.", tarvex_refused_column, static_cast<long long>(column.kind));
    }
}

// Reads the table and every column, ends the frame in Julia, collects once
// if the pinned bytes are over the threshold, and only then makes the list
// and the views, so that none of them lives through the collection (see
// tarvex_create_at).
static void tarvex_frame_body(void *data)
{
    tarvex_frame_build *b = static_cast<tarvex_frame_build *>(data);
    b->group = tarvex_new_group();
    tarvex_call_frame_of(b);
    if (b->call.nrow > INT_MAX || b->call.ncol > INT_MAX)
        Rf_error("tarvex: the table has %lld rows and %lld columns; an R data frame holds "
                 "at most 2^31 - 1 of each; view its columns one by one with tarvex()",
                 static_cast<long long>(b->call.nrow),
                 static_cast<long long>(b->call.ncol));
    // Room to end the pins in one batch, should the frame be refused.
    tarvex_records_room(static_cast<size_t>(b->call.ncol));
    SEXP names = tarvex_frame_names(b->call);
    SET_VECTOR_ELT(b->made, 0, names);
    b->parts = Rf_allocVector(VECSXP, static_cast<R_xlen_t>(b->call.ncol));
    SET_VECTOR_ELT(b->made, 1, b->parts);
    for (b->column = 0; b->column < b->call.ncol; b->column++) {
        tarvex_refused_column = CHAR(STRING_ELT(names, static_cast<R_xlen_t>(b->column)));
        SET_VECTOR_ELT(b->parts, static_cast<R_xlen_t>(b->column), tarvex_frame_part(b, b->column));
    }
    tarvex_refused_column = nullptr;
    b->column = -1;
    tarvex_frame_done(b);
    tarvex_collect_if_needed();
    b->columns = Rf_allocVector(VECSXP, static_cast<R_xlen_t>(b->call.ncol));
    SET_VECTOR_ELT(b->made, 2, b->columns);
    for (b->column = 0; b->column < b->call.ncol; b->column++) {
        SEXP part = VECTOR_ELT(b->parts, static_cast<R_xlen_t>(b->column));
        SEXP column = TYPEOF(part) == EXTPTRSXP ? tarvex_view_at(part, R_NilValue, R_NilValue) : part;
        SET_VECTOR_ELT(b->columns, static_cast<R_xlen_t>(b->column), column);
    }
}

// Every pin taken for the frame ends now, in one call.
static void tarvex_end_columns(const tarvex_frame_build &b)
{
    if (b.parts == nullptr) return;
    tarvex_view_record **records = tarvex_records_room(static_cast<size_t>(XLENGTH(b.parts)));
    size_t n = 0;
    for (R_xlen_t j = 0; j < XLENGTH(b.parts); j++) {
        SEXP part = VECTOR_ELT(b.parts, j);
        if (TYPEOF(part) == EXTPTRSXP) records[n++] = tarvex_record_at(part);
    }
    tarvex_end_pins(records, n);
}

// A column that could not be read or made refuses the table, and so does
// any other error or interrupt on the way (an allocation): no pin and
// nothing Julia holds for the frame stays. The error goes on as raised.
static void tarvex_frame_unwound(void *data)
{
    tarvex_refused_column = nullptr;
    tarvex_frame_build *b = static_cast<tarvex_frame_build *>(data);
    tarvex_end_columns(*b);
    tarvex_frame_done(b);
    tarvex_free_group_if_empty(b->group);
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

SEXP tarvex_frame(SEXP x, SEXP writeable, bool integer64, int others)
{
    SEXP ref = tarvex_julia_reference(x);
    bool want_writeable = tarvex_writeable_arg(writeable);
    tarvex_check_bound("read a table");
    bool own;
    void *box = tarvex_reference_box(ref, &own);

    tarvex_frame_build b = {};
    b.made = PROTECT(Rf_allocVector(VECSXP, 3));
    b.call.box = tarvex_address(box);
    b.call.extptr = own ? 0 : tarvex_address(ref);
    b.call.others = others;
    b.writeable = want_writeable ? tarvex_writeable_if_able : 0;
    b.integer64 = integer64;
    b.column = -1;
    tarvex_protect(tarvex_frame_body, &b, tarvex_frame_unwound);
    tarvex_free_group_if_empty(b.group);
    SEXP names = VECTOR_ELT(b.made, 0);
    // made may have lived through the collection, and be old: it lets the
    // columns go, so that it does not keep them once the frame is dropped.
    SEXP columns = PROTECT(b.columns);
    SET_VECTOR_ELT(b.made, 2, R_NilValue);
    tarvex_make_data_frame(columns, names, static_cast<int>(b.call.nrow));
    UNPROTECT(2);
    return columns;
}

static const char *tarvex_kind_of(SEXP column)
{
    SEXP view = tarvex_find_view(column);
    if (view == nullptr) return "copy";
    const tarvex_view_record *s = tarvex_record_of(view);
    if (s->copied_in_julia) return "copy";
    if (s->writeable == 1) return "writeable view";
    if (tarvex_eltype_computed(s->eltype)) return "computed";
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
    tarvex_view_record **records = tarvex_records_room(static_cast<size_t>(XLENGTH(x)));
    size_t n = 0;
    for (R_xlen_t j = 0; j < XLENGTH(x); j++) {
        SEXP view = tarvex_find_view(VECTOR_ELT(x, j));
        if (view == nullptr) continue;
        tarvex_drop_save_copy(view);
        records[n++] = tarvex_record_of(view);
    }
    bool done = tarvex_end_pins(records, n) != TARVEX_INTERRUPTED;
    // A view of strings whose pin ended lets go of the strings R read.
    for (R_xlen_t j = 0; j < XLENGTH(x); j++) {
        SEXP view = tarvex_find_view(VECTOR_ELT(x, j));
        if (view != nullptr && tarvex_record_of(view)->ended && TYPEOF(R_altrep_data2(view)) == VECSXP)
            R_set_altrep_data2(view, R_NilValue);
    }
    return done;
}
