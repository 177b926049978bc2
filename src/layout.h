// The structs tarvex and TarvexSupport exchange by address: R fills one in
// its own memory and passes its address to a module function as one
// UInt64, and the module reads it and writes its answer into it, so that no
// Julia value waits unrooted between two calls. Every field is 64 bits, so
// the layout is the same on every platform; TarvexSupport declares the same
// structs, and the bind compares the module's sizes, offsets and element
// type codes with this table (tarvex_layout_table) before anything else.
#ifndef TARVEX_LAYOUT_H
#define TARVEX_LAYOUT_H

#include "eltypes.h"

#include <cstddef>

// pin: R asks for a view of the object a reference holds.
struct tarvex_pin_call {
    // Filled by R.
    uint64_t box;        // address of the Ref box that holds the object
    uint64_t extptr;     // address of R's external pointer to the box (the
                         // bridge's registry key), 0 for tarvex's own handles
    int64_t integer64;   // 1: Int64 elements shown as integer64; other types refused
    // Filled by TarvexSupport.
    uint64_t id;         // the pin, for unpin and the reductions
    uint64_t data;       // address of the first element
    int64_t nbytes;      // bytes of the array the pin keeps alive
    int64_t eltype;      // a tarvex_eltype
    int64_t ndims;
    uint64_t layout;     // address of ndims sizes, then ndims strides in
                         // elements; valid until the next pin
    uint64_t tags;       // address of one type tag per element, or 0
    int64_t missing_tag; // the tag of missing
    uint64_t missing;    // Union{Missing, String}: the address of missing; else 0
};

// share: Julia gets an Array over an R vector's memory, or a second root
// of a pinned array.
struct tarvex_share_call {
    // Filled by R.
    uint64_t data;       // the R vector's memory (0 when pin is set)
    uint64_t pin;        // a pin whose array is shared instead, or 0
    int64_t eltype;      // a tarvex_eltype
    int64_t ndims;
    uint64_t dims;       // address of ndims Int64 sizes
    uint64_t name;       // address of a NUL-terminated name to bind in Main, or 0
    uint64_t done;       // address of a word Julia sets to 1 once no Julia
                         // object reaches the R memory any more
    uint64_t signal;     // address of a word Julia sets to 1 after any done
    // Filled by TarvexSupport.
    uint64_t id;         // the share, for unroot
    uint64_t box;        // address of a Ref box that holds the array until unroot
};

// frame_of: R asks for the columns of the table a reference holds. The
// answers stay valid until frame_done, which every frame ends with: R
// fills taken, and the pins R did not take end there.
struct tarvex_frame_call {
    // Filled by R.
    uint64_t box;
    uint64_t extptr;
    int64_t taken;       // for frame_done: how many of the frame's pins R holds,
                         // the first ones in column order
    int64_t others;      // a column R has no type for: a tarvex_others (frame.h)
    // Filled by TarvexSupport.
    int64_t ncol;
    int64_t nrow;
    uint64_t names;      // ncol NUL-terminated UTF-8 names, one after another
    uint64_t columns;    // ncol tarvex_frame_columns
};

// What frame_of answers for each column: a pin of the column, its strings
// copied, or a pin of Julia's copy of a column tarvex cannot view in place.
enum tarvex_column_kind {
    TARVEX_COLUMN_PIN = 1,
    TARVEX_COLUMN_STRINGS = 2,
    TARVEX_COLUMN_COPY_PIN = 3
};

struct tarvex_frame_column {
    int64_t kind;        // a tarvex_column_kind
    // TARVEX_COLUMN_PIN and _COPY_PIN: a pin frame_of made, as pin answers in
    // a tarvex_pin_call
    uint64_t id;
    uint64_t data;
    int64_t nbytes;
    int64_t eltype;
    int64_t ndims;
    uint64_t layout;
    uint64_t tags;
    int64_t missing_tag;
    uint64_t missing;
    // TARVEX_COLUMN_STRINGS: the strings, copied one after another
    uint64_t bytes;      // their UTF-8 bytes
    uint64_t ends;       // nrow Int64: where each string ends in bytes
    uint64_t missings;   // nrow bytes: 1 for missing
};

// unpin_all: R asks for pins to end, in order.
struct tarvex_unpin_call {
    // Filled by R.
    uint64_t ids;        // address of the first pin id
    int64_t step;        // bytes from one id to the next
    int64_t count;
    // Filled by TarvexSupport, as it goes.
    int64_t done;        // how many have ended
};

// share_table: R asks for a NamedTuple of its shared columns and of
// strings copied from R, rooted until unroot, like a share.
struct tarvex_table_call {
    // Filled by R.
    int64_t ncol;
    int64_t nrow;
    uint64_t names;      // ncol NUL-terminated UTF-8 names, one after another
    uint64_t ids;        // ncol UInt64: the share of a column, or 0 for strings
    uint64_t bytes;      // the strings of every string column, one column after another
    uint64_t ends;       // nrow Int64 per string column: where each string ends in bytes
    uint64_t missings;   // nrow bytes per string column: 1 for NA
    uint64_t name;       // NUL-terminated name to bind in Main, or 0
    // Filled by TarvexSupport.
    uint64_t id;         // the table's share id, for unroot
    uint64_t box;        // address of a Ref box holding the table, until unroot
};

// layout: TarvexSupport answers two numbers for each name: for "contract",
// its contract version and 0; a struct's size and 0; a field's offset and
// size ("PinCall.box"); an element type's code and size ("Float64"); -1
// and -1 for a name it does not know.
struct tarvex_layout_call {
    // Filled by R.
    uint64_t names;      // count NUL-terminated names, one after another
    int64_t count;
    uint64_t answers;    // 2 * count Int64s
    // Filled by TarvexSupport.
    uint64_t generation; // address of an Int64 that grows each time the
                         // module file is loaded
};

// X(C struct, Julia struct name, field)
#define TARVEX_LAYOUT_FIELDS(X)                        \
    X(tarvex_pin_call, "PinCall", box)                 \
    X(tarvex_pin_call, "PinCall", extptr)              \
    X(tarvex_pin_call, "PinCall", integer64)           \
    X(tarvex_pin_call, "PinCall", id)                  \
    X(tarvex_pin_call, "PinCall", data)                \
    X(tarvex_pin_call, "PinCall", nbytes)              \
    X(tarvex_pin_call, "PinCall", eltype)              \
    X(tarvex_pin_call, "PinCall", ndims)               \
    X(tarvex_pin_call, "PinCall", layout)              \
    X(tarvex_pin_call, "PinCall", tags)                \
    X(tarvex_pin_call, "PinCall", missing_tag)         \
    X(tarvex_pin_call, "PinCall", missing)             \
    X(tarvex_share_call, "ShareCall", data)            \
    X(tarvex_share_call, "ShareCall", pin)             \
    X(tarvex_share_call, "ShareCall", eltype)          \
    X(tarvex_share_call, "ShareCall", ndims)           \
    X(tarvex_share_call, "ShareCall", dims)            \
    X(tarvex_share_call, "ShareCall", name)            \
    X(tarvex_share_call, "ShareCall", done)            \
    X(tarvex_share_call, "ShareCall", signal)          \
    X(tarvex_share_call, "ShareCall", id)              \
    X(tarvex_share_call, "ShareCall", box)             \
    X(tarvex_layout_call, "LayoutCall", names)         \
    X(tarvex_layout_call, "LayoutCall", count)         \
    X(tarvex_layout_call, "LayoutCall", answers)       \
    X(tarvex_layout_call, "LayoutCall", generation)    \
    X(tarvex_frame_call, "FrameCall", box)             \
    X(tarvex_frame_call, "FrameCall", extptr)          \
    X(tarvex_frame_call, "FrameCall", taken)           \
    X(tarvex_frame_call, "FrameCall", others)          \
    X(tarvex_frame_call, "FrameCall", ncol)            \
    X(tarvex_frame_call, "FrameCall", nrow)            \
    X(tarvex_frame_call, "FrameCall", names)           \
    X(tarvex_frame_call, "FrameCall", columns)         \
    X(tarvex_frame_column, "FrameColumn", kind)        \
    X(tarvex_frame_column, "FrameColumn", id)          \
    X(tarvex_frame_column, "FrameColumn", data)        \
    X(tarvex_frame_column, "FrameColumn", nbytes)      \
    X(tarvex_frame_column, "FrameColumn", eltype)      \
    X(tarvex_frame_column, "FrameColumn", ndims)       \
    X(tarvex_frame_column, "FrameColumn", layout)      \
    X(tarvex_frame_column, "FrameColumn", tags)        \
    X(tarvex_frame_column, "FrameColumn", missing_tag) \
    X(tarvex_frame_column, "FrameColumn", missing)     \
    X(tarvex_frame_column, "FrameColumn", bytes)       \
    X(tarvex_frame_column, "FrameColumn", ends)        \
    X(tarvex_frame_column, "FrameColumn", missings)    \
    X(tarvex_unpin_call, "UnpinCall", ids)             \
    X(tarvex_unpin_call, "UnpinCall", step)            \
    X(tarvex_unpin_call, "UnpinCall", count)           \
    X(tarvex_unpin_call, "UnpinCall", done)            \
    X(tarvex_table_call, "TableCall", ncol)            \
    X(tarvex_table_call, "TableCall", nrow)            \
    X(tarvex_table_call, "TableCall", names)           \
    X(tarvex_table_call, "TableCall", ids)             \
    X(tarvex_table_call, "TableCall", bytes)           \
    X(tarvex_table_call, "TableCall", ends)            \
    X(tarvex_table_call, "TableCall", missings)        \
    X(tarvex_table_call, "TableCall", name)            \
    X(tarvex_table_call, "TableCall", id)              \
    X(tarvex_table_call, "TableCall", box)

// X(C struct, Julia struct name, number of fields)
#define TARVEX_LAYOUT_STRUCTS(X)              \
    X(tarvex_pin_call, "PinCall", 12)         \
    X(tarvex_share_call, "ShareCall", 10)     \
    X(tarvex_layout_call, "LayoutCall", 4)    \
    X(tarvex_frame_call, "FrameCall", 8)      \
    X(tarvex_frame_column, "FrameColumn", 13) \
    X(tarvex_unpin_call, "UnpinCall", 4)      \
    X(tarvex_table_call, "TableCall", 10)

// Julia's own layouts that views of strings read (julia.h: jl_string_len,
// jl_string_data), as TarvexSupport measures them on a String it makes:
// X(name, first, second).
// "String.data": the offset of a String's bytes from its address, and that
//   of its length word (a size_t);
// "String.missing": 1 when a missing element of an Array of
//   Union{Missing, String} holds the address of missing that pin answers.
#define TARVEX_LAYOUT_JULIA(X)                                        \
    X("String.data", static_cast<int64_t>(sizeof(void *)), 0)         \
    X("String.missing", 1, 0)
inline constexpr int64_t tarvex_string_data_offset = sizeof(void *);

// Every field is 8 bytes and none is padded.
#define TARVEX_ASSERT_PACKED(T, jl, n) \
    static_assert(sizeof(T) == 8 * (n), #T " has padding or a field of another size");
TARVEX_LAYOUT_STRUCTS(TARVEX_ASSERT_PACKED)
#undef TARVEX_ASSERT_PACKED

// The version of the contract between tarvex and TarvexSupport: its
// structs, their fields, the element type codes and the module's
// functions and what they do. A change to any of them, made here, in
// TarvexSupport.jl and in the stand-in (tests/standin), comes with a new
// version, so that a module of another version is refused at the bind and
// tarvex_setup() loads the shipped one instead.
constexpr int64_t tarvex_contract_version = 1;

struct tarvex_layout_entry {
    const char *name;
    int64_t first, second;   // what TarvexSupport must answer
};

inline const tarvex_layout_entry tarvex_layout_table[] = {
    {"contract", tarvex_contract_version, 0},
#define TARVEX_STRUCT_ENTRY(T, jl, n) {jl, sizeof(T), 0},
    TARVEX_LAYOUT_STRUCTS(TARVEX_STRUCT_ENTRY)
#undef TARVEX_STRUCT_ENTRY
#define TARVEX_FIELD_ENTRY(T, jl, f) {jl "." #f, offsetof(T, f), sizeof(T::f)},
    TARVEX_LAYOUT_FIELDS(TARVEX_FIELD_ENTRY)
#undef TARVEX_FIELD_ENTRY
#define TARVEX_ELTYPE_ENTRY(sym, code, name, size, rtype, direct) {name, code, size},
    TARVEX_ELTYPES(TARVEX_ELTYPE_ENTRY)
#undef TARVEX_ELTYPE_ENTRY
#define TARVEX_JULIA_ENTRY(name, first, second) {name, first, second},
    TARVEX_LAYOUT_JULIA(TARVEX_JULIA_ENTRY)
#undef TARVEX_JULIA_ENTRY
};

inline constexpr int tarvex_layout_count =
    sizeof tarvex_layout_table / sizeof tarvex_layout_table[0];

#endif
